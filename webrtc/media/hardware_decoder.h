// The WebRTC library's video decoder that hands access units to the host's
// hardware decoder through the DecoderBridge. The library calls it on its
// decoder thread; the host's pictures come back through the bridge.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "api/scoped_refptr.h"
#include "api/video/video_frame_buffer.h"
#include "api/video_codecs/video_decoder.h"
#include "media/codec_bridges.h"

namespace orv::internet::webrtc {

class HardwareDecoder final : public ::webrtc::VideoDecoder {
 public:
  explicit HardwareDecoder(std::shared_ptr<DecoderBridge> bridge);
  ~HardwareDecoder() override;
  HardwareDecoder(const HardwareDecoder&) = delete;
  HardwareDecoder& operator=(const HardwareDecoder&) = delete;

  bool Configure(const Settings& settings) override;
  int32_t Decode(const ::webrtc::EncodedImage& input_image, bool missing_frames, int64_t render_time_ms) override;
  int32_t RegisterDecodeCompleteCallback(::webrtc::DecodedImageCallback* callback) override;
  int32_t Release() override;
  DecoderInfo GetDecoderInfo() const override;
  const char* ImplementationName() const override;

 private:
  friend class DecoderBridge;

  // With the bridge mutex held (the bridge's export): the callback to hand
  // `frame` to, or null when it is refused.
  ::webrtc::DecodedImageCallback* accepts(const orv_webrtc_frame& frame) const;
  // Without the mutex: wraps the picture of `peer` (calling its `retain`
  // through `gate`) and hands it to the library; false when the gate refused.
  static bool deliver(::webrtc::DecodedImageCallback& callback, const orv_webrtc_frame& frame, const void* peer,
                      HostCallGate& gate);
  // With the bridge mutex held: lets no new delivery reach this decoder, then
  // waits until those in flight have ended.
  void forget_callback(std::unique_lock<std::mutex>& bridge_lock);
  // Stops being current, if it is; takes the bridge mutex.
  void resign();
  // Release and destruction, as the encoder's. Never throws.
  void shut_down() noexcept;

  const std::shared_ptr<DecoderBridge> bridge_;
  ::webrtc::DecodedImageCallback* callback_ = nullptr;  // guarded by bridge_->mutex_
  std::atomic<bool> configured_{false};
};

}  // namespace orv::internet::webrtc
