// The video codec factories through which the host's hardware encoder and
// decoder are offered to the WebRTC library. The Host's encoder factory and the
// Player's decoder factory list the configured video formats; the other two
// list none. A factory creates a codec only for a listed format that is the
// codec and profile of the bridge's Media.
#pragma once

#include <memory>
#include <vector>

#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "core/peer_config.h"
#include "media/codec_bridges.h"

namespace orv::internet::webrtc {

std::vector<::webrtc::SdpVideoFormat> sdp_formats(const std::vector<VideoFormat>& formats);

// Called by the library on its worker and encoder threads; nothing throws out.
class HardwareEncoderFactory : public ::webrtc::VideoEncoderFactory {
 public:
  // A null bridge creates no encoder (a side that never encodes video).
  HardwareEncoderFactory(std::shared_ptr<EncoderBridge> bridge, std::vector<::webrtc::SdpVideoFormat> formats);
  // No bridge.
  explicit HardwareEncoderFactory(std::vector<::webrtc::SdpVideoFormat> formats);

  std::vector<::webrtc::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
  // Listed first, then name and profile against the bridge's Media.
  std::unique_ptr<::webrtc::VideoEncoder> CreateVideoEncoder(const ::webrtc::SdpVideoFormat& format) override;

 private:
  const std::shared_ptr<EncoderBridge> bridge_;
  const std::vector<::webrtc::SdpVideoFormat> formats_;
};

class HardwareDecoderFactory : public ::webrtc::VideoDecoderFactory {
 public:
  // A null bridge creates no decoder (a side that never decodes video).
  HardwareDecoderFactory(std::shared_ptr<DecoderBridge> bridge, std::vector<::webrtc::SdpVideoFormat> formats);
  // No bridge.
  explicit HardwareDecoderFactory(std::vector<::webrtc::SdpVideoFormat> formats);

  std::vector<::webrtc::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
  // Name and profile against the bridge's Media first, then listed.
  std::unique_ptr<::webrtc::VideoDecoder> CreateVideoDecoder(const ::webrtc::SdpVideoFormat& format) override;

 private:
  const std::shared_ptr<DecoderBridge> bridge_;
  const std::vector<::webrtc::SdpVideoFormat> formats_;
};

}  // namespace orv::internet::webrtc
