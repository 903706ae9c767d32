#include "hardware_codec_factories.h"

namespace orv::internet::webrtc {

std::vector<::webrtc::SdpVideoFormat> sdp_formats(const std::vector<VideoFormat>& formats) {
  std::vector<::webrtc::SdpVideoFormat> out;
  out.reserve(formats.size());
  for (const auto& format : formats) {
    out.emplace_back(format.name, ::webrtc::SdpVideoFormat::Parameters(format.parameters.begin(),
                                                                        format.parameters.end()));
  }
  return out;
}

std::unique_ptr<::webrtc::VideoEncoder> HardwareEncoderFactory::CreateVideoEncoder(const ::webrtc::SdpVideoFormat&) {
  return nullptr;  // no encoder bridge yet (see the header)
}

std::unique_ptr<::webrtc::VideoDecoder> HardwareDecoderFactory::CreateVideoDecoder(const ::webrtc::SdpVideoFormat&) {
  return nullptr;  // no decoder bridge yet (see the header)
}

}  // namespace orv::internet::webrtc
