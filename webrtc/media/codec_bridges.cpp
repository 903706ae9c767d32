#include "media/codec_bridges.h"

#include "api/scoped_refptr.h"
#include "api/video/video_frame_buffer.h"
#include "media/hardware_decoder.h"
#include "media/hardware_encoder.h"
#include "modules/video_coding/include/video_codec_interface.h"

namespace orv::internet::webrtc {

// --- CodecBridge

CodecBridge::CodecBridge(void* peer, const Media& media, std::shared_ptr<HostCallGate> gate)
    : peer_(peer),
      gate_(gate != nullptr ? std::move(gate) : std::make_shared<HostCallGate>()),
      media_(std::make_shared<const Media>(media)) {}

void CodecBridge::set_permissions(std::weak_ptr<MediaPermissions> permissions) {
  std::lock_guard lock(settings_mutex_);
  permissions_ = std::move(permissions);
}

bool CodecBridge::native_allowed() const {
  try {
    std::shared_ptr<MediaPermissions> permissions;
    {
      std::lock_guard lock(settings_mutex_);
      permissions = permissions_.lock();
    }
    return permissions != nullptr && permissions->native_allowed();
  } catch (...) {
    return false;
  }
}

bool CodecBridge::effects_allowed() const {
  try {
    std::shared_ptr<MediaPermissions> permissions;
    {
      std::lock_guard lock(settings_mutex_);
      permissions = permissions_.lock();
    }
    return permissions != nullptr && permissions->effects_allowed();
  } catch (...) {
    return false;
  }
}

void CodecBridge::set_media(const Media& media) {
  auto replacement = std::make_shared<const Media>(media);
  std::lock_guard lock(settings_mutex_);
  media_ = std::move(replacement);
}

Media CodecBridge::media() const {
  std::shared_ptr<const Media> media;
  {
    std::lock_guard lock(settings_mutex_);
    media = media_;
  }
  return *media;
}

std::pair<std::uint32_t, std::uint32_t> CodecBridge::media_size() const {
  std::lock_guard lock(settings_mutex_);
  return {static_cast<std::uint32_t>(media_->width), static_cast<std::uint32_t>(media_->height)};
}

std::string CodecBridge::media_json() const {
  std::shared_ptr<const Media> media;
  {
    std::lock_guard lock(settings_mutex_);
    media = media_;
  }
  return media->json().dump();
}

// --- EncoderBridge

EncoderBridge::EncoderBridge(void* peer, const orv_webrtc_video_backend& backend, const Media& media,
                             std::shared_ptr<HostCallGate> gate)
    : CodecBridge(peer, media, std::move(gate)), backend_(backend) {}

void EncoderBridge::pause() {
  // The epoch first: a picture of the new epoch encoded in between finds the
  // flag set at the latest on the next picture, and none of the old epoch can
  // take the key frame away from the new one.
  advance_epoch();
  key_frame_pending_.store(true);
}

bool EncoderBridge::encoded_frame(const orv_webrtc_encoded& unit) {
  if (!effects_allowed()) return false;
  ::webrtc::EncodedImage image;
  ::webrtc::CodecSpecificInfo info;
  ::webrtc::EncodedImageCallback* callback = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (current_ != nullptr) callback = current_->prepare(unit, image, info);
    if (callback == nullptr) return false;
    deliveries_.begin();
  }
  // The library packetises the frame and passes it through the frame gate,
  // which asks the peer's permission.
  const DeliveriesInFlight::Ending ending(deliveries_, mutex_);
  return callback->OnEncodedImage(image, &info).error == ::webrtc::EncodedImageCallback::Result::OK;
}

bool EncoderBridge::drop_encoded(std::uint32_t /*rtp_timestamp*/, std::uint32_t epoch) {
  // The library's drop notice in this version carries no RTP timestamp.
  std::lock_guard lock(mutex_);
  return current_ != nullptr && current_->drop(epoch);
}

// --- DecoderBridge

DecoderBridge::DecoderBridge(void* peer, const orv_webrtc_decoder_backend& backend, const Media& media,
                             std::shared_ptr<HostCallGate> gate)
    : CodecBridge(peer, media, std::move(gate)), backend_(backend) {}

void DecoderBridge::pause() {
  advance_epoch();
  waiting_for_key_frame_.store(true);
}

bool DecoderBridge::decoded_frame(const orv_webrtc_frame& frame) {
  if (!effects_allowed()) return false;
  ::webrtc::DecodedImageCallback* callback = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (current_ != nullptr) callback = current_->accepts(frame);
    if (callback == nullptr) return false;
    deliveries_.begin();
  }
  // Wrapping the picture calls the host's `retain`; its `release` runs
  // whenever the library lets go of the frame.
  const DeliveriesInFlight::Ending ending(deliveries_, mutex_);
  return HardwareDecoder::deliver(*callback, frame, peer(), gate());
}

}  // namespace orv::internet::webrtc
