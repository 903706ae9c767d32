/*
 * Carries host pictures through the library as opaque frames: submit wraps a record in a buffer
 * that holds the picture for its lifetime, and native_record gets the record back from such a
 * buffer. Only the retain passes the peer's gate, so a picture already held is still released
 * after the gate closes.
 */
#include "media/native_video.h"

#include "api/make_ref_counted.h"
#include "api/video/video_frame.h"
#include "media/host_call_scope.h"

namespace orv::internet::webrtc {

NativeBuffer::NativeBuffer(const orv_webrtc_frame& record, const void* peer, HostCallGate* gate)
    : record_(record), peer_(peer) {
  // retained_ stays true here, so a record without a retain still gets its release, if it has one.
  if (record_.retain == nullptr) return;
  if (gate == nullptr) {
    const HostCallScope scope(peer_);
    record_.retain(record_.user);
    return;
  }
  const HostCallScope scope(peer_, *gate);
  retained_ = scope.admitted();
  if (retained_) record_.retain(record_.user);
}

NativeBuffer::~NativeBuffer() {
  // The release balances a retain made, also after the peer's destroy.
  if (record_.release == nullptr || !retained_) return;
  const HostCallScope scope(peer_);
  record_.release(record_.user);
}

rtc::scoped_refptr<::webrtc::VideoFrameBuffer> NativeBuffer::CropAndScale(int, int, int, int, int, int) {
  return nullptr;
}

const orv_webrtc_frame* native_record(const ::webrtc::VideoFrameBuffer* buffer) {
  if (buffer == nullptr || buffer->type() != ::webrtc::VideoFrameBuffer::Type::kNative) return nullptr;
  // Another buffer class may report kNative too, so the type alone does not prove the cast.
  const auto* native = dynamic_cast<const NativeBuffer*>(buffer);
  return native == nullptr ? nullptr : &native->record();
}

void NativeSource::submit(const orv_webrtc_frame& record) {
  auto buffer = rtc::make_ref_counted<NativeBuffer>(record, peer_, gate_.get());
  // On refusal the buffer dies here without a release, since no retain was made.
  if (!buffer->retained()) return;
  OnFrame(::webrtc::VideoFrame::Builder()
              .set_video_frame_buffer(std::move(buffer))
              .set_timestamp_us(record.timestamp_us)
              .set_timestamp_rtp(record.rtp_timestamp)
              .build());
}

}  // namespace orv::internet::webrtc
