#include "media/native_video.h"

#include <utility>

#include "api/make_ref_counted.h"
#include "api/video/video_frame.h"
#include "media/host_call_scope.h"

namespace orv::internet::webrtc {

bool PictureHold::take() noexcept {
  State state = State::queued;
  if (state_.compare_exchange_strong(state, State::taken, std::memory_order_acq_rel)) return true;
  return state == State::taken;  // the library may hand the same frame over again
}

void PictureHold::give_back_unused() noexcept {
  State state = State::queued;
  if (state_.compare_exchange_strong(state, State::given_back, std::memory_order_acq_rel)) release_now();
}

void PictureHold::give_back() noexcept {
  if (state_.exchange(State::given_back, std::memory_order_acq_rel) != State::given_back) release_now();
}

void PictureHold::release_now() noexcept {
  // The release balances a retain made, also after the peer's destroy.
  const HostCallScope scope(peer_);
  record_.release(record_.user);
}

NativeBuffer::NativeBuffer(const orv_webrtc_frame& record, const void* peer, HostCallGate* gate) : record_(record) {
  if (record_.retain != nullptr) {
    if (gate == nullptr) {
      const HostCallScope scope(peer);
      record_.retain(record_.user);
    } else {
      const HostCallScope scope(peer, *gate);
      retained_ = scope.admitted();
      if (retained_) record_.retain(record_.user);
    }
  }
  hold_ = std::make_shared<PictureHold>(record_, peer, retained_ && record_.release != nullptr);
}

NativeBuffer::~NativeBuffer() { hold_->give_back(); }

rtc::scoped_refptr<::webrtc::VideoFrameBuffer> NativeBuffer::CropAndScale(int, int, int, int, int, int) {
  return nullptr;
}

const NativeBuffer* native_buffer(const ::webrtc::VideoFrameBuffer* buffer) {
  if (buffer == nullptr || buffer->type() != ::webrtc::VideoFrameBuffer::Type::kNative) return nullptr;
  return dynamic_cast<const NativeBuffer*>(buffer);
}

const orv_webrtc_frame* native_record(const ::webrtc::VideoFrameBuffer* buffer) {
  const auto* native = native_buffer(buffer);
  return native == nullptr ? nullptr : &native->record();
}

void NativeSource::submit(const orv_webrtc_frame& record) {
  // Kept here until the lock is left: when no sink takes the frame, its last
  // reference (and the release) goes outside the lock.
  const auto buffer = rtc::make_ref_counted<NativeBuffer>(record, peer_, gate_.get());
  if (!buffer->retained()) return;
  std::shared_ptr<PictureHold> replaced;
  {
    std::lock_guard lock(submit_mutex_);
    OnFrame(::webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(buffer)
                .set_timestamp_us(record.timestamp_us)
                .set_timestamp_rtp(record.rtp_timestamp)
                .build());
    replaced = std::exchange(newest_, buffer->hold());
  }
  if (replaced) replaced->give_back_unused();
}

}  // namespace orv::internet::webrtc
