// The WebRTC library's video encoder that hands pictures to the host's
// hardware encoder through the EncoderBridge. The library calls it on its
// encoder queue; the host's results come back through the bridge.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "media/codec_bridges.h"

namespace orv::internet::webrtc {

class HardwareEncoder final : public ::webrtc::VideoEncoder {
 public:
  // The codec type follows the format's name: "H264", "H265", otherwise AV1.
  HardwareEncoder(std::shared_ptr<EncoderBridge> bridge, const ::webrtc::SdpVideoFormat& format);
  ~HardwareEncoder() override;
  HardwareEncoder(const HardwareEncoder&) = delete;
  HardwareEncoder& operator=(const HardwareEncoder&) = delete;

  using ::webrtc::VideoEncoder::InitEncode;
  int InitEncode(const ::webrtc::VideoCodec* codec_settings, const Settings& settings) override;
  int32_t RegisterEncodeCompleteCallback(::webrtc::EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Encode(const ::webrtc::VideoFrame& frame, const std::vector<::webrtc::VideoFrameType>* frame_types) override;
  void SetRates(const RateControlParameters& parameters) override;
  EncoderInfo GetEncoderInfo() const override;

  ::webrtc::VideoCodecType codec_type() const { return codec_type_; }

 private:
  friend class EncoderBridge;

  // With the bridge mutex held (the bridge's export): checks `unit` and, when
  // it may be delivered, fills the library's image and returns the callback
  // to hand it to (null when refused).
  ::webrtc::EncodedImageCallback* prepare(const orv_webrtc_encoded& unit, ::webrtc::EncodedImage& image,
                                          ::webrtc::CodecSpecificInfo& info);
  bool drop(std::uint32_t epoch);
  void report_dropped_locked();
  // Takes the bridge mutex.
  void report_dropped();
  // With the bridge mutex held: lets no new delivery reach this encoder, then
  // waits until those in flight have ended.
  void forget_callback(std::unique_lock<std::mutex>& bridge_lock);
  // Stops being current, if it is; takes the bridge mutex.
  void resign();
  // Release and destruction: forget the callback, stop the host encoder if
  // this one started it, then stop being current. Never throws.
  void shut_down() noexcept;

  const std::shared_ptr<EncoderBridge> bridge_;
  const ::webrtc::VideoCodecType codec_type_;
  ::webrtc::EncodedImageCallback* callback_ = nullptr;  // guarded by bridge_->mutex_
  std::atomic<bool> initialised_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> suspended_{false};
};

}  // namespace orv::internet::webrtc
