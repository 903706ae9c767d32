/*
 * Passes access units from the library to the host's decoder and the host's pictures back to the
 * library's callback. Configure claims the bridge's current_ slot and starts the host; Decode then
 * sends units, beginning with a key frame. Pictures return through accepts(), which decides under
 * the bridge mutex, and deliver(), which runs without it. The slot is kept until the host has been
 * stopped, so two decoders on one bridge can't run it at the same time.
 */
#include "media/hardware_decoder.h"

#include <algorithm>
#include <string>

#include "api/make_ref_counted.h"
#include "api/video/encoded_image.h"
#include "api/video/video_frame.h"
#include "media/host_call_scope.h"
#include "media/native_video.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace orv::internet::webrtc {

HardwareDecoder::HardwareDecoder(std::shared_ptr<DecoderBridge> bridge) : bridge_(std::move(bridge)) {}

HardwareDecoder::~HardwareDecoder() { shut_down(); }

bool HardwareDecoder::Configure(const Settings&) {
  try {
    const auto& backend = bridge_->backend_;
    if (!bridge_->native_allowed() || backend.start == nullptr || backend.decode == nullptr ||
        backend.stop == nullptr || backend.reset == nullptr) {
      return false;
    }
    const HostCallScope scope(bridge_->peer(), bridge_->gate());
    if (!scope.admitted()) return false;
    // Configured again without a Release: the earlier start is ended first, so that starts and
    // stops stay paired.
    if (configured_.exchange(false)) backend.stop(backend.user);
    const std::string json = bridge_->media_json();
    {
      std::lock_guard lock(bridge_->mutex_);
      // Another decoder still holds the bridge; it must resign before this one may start the host.
      if (bridge_->current_ != nullptr && bridge_->current_ != this) return false;
      bridge_->current_ = this;
    }
    if (backend.start(backend.user, json.data(), static_cast<unsigned>(json.size())) == 1) {
      // Set before configured_, so that a Decode which sees the decoder configured also sees that
      // it must wait for a key frame.
      bridge_->waiting_for_key_frame_.store(true);
      configured_.store(true);
      return true;
    }
    // Stopped before another decoder may become current and start.
    backend.stop(backend.user);
    resign();
    return false;
  } catch (...) {
    return false;
  }
}

int32_t HardwareDecoder::Decode(const ::webrtc::EncodedImage& input_image, bool, int64_t render_time_ms) {
  try {
    if (!configured_.load() || !bridge_->effects_allowed()) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    const auto& backend = bridge_->backend_;
    const HostCallScope scope(bridge_->peer(), bridge_->gate());
    if (!scope.admitted()) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    const bool keyframe = input_image._frameType == ::webrtc::VideoFrameType::kVideoFrameKey;
    if (!keyframe) {
      // The host never sees this delta frame; the return code makes the library ask the sender for
      // a key frame.
      if (bridge_->waiting_for_key_frame_.load()) return WEBRTC_VIDEO_CODEC_OK_REQUEST_KEYFRAME;
    } else if (bridge_->waiting_for_key_frame_.exchange(false)) {
      // The exchange lets one key frame do the reset, the first one after Configure included. If
      // the reset fails the flag goes back up, and the next key frame tries again.
      if (backend.reset(backend.user) != 1) {
        bridge_->waiting_for_key_frame_.store(true);
        return WEBRTC_VIDEO_CODEC_ERROR;
      }
      // The host may have ended the session from inside its reset.
      if (!bridge_->effects_allowed()) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    }
    if (input_image.data() == nullptr || input_image.size() < 1 || input_image.size() > max_access_unit_bytes) {
      return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    }
    orv_webrtc_encoded unit{};
    unit.data = input_image.data();
    unit.size = static_cast<std::uint32_t>(input_image.size());
    unit.rtp_timestamp = input_image.Timestamp();
    // Milliseconds to microseconds, with a negative render time taken as 0: 12 becomes 12000, -5
    // becomes 0.
    unit.timestamp_us = std::max<int64_t>(render_time_ms, 0) * 1000;
    unit.keyframe = keyframe ? 1 : 0;
    // accepts() compares the epoch of a returned picture with the bridge's current one, so a
    // picture from an earlier epoch is refused.
    unit.epoch = bridge_->epoch();
    // Not under the bridge mutex: the host may deliver from inside decode.
    return backend.decode(backend.user, bridge_->peer(), &unit) == 1 ? WEBRTC_VIDEO_CODEC_OK
                                                                      : WEBRTC_VIDEO_CODEC_ERROR;
  } catch (...) {
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
}

int32_t HardwareDecoder::RegisterDecodeCompleteCallback(::webrtc::DecodedImageCallback* callback) {
  std::unique_lock lock(bridge_->mutex_);
  // Once this returns, no delivery still uses the old callback, and the library may destroy it.
  forget_callback(lock);
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

void HardwareDecoder::forget_callback(std::unique_lock<std::mutex>& bridge_lock) {
  // As the encoder's: new deliveries first, then those in flight.
  callback_ = nullptr;
  if (bridge_->current_ == this) bridge_->deliveries_.wait_idle(bridge_lock);
}

int32_t HardwareDecoder::Release() {
  shut_down();
  return WEBRTC_VIDEO_CODEC_OK;
}

// The order matters: deliveries end first, then the host stops, and the slot is given up last. A
// second call, as when the destructor follows Release, finds configured_ clear and doesn't stop
// the host again.
void HardwareDecoder::shut_down() noexcept {
  try {
    {
      std::unique_lock lock(bridge_->mutex_);
      forget_callback(lock);
    }
    const auto& backend = bridge_->backend_;
    if (configured_.exchange(false)) {
      // Admission is not asked here, unlike in Configure and Decode: a started host decoder has to
      // be stopped in any case.
      const HostCallScope scope(bridge_->peer());
      backend.stop(backend.user);
    }
    resign();
  } catch (...) {
  }
}

void HardwareDecoder::resign() {
  std::lock_guard lock(bridge_->mutex_);
  // The test keeps a decoder that never became current from clearing another one's slot.
  if (bridge_->current_ == this) bridge_->current_ = nullptr;
}

::webrtc::DecodedImageCallback* HardwareDecoder::accepts(const orv_webrtc_frame& frame) const {
  if (!configured_.load() || callback_ == nullptr || frame.epoch != bridge_->epoch() || frame.handle == nullptr) {
    return nullptr;
  }
  // The size must match exactly; a picture of any other size is refused, not scaled.
  const auto [width, height] = bridge_->media_size();
  if (frame.width != width || frame.height != height) return nullptr;
  return callback_;
}

bool HardwareDecoder::deliver(::webrtc::DecodedImageCallback& callback, const orv_webrtc_frame& frame,
                              const void* peer, HostCallGate& gate) {
  auto buffer = rtc::make_ref_counted<NativeBuffer>(frame, peer, &gate);  // retain
  if (!buffer->retained()) return false;  // the peer was destroyed meanwhile
  // The frame holds a reference to the buffer, so the host's picture stays retained for as long as
  // the library keeps the frame.
  auto picture = ::webrtc::VideoFrame::Builder()
                     .set_video_frame_buffer(std::move(buffer))
                     .set_timestamp_rtp(frame.rtp_timestamp)
                     .set_timestamp_us(frame.timestamp_us)
                     .build();
  // False is also the answer when the library's callback returns anything but OK.
  return callback.Decoded(picture) == WEBRTC_VIDEO_CODEC_OK;
}

::webrtc::VideoDecoder::DecoderInfo HardwareDecoder::GetDecoderInfo() const {
  DecoderInfo info;
  info.implementation_name = "ORV GPU";
  info.is_hardware_accelerated = true;
  return info;
}

const char* HardwareDecoder::ImplementationName() const { return "ORV GPU"; }

}  // namespace orv::internet::webrtc
