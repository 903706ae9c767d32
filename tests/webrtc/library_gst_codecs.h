// The harness's GStreamer H.264 codecs (gst_codecs.h: x264enc, avdec_h264)
// as the WebRTC library's own video encoder and decoder, for plain library
// peers that stream real video without the engine. Pictures are test
// `Picture`s carried in native frame buffers (PictureBuffer) both ways.
//
// The factories offer one format, H.264 High with packetization mode 1 (what
// the engine's Host negotiates for x264enc). Each codec object is owned and
// called by the library on its own threads; the GStreamer streaming threads
// deliver into the library's callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "api/video/video_frame_buffer.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "test_pictures.h"

namespace orv::test {

// A test Picture as a native frame buffer (converted to I420 only when the
// library asks).
class PictureBuffer : public webrtc::VideoFrameBuffer {
 public:
  explicit PictureBuffer(PictureRef picture) : picture_(std::move(picture)) {}
  Type type() const override { return Type::kNative; }
  int width() const override { return static_cast<int>(picture_->width()); }
  int height() const override { return static_cast<int>(picture_->height()); }
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override;
  const PictureRef& picture() const { return picture_; }

 private:
  const PictureRef picture_;
};

// What a factory's encoders were handed and made, summed over them; written
// on the library's encoder queue and the GStreamer streaming threads, read by
// anyone.
struct EncoderTally {
  std::atomic<std::uint64_t> rate_calls{0};
  std::atomic<std::uint32_t> target_bps{0};  // the last rate the library handed
  std::atomic<double> target_fps{0};          // with this frame rate
  std::atomic<std::uint64_t> bytes{0};       // encoded bytes handed to the library
  std::atomic<std::uint64_t> units{0};
};

// x264enc through GstEncoder; follows the library's rates live. `tally`, when
// given, counts what the encoders were handed and made.
std::unique_ptr<webrtc::VideoEncoderFactory> gst_h264_encoder_factory(std::shared_ptr<EncoderTally> tally = nullptr);
// avdec_h264 through GstDecoder, for pictures of width x height.
std::unique_ptr<webrtc::VideoDecoderFactory> gst_h264_decoder_factory(int width, int height);

}  // namespace orv::test
