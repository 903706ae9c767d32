/*
 * Lets the WebRTC library's own video pipeline encode and decode H.264 through GStreamer. The
 * factories create adapters that translate between the library's codec interface and GstEncoder or
 * GstDecoder. Work is handed over on a library thread and the result returns later on the
 * GStreamer streaming thread, where deliver() converts it and calls the library's registered
 * callback. Each adapter guards that callback with its mutex, and Release clears it before
 * stopping GStreamer, so no result reaches the library afterwards. Pictures travel as
 * PictureBuffer objects, and ToI420 copies pixels when planar memory is asked for.
 */
#include "library_gst_codecs.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "api/make_ref_counted.h"
#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "gst_codecs.h"
#include "rtc_base/time_utils.h"

namespace orv::test {
namespace {

// The one format both factories offer. It has to agree with the "high" profile in h264_media and
// with the non-interleaved packetization that the encoder's deliver() declares, which is
// packetization-mode 1.
webrtc::SdpVideoFormat h264_high() {
  return webrtc::SdpVideoFormat(
      "H264", {{"profile-level-id", "64002a"}, {"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}});
}

// Describes the stream to GStreamer. Rate and bitrate are raised to at least 1, since callers may
// pass zero, for instance after an integer division.
CodecMedia h264_media(int width, int height, int fps, int bitrate_mbps) {
  CodecMedia media;
  media.codec = "h264";
  media.codec_profile = "high";
  media.width = static_cast<std::uint32_t>(width);
  media.height = static_cast<std::uint32_t>(height);
  media.fps = static_cast<std::uint32_t>(std::max(1, fps));
  media.bitrate_mbps = static_cast<std::uint32_t>(std::max(1, bitrate_mbps));
  return media;
}

// Threads: InitEncode, Encode, SetRates and Release on the library's encoder
// queue; deliver() on the GStreamer streaming thread.
class GstH264Encoder : public webrtc::VideoEncoder {
 public:
  // The callback captures this, so the adapter must stay at one address and outlive encoder_.
  explicit GstH264Encoder(std::shared_ptr<EncoderTally> tally)
      : tally_(std::move(tally)), encoder_([this](void*, const orv_webrtc_encoded& unit) { return deliver(unit); }) {}
  ~GstH264Encoder() override { Release(); }

  // May be called again with new settings, so a running encoder is stopped before the size
  // changes; deliver() reads width_ and height_ without the lock. maxBitrate is in kbit/s and the
  // division drops the remainder: 2500 becomes 2 Mbit/s, while 800 becomes 0 and is then raised to
  // 1.
  int InitEncode(const webrtc::VideoCodec* codec, const Settings&) override {
    encoder_.stop();
    width_ = codec->width;
    height_ = codec->height;
    // The session's rate is the ceiling (as the engine's Host gives its
    // encoder); the library's rates move the encoder under it.
    const auto media = h264_media(codec->width, codec->height, static_cast<int>(codec->maxFramerate),
                                  static_cast<int>(codec->maxBitrate / 1000));
    const auto text = media.json();
    return encoder_.start(text.c_str(), static_cast<unsigned>(text.size())) == 1 ? WEBRTC_VIDEO_CODEC_OK
                                                                                 : WEBRTC_VIDEO_CODEC_ERROR;
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    std::lock_guard lock(mutex_);
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override {
    {
      // deliver() holds this mutex during its library call, so taking it here waits for a call in
      // progress, and later units find no callback.
      std::lock_guard lock(mutex_);
      callback_ = nullptr;
    }
    // Stopped outside the lock: deliver() needs the mutex on the streaming thread, and a stop that
    // waits for that thread would deadlock.
    encoder_.stop();
    return WEBRTC_VIDEO_CODEC_OK;
  }
  void SetRates(const RateControlParameters& parameters) override {
    // The tally is optional. It records what the library asked for, whatever the encoder then
    // makes of it.
    if (tally_) {
      tally_->rate_calls.fetch_add(1);
      tally_->target_bps.store(parameters.bitrate.get_sum_bps());
      tally_->target_fps.store(parameters.framerate_fps);
    }
    encoder_.rates(parameters.bitrate.get_sum_bps(), parameters.framerate_fps);
  }
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    // Takes only pictures already wrapped in PictureBuffer; a frame with any other buffer, such as
    // plain I420, is refused with an error.
    const auto* buffer = dynamic_cast<const PictureBuffer*>(frame.video_frame_buffer().get());
    if (buffer == nullptr) return WEBRTC_VIDEO_CODEC_ERROR;
    // One key frame request anywhere in the list is enough; a null list means a normal frame.
    const bool key = types != nullptr && std::find(types->begin(), types->end(),
                                                   webrtc::VideoFrameType::kVideoFrameKey) != types->end();
    // The record carries the capture time and the RTP timestamp along with the picture, as the
    // encoded unit comes back outside this call.
    const auto record = ledger_.make_frame(buffer->picture(), frame.timestamp_us(), frame.timestamp());
    const int queued = encoder_.encode(this, record, key);
    if (queued < 0) return WEBRTC_VIDEO_CODEC_ERROR;
    // Zero means the encoder skipped the picture. That is no error, but the library is told,
    // because no OnEncodedImage call will follow for this frame.
    if (queued == 0) {
      std::lock_guard lock(mutex_);
      if (callback_ != nullptr) callback_->OnDroppedFrame(webrtc::EncodedImageCallback::DropReason::kDroppedByEncoder);
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }
  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    // With native handles supported, the library passes PictureBuffer through as it is instead of
    // converting it to I420 first, which Encode would refuse.
    info.supports_native_handle = true;
    info.implementation_name = "x264enc (GStreamer)";
    // Keeps the library's own frame dropper out of the way, so the rate is held by the encoder
    // alone.
    info.has_trusted_rate_controller = true;
    info.is_hardware_accelerated = false;
    return info;
  }

 private:
  int deliver(const orv_webrtc_encoded& unit) {
    // Counted before the callback is checked, so units that come out during a Release are in the
    // tally too.
    if (tally_) {
      tally_->bytes.fetch_add(unit.size);
      tally_->units.fetch_add(1);
    }
    webrtc::EncodedImage image;
    // Create copies the bytes, so the image stays valid after the unit's memory is reused.
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(static_cast<const std::uint8_t*>(unit.data), unit.size));
    image.SetTimestamp(unit.rtp_timestamp);
    // Microseconds to whole milliseconds: 33366 becomes 33.
    image.capture_time_ms_ = unit.timestamp_us / 1000;
    image._frameType = unit.keyframe ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    image._encodedWidth = static_cast<std::uint32_t>(width_);
    image._encodedHeight = static_cast<std::uint32_t>(height_);
    image.rotation_ = webrtc::kVideoRotation_0;
    // A desktop is shown as soon as it is decoded (as the engine's encoder sets it).
    image.playout_delay_ = webrtc::VideoPlayoutDelay(0, 0);
    webrtc::CodecSpecificInfo info;
    info.codecType = webrtc::kVideoCodecH264;
    info.codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
    // Held across the library call so that Release cannot return while the callback is in use. The
    // result is 1 only if the library accepted the image.
    std::lock_guard lock(mutex_);
    if (callback_ == nullptr) return 0;
    return callback_->OnEncodedImage(image, &info).error == webrtc::EncodedImageCallback::Result::OK ? 1 : 0;
  }

  std::mutex mutex_;
  webrtc::EncodedImageCallback* callback_ = nullptr;  // guarded by mutex_
  int width_ = 0, height_ = 0;                        // set by InitEncode before encoding starts
  const std::shared_ptr<EncoderTally> tally_;
  PictureLedger ledger_;
  GstEncoder encoder_;  // last: stopped before the rest goes
};

// Threads: Configure, Decode and Release on the library's decoding thread;
// deliver() on the GStreamer streaming thread.
class GstH264Decoder : public webrtc::VideoDecoder {
 public:
  // decoder_ is given ledger_, which therefore has to be declared, and so constructed, before it.
  GstH264Decoder(int width, int height)
      : width_(width), height_(height),
        decoder_(ledger_, [this](void*, const orv_webrtc_frame& frame) { return deliver(frame); }) {}
  ~GstH264Decoder() override { Release(); }

  // The library's settings are ignored: the size comes from the factory, and 60 fps and 8 Mbit/s
  // are fixed values, not measured from the stream.
  bool Configure(const Settings&) override {
    decoder_.stop();
    const auto text = h264_media(width_, height_, 60, 8).json();
    return decoder_.start(text.c_str(), static_cast<unsigned>(text.size())) == 1;
  }
  int32_t Decode(const webrtc::EncodedImage& image, bool, int64_t render_time_ms) override {
    if (image.data() == nullptr || image.size() == 0) return WEBRTC_VIDEO_CODEC_ERROR;
    orv_webrtc_encoded unit{};
    unit.data = image.data();
    unit.size = static_cast<std::uint32_t>(image.size());
    unit.rtp_timestamp = image.Timestamp();
    // A negative render time is clamped to 0; otherwise milliseconds become microseconds, 40
    // giving 40000.
    unit.timestamp_us = std::max<int64_t>(render_time_ms, 0) * 1000;  // handed back with the picture
    unit.keyframe = image._frameType == webrtc::VideoFrameType::kVideoFrameKey ? 1 : 0;
    // Success covers handing the unit over; the picture follows through deliver().
    return decoder_.decode(this, unit) == 1 ? WEBRTC_VIDEO_CODEC_OK : WEBRTC_VIDEO_CODEC_ERROR;
  }
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override {
    std::lock_guard lock(mutex_);
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override {
    {
      // Same order as in the encoder: clear the callback under the lock, then stop without it,
      // because deliver() takes the lock on the streaming thread.
      std::lock_guard lock(mutex_);
      callback_ = nullptr;
    }
    decoder_.stop();
    return WEBRTC_VIDEO_CODEC_OK;
  }
  DecoderInfo GetDecoderInfo() const override {
    DecoderInfo info;
    info.implementation_name = "avdec_h264 (GStreamer)";
    return info;
  }
  const char* ImplementationName() const override { return "avdec_h264 (GStreamer)"; }

 private:
  int deliver(const orv_webrtc_frame& frame) {
    // The cast is needed because the frame gives const access while the reference type takes a
    // mutable pointer. The pixels are not copied here.
    PictureRef picture(const_cast<Picture*>(&picture_of(frame)));
    auto decoded = webrtc::VideoFrame::Builder()
                       .set_video_frame_buffer(rtc::make_ref_counted<PictureBuffer>(std::move(picture)))
                       .set_timestamp_rtp(frame.rtp_timestamp)
                       .set_timestamp_us(frame.timestamp_us)
                       .set_rotation(webrtc::kVideoRotation_0)
                       .build();
    // The frame is built before locking, which keeps the locked part down to the library call.
    // Without a callback the picture is dropped and 0 returned.
    std::lock_guard lock(mutex_);
    if (callback_ == nullptr) return 0;
    callback_->Decoded(decoded);
    return 1;
  }

  const int width_, height_;
  std::mutex mutex_;
  webrtc::DecodedImageCallback* callback_ = nullptr;  // guarded by mutex_
  PictureLedger ledger_;
  GstDecoder decoder_;  // last: stopped before the rest goes
};

// Encoders from one factory share its tally, so their counts add up; the shared pointer keeps it
// alive for encoders that outlast the factory.
class EncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  explicit EncoderFactory(std::shared_ptr<EncoderTally> tally) : tally_(std::move(tally)) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return {h264_high()}; }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat&) override {
    return std::make_unique<GstH264Encoder>(tally_);
  }

 private:
  const std::shared_ptr<EncoderTally> tally_;
};

class DecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  DecoderFactory(int width, int height) : width_(width), height_(height) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return {h264_high()}; }
  // The requested format is not looked at, as only one is offered.
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat&) override {
    return std::make_unique<GstH264Decoder>(width_, height_);
  }

 private:
  const int width_, height_;
};

}  // namespace

// Copies row by row because source and target strides may differ. Chroma rows round up for odd
// widths: a width of 321 gives 161 bytes, where plain halving would lose the last column.
rtc::scoped_refptr<webrtc::I420BufferInterface> PictureBuffer::ToI420() {
  auto buffer = webrtc::I420Buffer::Create(width(), height());
  const Picture& picture = *picture_;
  for (int plane = 0; plane < 3; ++plane) {
    std::uint8_t* into = plane == 0 ? buffer->MutableDataY() : plane == 1 ? buffer->MutableDataU() : buffer->MutableDataV();
    const int into_stride = plane == 0 ? buffer->StrideY() : plane == 1 ? buffer->StrideU() : buffer->StrideV();
    const int row_bytes = plane == 0 ? width() : (width() + 1) / 2;
    for (std::uint32_t row = 0; row < picture.plane_height(plane); ++row) {
      std::memcpy(into + row * into_stride, picture.plane(plane) + row * picture.stride(plane), row_bytes);
    }
  }
  return buffer;
}

std::unique_ptr<webrtc::VideoEncoderFactory> gst_h264_encoder_factory(std::shared_ptr<EncoderTally> tally) {
  return std::make_unique<EncoderFactory>(std::move(tally));
}

// The size must be known up front, since every decoder this factory creates is configured with it.
std::unique_ptr<webrtc::VideoDecoderFactory> gst_h264_decoder_factory(int width, int height) {
  return std::make_unique<DecoderFactory>(width, height);
}

}  // namespace orv::test
