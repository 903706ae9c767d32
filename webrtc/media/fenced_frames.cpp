/*
 * Hands outgoing media frames that the fence admits to the callback the library registered for
 * their SSRC, or to the default one. Registration and delivery share the callback table under
 * mutex_, but callbacks are invoked and released outside it, so their code cannot deadlock by
 * coming back here.
 */
#include "media/fenced_frames.h"

#include <utility>

namespace orv::internet::webrtc {

FencedFrames::FencedFrames(std::shared_ptr<MediaFence> fence, bool video) : fence_(std::move(fence)), video_(video) {}

void FencedFrames::Transform(std::unique_ptr<::webrtc::TransformableFrameInterface> frame) {
  // Library thread: nothing may escape. A refused frame is destroyed here.
  try {
    if (!frame) return;
    if (frame->GetDirection() != ::webrtc::TransformableFrameInterface::Direction::kSender) return;
    if (!fence_ || !fence_->frame(*frame, video_)) return;
    // Holding its own reference keeps the callback alive if it is unregistered between the lookup
    // and the call.
    rtc::scoped_refptr<::webrtc::TransformedFrameCallback> callback;
    {
      std::lock_guard lock(mutex_);
      const auto sink = sinks_.find(frame->GetSsrc());
      // With neither a sink nor a default, the frame is dropped.
      callback = sink != sinks_.end() ? sink->second : default_callback_;
    }
    if (callback) callback->OnTransformedFrame(std::move(frame));
  } catch (...) {
  }
}

void FencedFrames::RegisterTransformedFrameCallback(rtc::scoped_refptr<::webrtc::TransformedFrameCallback> callback) {
  {
    std::lock_guard lock(mutex_);
    std::swap(default_callback_, callback);
  }
  // The previous callback is released here, outside the lock.
}

void FencedFrames::RegisterTransformedFrameSinkCallback(
    rtc::scoped_refptr<::webrtc::TransformedFrameCallback> callback, std::uint32_t ssrc) {
  try {
    std::lock_guard lock(mutex_);
    std::swap(sinks_[ssrc], callback);
  } catch (...) {
    // Out of memory: the SSRC keeps the default callback.
  }
}

void FencedFrames::UnregisterTransformedFrameCallback() {
  // Declared before the lock, so it is destroyed after the unlock and the last release happens
  // outside mutex_.
  rtc::scoped_refptr<::webrtc::TransformedFrameCallback> previous;
  std::lock_guard lock(mutex_);
  std::swap(default_callback_, previous);
}

void FencedFrames::UnregisterTransformedFrameSinkCallback(std::uint32_t ssrc) {
  rtc::scoped_refptr<::webrtc::TransformedFrameCallback> previous;
  std::lock_guard lock(mutex_);
  const auto sink = sinks_.find(ssrc);
  if (sink == sinks_.end()) return;
  // Moved out first, since erasing the entry would otherwise release the callback under the lock.
  previous = std::move(sink->second);
  sinks_.erase(sink);
}

}  // namespace orv::internet::webrtc
