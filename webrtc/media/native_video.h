// Host pictures inside the WebRTC library without their pixels: a native frame
// buffer that carries one orv_webrtc_frame record and keeps the host's picture
// alive through the record's retain/release, and the Host's video track source
// that feeds such frames to the library.
#pragma once

#include <memory>

#include "api/scoped_refptr.h"
#include "api/video/video_frame_buffer.h"
#include "media/base/adapted_video_track_source.h"
#include "media/host_call_gate.h"
#include "orv_webrtc.h"

namespace orv::internet::webrtc {

// A frame buffer of the library's native kind holding a copy of one record.
// Creation calls the record's `retain` once (when set) through the peer's
// `gate` (when given); destruction, on whichever thread drops the last
// reference, calls `release` once when the retain was made (or not needed).
// Both run as host calls of `peer` (the handle of the peer the picture
// belongs to, see HostCallScope). Immutable after construction, so any thread
// may read it.
class NativeBuffer : public ::webrtc::VideoFrameBuffer {
 public:
  explicit NativeBuffer(const orv_webrtc_frame& record, const void* peer = nullptr, HostCallGate* gate = nullptr);
  NativeBuffer(const NativeBuffer&) = delete;
  NativeBuffer& operator=(const NativeBuffer&) = delete;

  Type type() const override { return Type::kNative; }
  int width() const override { return static_cast<int>(record_.width); }
  int height() const override { return static_cast<int>(record_.height); }
  // No pixels: a consumer that needs them gets none.
  rtc::scoped_refptr<::webrtc::I420BufferInterface> ToI420() override { return nullptr; }
  // Nothing converts pixels: the default would go through ToI420. The library's
  // encoder stage only crops or scales a native frame when the encoder does not
  // take native handles; it drops the frame when this gives no buffer.
  rtc::scoped_refptr<::webrtc::VideoFrameBuffer> CropAndScale(int offset_x, int offset_y, int crop_width,
                                                              int crop_height, int scaled_width,
                                                              int scaled_height) override;

  const orv_webrtc_frame& record() const { return record_; }
  // False when the gate was closed: the picture is not the engine's to pass on.
  bool retained() const { return retained_; }

 protected:
  ~NativeBuffer() override;

 private:
  const orv_webrtc_frame record_;
  const void* const peer_;
  bool retained_ = true;  // set by the constructor only
};

// The record carried by `buffer` when it is a NativeBuffer, else null.
const orv_webrtc_frame* native_record(const ::webrtc::VideoFrameBuffer* buffer);

// The Host's video track source: a live, local screencast that needs no
// denoising. Its broadcaster (thread-safe) fans frames out to the sinks the
// library attaches.
class NativeSource : public rtc::AdaptedVideoTrackSource {
 public:
  // `peer`: the handle of the peer whose pictures it carries; `gate`: its
  // gate for host calls, passed by each picture's retain.
  explicit NativeSource(const void* peer = nullptr, std::shared_ptr<HostCallGate> gate = nullptr)
      : peer_(peer), gate_(std::move(gate)) {}

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return true; }
  absl::optional<bool> needs_denoising() const override { return false; }

  // Any thread: wraps `record` in a NativeBuffer (calls retain), builds a frame
  // with timestamp `timestamp_us` and RTP timestamp `rtp_timestamp`, and hands
  // it to the attached sinks before returning; nothing when the gate refused
  // the retain.
  void submit(const orv_webrtc_frame& record);

 private:
  const void* const peer_;
  const std::shared_ptr<HostCallGate> gate_;
};

}  // namespace orv::internet::webrtc
