/*
 * Sends the library's pictures to the host's encoder and turns the units that come back into the
 * library's encoded images. InitEncode claims the bridge's current_ slot and starts the host,
 * SetRates gives it bitrate and frame rate, and Encode queues pictures, whose results come in
 * through prepare() or drop(). Three flags steer this: initialised_ marks a started host encoder,
 * suspended_ a zero bitrate, during which pictures are dropped without an error, and failed_ a
 * rate change that failed, after which Encode returns errors until InitEncode succeeds again.
 */
#include "media/hardware_encoder.h"

#include <algorithm>
#include <string>

#include "api/video/encoded_image.h"
#include "media/host_call_scope.h"
#include "media/native_video.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace orv::internet::webrtc {
namespace {

::webrtc::VideoCodecType codec_type_of(const ::webrtc::SdpVideoFormat& format) {
  if (format.name == "H264") return ::webrtc::kVideoCodecH264;
  if (format.name == "H265") return ::webrtc::kVideoCodecH265;
  // Every other name ends up as AV1, so a further codec needs its own line here or its output is
  // labelled wrongly.
  return ::webrtc::kVideoCodecAV1;
}

bool wants_key_frame(const std::vector<::webrtc::VideoFrameType>* frame_types) {
  // A null list asks for nothing; one key entry anywhere in the list is enough.
  return frame_types != nullptr && std::find(frame_types->begin(), frame_types->end(),
                                             ::webrtc::VideoFrameType::kVideoFrameKey) != frame_types->end();
}

}  // namespace

HardwareEncoder::HardwareEncoder(std::shared_ptr<EncoderBridge> bridge, const ::webrtc::SdpVideoFormat& format)
    : bridge_(std::move(bridge)), codec_type_(codec_type_of(format)) {}

HardwareEncoder::~HardwareEncoder() { shut_down(); }

int HardwareEncoder::InitEncode(const ::webrtc::VideoCodec* codec_settings, const Settings&) {
  try {
    const auto& backend = bridge_->backend_;
    if (codec_settings == nullptr || !bridge_->native_allowed()) return WEBRTC_VIDEO_CODEC_ERROR;
    const auto [width, height] = bridge_->media_size();
    // The host encodes at the size in the bridge's Media, so any other size is refused here and
    // not scaled.
    if (codec_settings->width != width || codec_settings->height != height) return WEBRTC_VIDEO_CODEC_ERROR;
    if (backend.start == nullptr || backend.encode == nullptr || backend.rates == nullptr || backend.stop == nullptr) {
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    const HostCallScope scope(bridge_->peer(), bridge_->gate());
    if (!scope.admitted()) return WEBRTC_VIDEO_CODEC_ERROR;
    // Initialised again without a Release: the host encoder is stopped before it is started anew.
    if (initialised_.exchange(false)) backend.stop(backend.user);
    const std::string json = bridge_->media_json();
    {
      std::lock_guard lock(bridge_->mutex_);
      // One encoder at a time may drive the host; a second is turned away until the first resigns.
      if (bridge_->current_ != nullptr && bridge_->current_ != this) return WEBRTC_VIDEO_CODEC_ERROR;
      bridge_->current_ = this;
    }
    if (backend.start(backend.user, json.data(), static_cast<unsigned>(json.size())) == 1) {
      failed_.store(false);
      suspended_.store(false);
      // The first picture after a start is encoded as a key frame, whatever the library asks for.
      // initialised_ is set last, so that a thread which sees it also sees the other flags reset.
      bridge_->key_frame_pending_.store(true);
      initialised_.store(true);
      return WEBRTC_VIDEO_CODEC_OK;
    }
    // Stopped before another encoder may become current and start.
    backend.stop(backend.user);
    resign();
    return WEBRTC_VIDEO_CODEC_ERROR;
  } catch (...) {
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
}

int32_t HardwareEncoder::RegisterEncodeCompleteCallback(::webrtc::EncodedImageCallback* callback) {
  std::unique_lock lock(bridge_->mutex_);
  // Waits for deliveries to the old callback to end before the new one takes its place, all under
  // one lock.
  forget_callback(lock);
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

void HardwareEncoder::forget_callback(std::unique_lock<std::mutex>& bridge_lock) {
  // No new delivery can start without a callback; only this encoder's
  // deliveries are counted while it is current, and none reach it otherwise.
  callback_ = nullptr;
  if (bridge_->current_ == this) bridge_->deliveries_.wait_idle(bridge_lock);
}

int32_t HardwareEncoder::Release() {
  shut_down();
  return WEBRTC_VIDEO_CODEC_OK;
}

void HardwareEncoder::shut_down() noexcept {
  try {
    {
      std::unique_lock lock(bridge_->mutex_);
      forget_callback(lock);
    }
    // Still current while the host encoder stops, so no other encoder can
    // start it in between.
    const auto& backend = bridge_->backend_;
    // The exchange gives one stop for each successful start, even when the destructor follows
    // Release. Admission is not asked, so the host is stopped in any case.
    if (initialised_.exchange(false)) {
      const HostCallScope scope(bridge_->peer());
      backend.stop(backend.user);
    }
    resign();
  } catch (...) {
  }
}

void HardwareEncoder::resign() {
  std::lock_guard lock(bridge_->mutex_);
  // An encoder that was refused in InitEncode is destroyed too, and must not clear the slot of the
  // one in use.
  if (bridge_->current_ == this) bridge_->current_ = nullptr;
}

void HardwareEncoder::SetRates(const RateControlParameters& parameters) {
  try {
    if (!initialised_.load() || !bridge_->effects_allowed()) return;
    const auto& backend = bridge_->backend_;
    const HostCallScope scope(bridge_->peer(), bridge_->gate());
    if (!scope.admitted()) return;
    const Media media = bridge_->media();
    // The library's total target is the sum of `bitrate` (what it wants the
    // encoder to produce); `target_bitrate` is left empty by some of its callers.
    const std::uint64_t ceiling = static_cast<std::uint64_t>(media.bitrate_mbps) * 1000000u;
    const auto target =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(ceiling, parameters.bitrate.get_sum_bps()));
    if (target == 0) {
      // Raised before the host is told, so that units it finishes in the meantime are already
      // refused by prepare().
      suspended_.store(true);
      if (backend.rates(backend.user, 0, 0.0) != 1) failed_.store(true);
      return;
    }
    // The library may lower the frame rate but not raise it above the Media's: 60 against 30 gives
    // 30.
    const double fps = std::min(static_cast<double>(media.fps), parameters.framerate_fps);
    if (fps <= 0) {
      failed_.store(true);
      return;
    }
    if (backend.rates(backend.user, target, fps) == 1) {
      // Pictures flow again once the host has accepted a non-zero rate, not before.
      suspended_.store(false);
    } else {
      failed_.store(true);
    }
  } catch (...) {
    failed_.store(true);
  }
}

int32_t HardwareEncoder::Encode(const ::webrtc::VideoFrame& frame,
                                const std::vector<::webrtc::VideoFrameType>* frame_types) {
  try {
    const auto* record = native_record(frame.video_frame_buffer().get());
    if (!initialised_.load() || !bridge_->effects_allowed() || record == nullptr) {
      return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    }
    if (failed_.load()) return WEBRTC_VIDEO_CODEC_ERROR;
    // A pause is no fault: the picture is counted as dropped and the library gets OK, where an
    // error code would make it treat the encoder as broken.
    if (suspended_.load()) {
      report_dropped();
      return WEBRTC_VIDEO_CODEC_OK;
    }
    // A copy, because the record belongs to the frame's buffer and the RTP timestamp set below is
    // this frame's own.
    orv_webrtc_frame picture = *record;
    // The picture was captured under an earlier epoch; it is dropped without an error.
    if (picture.epoch != bridge_->epoch()) {
      report_dropped();
      return WEBRTC_VIDEO_CODEC_OK;
    }
    picture.rtp_timestamp = frame.timestamp();
    const auto [width, height] = bridge_->media_size();
    if (picture.width != width || picture.height != height) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    // A pending request is used up here, and frame_types is looked at just when there was none, so
    // two requests at once cost one key frame.
    bool keyframe = bridge_->key_frame_pending_.exchange(false);
    if (!keyframe) keyframe = wants_key_frame(frame_types);
    // Not under the bridge mutex: the host may deliver from inside encode.
    const auto& backend = bridge_->backend_;
    const HostCallScope scope(bridge_->peer(), bridge_->gate());
    if (!scope.admitted()) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    // The host answers 1 for a queued picture and 0 for one it did not take; anything else is an
    // error.
    const int queued = backend.encode(backend.user, bridge_->peer(), &picture, keyframe ? 1 : 0);
    if (queued == 1) return WEBRTC_VIDEO_CODEC_OK;
    if (queued != 0) return WEBRTC_VIDEO_CODEC_ERROR;
    // The key frame was not made, so the request is kept for the next picture, including one that
    // came from frame_types and would otherwise be lost.
    if (keyframe) bridge_->key_frame_pending_.store(true);
    report_dropped();
    return WEBRTC_VIDEO_CODEC_OK;
  } catch (...) {
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
}

void HardwareEncoder::report_dropped() {
  // The bridge mutex is not recursive: code that already holds it must call
  // report_dropped_locked() instead, as drop() does.
  std::lock_guard lock(bridge_->mutex_);
  report_dropped_locked();
}

void HardwareEncoder::report_dropped_locked() {
  // The library's drop notice names no frame: it counts one drop by the
  // encoder for the picture in flight.
  if (callback_ != nullptr) callback_->OnDroppedFrame(::webrtc::EncodedImageCallback::DropReason::kDroppedByEncoder);
}

bool HardwareEncoder::drop(std::uint32_t epoch) {
  // Expects the bridge mutex held, as it reads callback_. A drop from an earlier epoch is not
  // counted.
  if (!initialised_.load() || callback_ == nullptr || epoch != bridge_->epoch()) return false;
  report_dropped_locked();
  return true;
}

::webrtc::EncodedImageCallback* HardwareEncoder::prepare(const orv_webrtc_encoded& unit, ::webrtc::EncodedImage& image,
                                                        ::webrtc::CodecSpecificInfo& info) {
  // Also runs under the bridge mutex. All checks come before the first write, so a refused unit
  // leaves image and info untouched.
  if (!initialised_.load() || failed_.load() || suspended_.load() || callback_ == nullptr) return nullptr;
  if (unit.epoch != bridge_->epoch() || unit.data == nullptr || unit.size < 1 || unit.size > max_access_unit_bytes) {
    return nullptr;
  }
  const auto [width, height] = bridge_->media_size();
  // Create copies the bytes, so the host's buffer is not needed once this returns.
  image.SetEncodedData(::webrtc::EncodedImageBuffer::Create(static_cast<const std::uint8_t*>(unit.data), unit.size));
  image._encodedWidth = width;
  image._encodedHeight = height;
  image.SetTimestamp(unit.rtp_timestamp);
  // Whole milliseconds, rounded down: 16,667 microseconds become 16.
  image.capture_time_ms_ = unit.timestamp_us / 1000;
  image._frameType =
      unit.keyframe != 0 ? ::webrtc::VideoFrameType::kVideoFrameKey : ::webrtc::VideoFrameType::kVideoFrameDelta;
  // A desktop is shown as soon as it is decoded: the Player's jitter buffer
  // adds no playout delay and video does not wait for audio.
  image.playout_delay_ = ::webrtc::VideoPlayoutDelay(0, 0);

  info.codecType = codec_type_;
  if (codec_type_ == ::webrtc::kVideoCodecH264) {
    // Lets the packetiser split a NAL unit that is too big for one packet into fragments.
    info.codecSpecific.H264.packetization_mode = ::webrtc::H264PacketizationMode::NonInterleaved;
  }
  return callback_;
}

::webrtc::VideoEncoder::EncoderInfo HardwareEncoder::GetEncoderInfo() const {
  EncoderInfo info;
  info.implementation_name = "ORV GPU";
  info.is_hardware_accelerated = true;
  // Makes the library pass the host's pictures through as they are instead of converting them to
  // I420; Encode refuses a buffer without a native record.
  info.supports_native_handle = true;
  info.requested_resolution_alignment = 2;
  // With scaling on, the library could shrink pictures under load, and Encode refuses any size but
  // the Media's.
  info.scaling_settings = ScalingSettings::kOff;
  // The host's hardware encoder follows the rates it is given; otherwise the
  // library's own frame dropper discards pictures before they reach it.
  info.has_trusted_rate_controller = true;
  return info;
}

}  // namespace orv::internet::webrtc
