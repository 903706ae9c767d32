/*
 * Turns the configured video formats into the library's SDP formats and creates the hardware
 * encoder or decoder for a format that is both listed and the codec and profile of the bridge's
 * Media. Each factory shares ownership of its bridge and passes it on to the codecs it creates, so
 * the bridge outlives them all. A refusal and an exception look the same to the library: a null
 * codec.
 */
#include "media/hardware_codec_factories.h"

#include "media/hardware_decoder.h"
#include "media/hardware_encoder.h"
#include "media/media_profile.h"

namespace orv::internet::webrtc {
namespace {

bool is_media_codec(const ::webrtc::SdpVideoFormat& format, const Media& media) {
  return format.name == sdp_codec_name(media) && profile_matches(format, media);
}

}  // namespace

std::vector<::webrtc::SdpVideoFormat> sdp_formats(const std::vector<VideoFormat>& formats) {
  std::vector<::webrtc::SdpVideoFormat> out;
  out.reserve(formats.size());
  for (const auto& format : formats) {
    // The parameters are rebuilt entry by entry in the library's own map type; the formats keep
    // their order.
    out.emplace_back(format.name, ::webrtc::SdpVideoFormat::Parameters(format.parameters.begin(),
                                                                        format.parameters.end()));
  }
  return out;
}

HardwareEncoderFactory::HardwareEncoderFactory(std::shared_ptr<EncoderBridge> bridge,
                                               std::vector<::webrtc::SdpVideoFormat> formats)
    : bridge_(std::move(bridge)), formats_(std::move(formats)) {}

HardwareEncoderFactory::HardwareEncoderFactory(std::vector<::webrtc::SdpVideoFormat> formats)
    : HardwareEncoderFactory(nullptr, std::move(formats)) {}

std::unique_ptr<::webrtc::VideoEncoder> HardwareEncoderFactory::CreateVideoEncoder(
    const ::webrtc::SdpVideoFormat& format) {
  try {
    // The null test must come first, since the last one reads the bridge's Media.
    if (bridge_ == nullptr || !format.IsCodecInList(formats_) || !is_media_codec(format, bridge_->media())) {
      return nullptr;
    }
    // The encoder needs the format as well, to derive the codec type it stamps on its output; the
    // decoder does without.
    return std::make_unique<HardwareEncoder>(bridge_, format);
  } catch (...) {
    return nullptr;
  }
}

HardwareDecoderFactory::HardwareDecoderFactory(std::shared_ptr<DecoderBridge> bridge,
                                               std::vector<::webrtc::SdpVideoFormat> formats)
    : bridge_(std::move(bridge)), formats_(std::move(formats)) {}

HardwareDecoderFactory::HardwareDecoderFactory(std::vector<::webrtc::SdpVideoFormat> formats)
    : HardwareDecoderFactory(nullptr, std::move(formats)) {}

std::unique_ptr<::webrtc::VideoDecoder> HardwareDecoderFactory::CreateVideoDecoder(
    const ::webrtc::SdpVideoFormat& format) {
  try {
    if (bridge_ == nullptr || !is_media_codec(format, bridge_->media()) || !format.IsCodecInList(formats_)) {
      return nullptr;
    }
    return std::make_unique<HardwareDecoder>(bridge_);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace orv::internet::webrtc
