// The video codec factories through which the host's hardware encoder and
// decoder are offered to the WebRTC library. The Host's encoder factory and the
// Player's decoder factory list the configured video formats; the other two
// list none.
//
// The bridges that hand pictures and bitstreams to the host's codec are not
// part of this build yet: until they are, no codec is created for any format,
// so a session that negotiates video cannot encode or decode it.
#pragma once

#include <memory>
#include <vector>

#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "core/peer_config.h"

namespace orv::internet::webrtc {

std::vector<::webrtc::SdpVideoFormat> sdp_formats(const std::vector<VideoFormat>& formats);

class HardwareEncoderFactory : public ::webrtc::VideoEncoderFactory {
 public:
  explicit HardwareEncoderFactory(std::vector<::webrtc::SdpVideoFormat> formats) : formats_(std::move(formats)) {}
  std::vector<::webrtc::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
  std::unique_ptr<::webrtc::VideoEncoder> CreateVideoEncoder(const ::webrtc::SdpVideoFormat& format) override;

 private:
  const std::vector<::webrtc::SdpVideoFormat> formats_;
};

class HardwareDecoderFactory : public ::webrtc::VideoDecoderFactory {
 public:
  explicit HardwareDecoderFactory(std::vector<::webrtc::SdpVideoFormat> formats) : formats_(std::move(formats)) {}
  std::vector<::webrtc::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
  std::unique_ptr<::webrtc::VideoDecoder> CreateVideoDecoder(const ::webrtc::SdpVideoFormat& format) override;

 private:
  const std::vector<::webrtc::SdpVideoFormat> formats_;
};

}  // namespace orv::internet::webrtc
