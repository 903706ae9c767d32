/*
 * Feeds a real WebRTC send and receive path with H.264 access units read from disk, so no pixels
 * are ever compressed or decompressed. A pushed frame carries a size and times; the encoder
 * answers it with a stored unit stamped with those times, and the decoder turns each arriving unit
 * into a blank native frame. Tests steer both codecs and watch them through one set of shared
 * atomic counters, which outlives any single codec instance.
 */
#include "replay_h264.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace orv::webrtc_library_test {
namespace {

// A file that can't be opened gives an empty vector, just as an empty file does; load_canned_h264
// relies on this to find the end of the sequence.
std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Pads to two digits: index 7 gives au_07.h264, index 12 gives au_12.h264.
std::filesystem::path unit_path(const std::filesystem::path& dir, int index) {
  std::string name = "au_" + std::string(index < 10 ? "0" : "") + std::to_string(index) + ".h264";
  return dir / name;
}

// Replays the canned stream: the key frame whenever one is asked for (and
// first), the predicted frames in a cycle otherwise. Called on the encoder
// queue only.
class ReplayEncoder : public webrtc::VideoEncoder {
 public:
  ReplayEncoder(std::shared_ptr<const CannedH264> canned, std::shared_ptr<CodecCounters> counters)
      : canned_(std::move(canned)), counters_(std::move(counters)) {}

  int InitEncode(const webrtc::VideoCodec*, const Settings&) override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override {
    callback_ = nullptr;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  void SetRates(const RateControlParameters&) override {}

  int32_t Encode(const webrtc::VideoFrame& frame,
                 const std::vector<webrtc::VideoFrameType>* types) override {
    // Returning before `first_` is cleared keeps the opening key frame owed until a callback is
    // registered.
    if (!callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    bool key = first_;
    if (types) {
      for (auto type : *types) key = key || type == webrtc::VideoFrameType::kVideoFrameKey;
    }
    first_ = false;
    // Key frames are never refused or dropped, so a pending request waits for the next predicted
    // frame. With refuse_next at 3, three predicted frames fail; the third sees fetch_sub return 1
    // and records how many frames had been encoded by then, which tells the test that the refusals
    // are over.
    if (!key && counters_->refuse_next.load() > 0) {
      if (counters_->refuse_next.fetch_sub(1) == 1) counters_->encoded_before_refusals = counters_->encoded.load();
      return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    }
    // The exchange consumes the request, so one request drops one frame. It is reached only once
    // no refusals are left, and the count is stored before the library hears of the drop.
    if (!key && counters_->drop_next.exchange(false)) {
      counters_->encoded_before_drop = counters_->encoded.load();
      callback_->OnDroppedFrame(webrtc::EncodedImageCallback::DropReason::kDroppedByEncoder);
      return WEBRTC_VIDEO_CODEC_OK;
    }
    // Refused and dropped frames return above without advancing the cycle, so the units sent stay
    // consecutive. A key frame restarts it: with three deltas the order is key, 1, 2, 3, 1, and
    // after another key, 1 again.
    const std::vector<uint8_t>& unit = key ? canned_->key : canned_->deltas[next_delta_++ % canned_->deltas.size()];
    if (key) next_delta_ = 0;

    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(unit.data(), unit.size()));
    image._encodedWidth = static_cast<uint32_t>(frame.width());
    image._encodedHeight = static_cast<uint32_t>(frame.height());
    // The output keeps the input frame's times, which tie it to its source: a frame pushed at
    // 1,234,567 us leaves with a capture time of 1234 ms.
    image.SetTimestamp(frame.timestamp());
    image.capture_time_ms_ = frame.render_time_ms();
    image.ntp_time_ms_ = frame.ntp_time_ms();
    image._frameType = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    image.rotation_ = frame.rotation();

    webrtc::CodecSpecificInfo info;
    info.codecType = webrtc::kVideoCodecH264;
    // Must agree with packetization-mode 1 in h264_format().
    info.codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
    info.codecSpecific.H264.temporal_idx = webrtc::kNoTemporalIdx;
    info.codecSpecific.H264.base_layer_sync = false;
    info.codecSpecific.H264.idr_frame = key;
    ++counters_->encoded;
    callback_->OnEncodedImage(image, &info);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    // Accepting native handles spares the frames a conversion through ToI420. Scaling is off
    // because the stored units can't change resolution, and the rate controller flag keeps the
    // library's own frame dropper from thinning out the input, since SetRates has no effect on
    // unit sizes.
    info.supports_native_handle = true;
    info.implementation_name = "replay-h264";
    info.scaling_settings = VideoEncoder::ScalingSettings::kOff;
    info.has_trusted_rate_controller = true;
    info.is_hardware_accelerated = true;
    return info;
  }

 private:
  const std::shared_ptr<const CannedH264> canned_;
  std::shared_ptr<CodecCounters> counters_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  bool first_ = true;
  size_t next_delta_ = 0;
};

// Hands every access unit on as a native frame of the encoded size.
class NativeDecoder : public webrtc::VideoDecoder {
 public:
  explicit NativeDecoder(std::shared_ptr<CodecCounters> counters) : counters_(std::move(counters)) {}
  bool Configure(const Settings&) override { return true; }
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override {
    callback_ = nullptr;
    // Frames still held are discarded, not delivered, so `decoded` can stay ahead of `returned`.
    held_.clear();
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Decode(const webrtc::EncodedImage& image, bool, int64_t render_time_ms) override {
    if (!callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    int width = image._encodedWidth ? static_cast<int>(image._encodedWidth) : 64;
    int height = image._encodedHeight ? static_cast<int>(image._encodedHeight) : 64;
    auto frame = webrtc::VideoFrame::Builder()
                     .set_video_frame_buffer(rtc::make_ref_counted<NativeBuffer>(width, height))
                     .set_timestamp_rtp(image.Timestamp())
                     .set_timestamp_ms(render_time_ms)
                     .build();
    ++counters_->decoded;
    held_.push_back(std::move(frame));
    // Holds back decode_latency frames: at 2, the first two calls return nothing and the third
    // hands back the first frame. Lowering it to 0 releases the whole backlog on the next call.
    // The clamp stops a negative value from becoming a huge unsigned one.
    while (held_.size() > static_cast<std::size_t>(std::max(counters_->decode_latency.load(), 0))) {
      ++counters_->returned;
      callback_->Decoded(held_.front(), absl::nullopt, absl::nullopt);
      held_.pop_front();
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }
  const char* ImplementationName() const override { return "native-h264"; }

 private:
  std::shared_ptr<CodecCounters> counters_;
  webrtc::DecodedImageCallback* callback_ = nullptr;
  std::deque<webrtc::VideoFrame> held_;  // decoded, not handed back yet (the decode thread's)
};

}  // namespace

CannedH264 load_canned_h264(const std::filesystem::path& dir) {
  CannedH264 canned;
  canned.key = read_file(unit_path(dir, 0));
  // Stops at the first missing or empty unit, so files after a gap are ignored.
  for (int index = 1;; ++index) {
    auto unit = read_file(unit_path(dir, index));
    if (unit.empty()) break;
    canned.deltas.push_back(std::move(unit));
  }
  // Encode takes the delta index modulo the number of deltas, so at least one is required.
  if (canned.key.empty() || canned.deltas.empty())
    throw std::runtime_error("no canned H.264 access units in " + dir.string());
  return canned;
}

webrtc::SdpVideoFormat h264_format() {
  return webrtc::SdpVideoFormat("H264", {{"profile-level-id", "42e01f"},
                                         {"packetization-mode", "1"},
                                         {"level-asymmetry-allowed", "1"}});
}

rtc::scoped_refptr<webrtc::I420BufferInterface> NativeBuffer::ToI420() {
  auto buffer = webrtc::I420Buffer::Create(width_, height_);
  // Create leaves the planes uninitialised; blackening them makes the result deterministic.
  webrtc::I420Buffer::SetBlack(buffer.get());
  return buffer;
}

// The time is passed on as given, even if it repeats, which lets a test provoke the library's
// bad-timestamp drop.
void PushedSource::push(int64_t timestamp_us) {
  OnFrame(webrtc::VideoFrame::Builder()
              .set_video_frame_buffer(rtc::make_ref_counted<NativeBuffer>(64, 64))
              .set_timestamp_us(timestamp_us)
              .set_rotation(webrtc::kVideoRotation_0)
              .build());
}

std::vector<webrtc::SdpVideoFormat> ReplayEncoderFactory::GetSupportedFormats() const { return {h264_format()}; }

std::unique_ptr<webrtc::VideoEncoder> ReplayEncoderFactory::CreateVideoEncoder(const webrtc::SdpVideoFormat&) {
  return std::make_unique<ReplayEncoder>(canned_, counters_);
}

std::vector<webrtc::SdpVideoFormat> NativeDecoderFactory::GetSupportedFormats() const { return {h264_format()}; }

std::unique_ptr<webrtc::VideoDecoder> NativeDecoderFactory::CreateVideoDecoder(const webrtc::SdpVideoFormat&) {
  return std::make_unique<NativeDecoder>(counters_);
}

}  // namespace orv::webrtc_library_test
