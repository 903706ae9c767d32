// The outbound frame gate: every encoded frame of a Host's sender passes
// through it before packetisation. It changes no bytes; it asks the media
// fence whether the frame may be sent and passes it on or drops it.
//
// Threads: Transform runs on the library's encoder-output threads (video and
// audio separately); the registrations come from the library's threads. The
// callback slots are guarded by mutex_, which is released before a callback
// runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "api/frame_transformer_interface.h"
#include "api/scoped_refptr.h"
#include "media/media_fence.h"

namespace orv::internet::webrtc {

// Made with rtc::make_ref_counted and installed on the video sender (video
// set) or the audio sender (video clear).
class FencedFrames : public ::webrtc::FrameTransformerInterface {
 public:
  FencedFrames(std::shared_ptr<MediaFence> fence, bool video);

  // Forwards a sender frame the fence admits to exactly one callback (the one
  // of its SSRC, else the default one); every other frame is destroyed.
  void Transform(std::unique_ptr<::webrtc::TransformableFrameInterface> frame) override;
  void RegisterTransformedFrameCallback(rtc::scoped_refptr<::webrtc::TransformedFrameCallback> callback) override;
  void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<::webrtc::TransformedFrameCallback> callback,
                                            std::uint32_t ssrc) override;
  void UnregisterTransformedFrameCallback() override;
  void UnregisterTransformedFrameSinkCallback(std::uint32_t ssrc) override;

 protected:
  ~FencedFrames() override = default;

 private:
  const std::shared_ptr<MediaFence> fence_;
  const bool video_;
  std::mutex mutex_;
  rtc::scoped_refptr<::webrtc::TransformedFrameCallback> default_callback_;              // guarded by mutex_
  std::map<std::uint32_t, rtc::scoped_refptr<::webrtc::TransformedFrameCallback>> sinks_;  // guarded by mutex_
};

}  // namespace orv::internet::webrtc
