// Host pictures inside the WebRTC library without their pixels: a native frame
// buffer that carries one orv_webrtc_frame record and keeps the host's picture
// alive through the record's retain/release, and the Host's video track source
// that feeds such frames to the library.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "api/scoped_refptr.h"
#include "api/video/video_frame_buffer.h"
#include "media/base/adapted_video_track_source.h"
#include "media/host_call_gate.h"
#include "orv_webrtc.h"

namespace orv::internet::webrtc {

// The engine's hold on one host picture: the record's `release` is owed once
// the record's `retain` was made (or not needed), and is paid exactly once,
// by whichever comes first: the buffer's last reference going (give_back) or,
// for a picture that never reached the encoder, the source giving it back
// early because a newer picture replaced it (give_back_unused). Thread-safe.
class PictureHold {
 public:
  PictureHold(const orv_webrtc_frame& record, const void* peer, bool owed) noexcept
      : record_(record), peer_(peer), state_(owed ? State::queued : State::given_back) {}
  PictureHold(const PictureHold&) = delete;
  PictureHold& operator=(const PictureHold&) = delete;

  // The encoder bridge, before it gives the picture to the host's encoder:
  // from now on only the buffer's last reference gives it back. False when
  // the picture was already given back (nothing may be handed to the host).
  bool take() noexcept;
  // The source, after a newer picture was submitted: gives the picture back
  // now unless the encoder has taken it (or it is already given back). The
  // caller holds no engine or library lock.
  void give_back_unused() noexcept;
  // The buffer's destruction: gives the picture back unless already done.
  void give_back() noexcept;

 private:
  enum class State { queued, taken, given_back };
  void release_now() noexcept;

  const orv_webrtc_frame record_;
  const void* const peer_;
  std::atomic<State> state_;
};

// A frame buffer of the library's native kind holding a copy of one record.
// Creation calls the record's `retain` once (when set) through the peer's
// `gate` (when given); `release` is called once when the retain was made (or
// not needed), on whichever thread drops the last reference, or earlier
// through the buffer's PictureHold (see NativeSource). Both run as host calls
// of `peer` (the handle of the peer the picture belongs to, see
// HostCallScope). The record is immutable after construction (width and
// height stay valid after an early release), so any thread may read it.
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
  // The hold on the host's picture (shared with the source that submitted it).
  const std::shared_ptr<PictureHold>& hold() const { return hold_; }

 protected:
  ~NativeBuffer() override;

 private:
  const orv_webrtc_frame record_;
  bool retained_ = true;              // set by the constructor only
  std::shared_ptr<PictureHold> hold_;  // set by the constructor only
};

// `buffer` as a NativeBuffer when it is one, else null.
const NativeBuffer* native_buffer(const ::webrtc::VideoFrameBuffer* buffer);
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
  // the retain. Then the picture submitted before it, replaced by this one,
  // is given back to the host on this thread unless the encoder has taken it:
  // the library's encoder stage drops a frame that has a newer one waiting
  // behind it, and would otherwise keep every such picture alive until its
  // queue reaches it. The newest picture is never given back early.
  void submit(const orv_webrtc_frame& record);

 private:
  const void* const peer_;
  const std::shared_ptr<HostCallGate> gate_;
  // Serialises the hand-over to the sinks with the choice of the newest
  // picture, so that the last picture handed over is the one kept. No host
  // call is made under it.
  std::mutex submit_mutex_;
  std::shared_ptr<PictureHold> newest_;  // guarded by submit_mutex_
};

}  // namespace orv::internet::webrtc
