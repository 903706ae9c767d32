// The media fence, the outbound frame gate and the authorised SRTP transport.
//
// Frames are hand-made through the library's transformable-frame interfaces;
// the fence runs on a test clock so that the inbound windows are exact. The
// transport test carries real SRTP between two library transports.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/array_view.h"
#include "api/make_ref_counted.h"
#include "api/transport/field_trial_based_config.h"
#include "call/rtp_demuxer.h"
#include "call/rtp_packet_sink_interface.h"
#include "media/authorized_srtp.h"
#include "media/fenced_frames.h"
#include "media/media_fence.h"
#include "test_permissions.h"
#include "modules/rtp_rtcp/source/rtp_packet_received.h"
#include "modules/rtp_rtcp/source/rtp_video_header.h"
#include "p2p/base/fake_dtls_transport.h"
#include "p2p/base/fake_packet_transport.h"
#include "rtc_base/ssl_stream_adapter.h"
#include "rtc_base/third_party/sigslot/sigslot.h"

namespace orv::test {
namespace {

using internet::webrtc::AuthorizedSrtp;
using internet::webrtc::AuthorizedTransportFactory;
using internet::webrtc::Boundary;
using internet::webrtc::FencedFrames;
using internet::webrtc::MediaFence;
using internet::webrtc::MediaPermissions;
using Direction = ::webrtc::TransformableFrameInterface::Direction;

constexpr std::uint8_t h264 = 96, h264_rtx = 97, h265 = 98, h265_rtx = 99, av1 = 35, opus = 111;
constexpr std::uint8_t unregistered = 100;
constexpr std::int64_t start_us = 1'000'000'000;  // the test clock's start, a whole millisecond
constexpr std::int64_t start_ms = start_us / 1000;

::webrtc::RtpCodecParameters codec(const std::string& name, int payload, const std::string& apt = "") {
  ::webrtc::RtpCodecParameters parameters;
  parameters.name = name;
  parameters.payload_type = payload;
  if (!apt.empty()) parameters.parameters["apt"] = apt;
  return parameters;
}

void register_codecs(MediaFence& fence) {
  fence.clear_codecs();
  fence.codecs({codec("H264", h264), codec("rtx", h264_rtx, "96"), codec("H265", h265), codec("rtx", h265_rtx, "98"),
                codec("AV1", av1)},
               true);
  fence.codecs({codec("opus", opus)}, false);
}

struct FrameShape {
  std::uint8_t payload = h264;
  std::uint32_t rtp = 0;
  std::optional<std::int64_t> capture_ms = start_ms;
  bool key = false;
  Direction direction = Direction::kSender;
  std::uint32_t ssrc = 1;
};

// A frame as the library hands it to a frame transformer.
template <typename Interface>
class TestFrameBase : public Interface {
 public:
  explicit TestFrameBase(const FrameShape& shape) : shape_(shape) {}
  rtc::ArrayView<const std::uint8_t> GetData() const override { return data_; }
  void SetData(rtc::ArrayView<const std::uint8_t> data) override { data_.assign(data.begin(), data.end()); }
  std::uint8_t GetPayloadType() const override { return shape_.payload; }
  std::uint32_t GetSsrc() const override { return shape_.ssrc; }
  std::uint32_t GetTimestamp() const override { return shape_.rtp; }
  Direction GetDirection() const override { return shape_.direction; }
  absl::optional<::webrtc::Timestamp> CaptureTime() const override {
    if (!shape_.capture_ms) return absl::nullopt;
    return ::webrtc::Timestamp::Millis(*shape_.capture_ms);
  }

 protected:
  FrameShape shape_;
  std::vector<std::uint8_t> data_{1, 2, 3};
};

class TestVideoFrame : public TestFrameBase<::webrtc::TransformableVideoFrameInterface> {
 public:
  using TestFrameBase::TestFrameBase;
  bool IsKeyFrame() const override { return shape_.key; }
  std::vector<std::uint8_t> GetAdditionalData() const override { return {}; }
  const ::webrtc::VideoFrameMetadata& GetMetadata() const override { return metadata_; }

 private:
  ::webrtc::VideoFrameMetadata metadata_{::webrtc::RTPVideoHeader()};
};

using TestAudioFrame = TestFrameBase<::webrtc::TransformableFrameInterface>;

std::unique_ptr<::webrtc::TransformableFrameInterface> make_frame(bool video, const FrameShape& shape) {
  if (video) return std::make_unique<TestVideoFrame>(shape);
  return std::make_unique<TestAudioFrame>(shape);
}

// An RTP header of `size` bytes (at least 12) with the given first byte.
std::vector<std::uint8_t> rtp_header(std::uint8_t payload, std::uint32_t rtp, std::uint8_t first = 0x80,
                                     std::size_t size = 12) {
  std::vector<std::uint8_t> bytes(size, 0);
  bytes[0] = first;
  bytes[1] = payload;
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(rtp >> (24 - 8 * i));
  return bytes;
}

class FenceTest : public ::testing::Test {
 protected:
  FenceTest() {
    fence_->set_permission([this] { return allowed_.load(); });
    fence_->set_boundary_callback([this](const Boundary& boundary) { on_boundary(boundary); });
    fence_->set_key_frame_request([this] { ++key_frame_requests_; });
    register_codecs(*fence_);
  }

  // Called by the fence: reads the fence back from another thread, which
  // only succeeds within the bound when the fence's lock is not held.
  void on_boundary(const Boundary& boundary) {
    boundaries_.push_back(boundary);
    probe_ = std::async(std::launch::async, [this] { return fence_->reported(); });
    callback_unlocked_ = probe_.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }

  bool send(bool video, const FrameShape& shape) { return fence_->frame(*make_frame(video, shape), video); }
  bool video(std::uint32_t rtp, bool key, std::int64_t capture_ms = start_ms) {
    return send(true, {h264, rtp, capture_ms, key});
  }
  bool audio(std::uint32_t rtp, std::int64_t capture_ms = start_ms) { return send(false, {opus, rtp, capture_ms}); }
  bool pass(MediaFence& fence, std::uint8_t payload, std::uint32_t rtp, bool outbound) {
    const auto bytes = rtp_header(payload, rtp);
    return fence.packet(bytes.data(), bytes.size(), outbound);
  }
  bool pass(std::uint8_t payload, std::uint32_t rtp, bool outbound = true) {
    return pass(*fence_, payload, rtp, outbound);
  }

  // Resumes at the test clock, reports the boundary {epoch, 96, 1, 111, 2}
  // and acknowledges it.
  void open_gate() {
    fence_->resume();
    ASSERT_FALSE(audio(2));
    ASSERT_FALSE(video(1, true));
    const Boundary expected{fence_->epoch(), h264, 1, opus, 2};
    ASSERT_EQ(fence_->reported(), expected);
    ASSERT_TRUE(fence_->acknowledge(expected));
    ASSERT_TRUE(fence_->gate_open());
  }

  std::atomic<std::int64_t> now_us_{start_us};
  std::atomic<bool> allowed_{true};
  std::shared_ptr<MediaFence> fence_ = std::make_shared<MediaFence>([this] { return now_us_.load(); });
  std::vector<Boundary> boundaries_;
  int key_frame_requests_ = 0;
  std::future<std::optional<Boundary>> probe_;
  bool callback_unlocked_ = false;
};

TEST(MediaFenceCodecs, MapsMediaCodecsAndTheirRepairCodecs) {
  MediaFence fence;
  fence.codecs({codec("opus", opus)}, false);
  fence.codecs({codec("H264", h264), codec("rtx", h264_rtx, "96"), codec("h265", h265), codec("AV1", av1),
                codec("VP8", 101), codec("rtx", 102, "101"), codec("rtx", 103, "111"), codec("rtx", 104, "96x"),
                codec("rtx", 105), codec("red", 106), codec("opus", 107), codec("rtx", 108, "35")},
               true);
  fence.codecs({codec("H264", 109), codec("PCMU", 0), codec("rtx", 110, "111")}, false);

  struct Row {
    int payload;
    std::optional<std::uint8_t> primary;
    std::optional<bool> video;
  };
  const Row rows[] = {
      {h264, h264, true}, {h265, h265, true},  {av1, av1, true},         {opus, opus, false},
      {h264_rtx, h264, std::nullopt},  // rtx maps to the codec it repairs, and has no kind of its own
      {108, av1, std::nullopt},        {101, {}, {}},  // VP8 is not ours
      {102, {}, {}},                                   // repairs a codec that is not registered
      {103, {}, {}},                                   // repairs an audio codec
      {104, {}, {}},                                   // "apt" is not a decimal number
      {105, {}, {}},                                   // no "apt"
      {106, {}, {}},  {107, {}, {}},  // opus in the video list
      {109, {}, {}},                  // H264 in the audio list
      {0, {}, {}},    {110, {}, {}},  // rtx in the audio list
  };
  for (const auto& row : rows) {
    const auto payload = static_cast<std::uint8_t>(row.payload);
    EXPECT_EQ(fence.primary_payload(payload), row.primary) << row.payload;
    EXPECT_EQ(fence.payload_kind(payload), row.video) << row.payload;
  }

  fence.clear_codecs();
  EXPECT_EQ(fence.primary_payload(h264), std::nullopt);
  EXPECT_EQ(fence.payload_kind(opus), std::nullopt);
}

TEST_F(FenceTest, ShutGateReportsTheFirstKeyAndAudioFramesOnceAndSendsNothing) {
  fence_->resume();
  const struct {
    bool video;
    std::uint32_t rtp;
    bool key;
  } frames[] = {{true, 1000, false}, {false, 5000, false}, {true, 2000, true},
                {true, 3000, true},  {false, 6000, false}, {true, 4000, false}};
  for (const auto& frame : frames) {
    EXPECT_FALSE(send(frame.video, {frame.video ? h264 : opus, frame.rtp, start_ms, frame.key})) << frame.rtp;
  }
  const Boundary expected{1, h264, 2000, opus, 5000};
  ASSERT_EQ(boundaries_.size(), 1u);
  EXPECT_EQ(boundaries_[0], expected);
  EXPECT_TRUE(callback_unlocked_);
  EXPECT_EQ(probe_.get(), expected);
  EXPECT_EQ(fence_->reported(), expected);
  EXPECT_FALSE(fence_->gate_open());
  for (const auto& frame : frames) EXPECT_FALSE(pass(frame.video ? h264 : opus, frame.rtp)) << frame.rtp;

  EXPECT_FALSE(fence_->acknowledge({1, h264, 2000, opus, 5001}));
  EXPECT_FALSE(fence_->gate_open());
  EXPECT_TRUE(fence_->acknowledge(expected));
  EXPECT_TRUE(fence_->acknowledge(expected));
  EXPECT_TRUE(fence_->gate_open());
}

TEST_F(FenceTest, FramesCapturedBeforeTheResumeTimeAreNeverSent) {
  EXPECT_FALSE(video(10, true, start_ms + 60'000));
  EXPECT_FALSE(audio(20, start_ms + 60'000));
  EXPECT_TRUE(boundaries_.empty()) << "no resume yet";

  now_us_ = start_us + 1;  // resumes at start_ms + 1, rounded up
  fence_->resume();
  EXPECT_FALSE(audio(30, start_ms));
  EXPECT_FALSE(video(40, true, start_ms));
  EXPECT_TRUE(boundaries_.empty());
  EXPECT_FALSE(audio(50, start_ms + 1));
  EXPECT_FALSE(video(60, true, start_ms + 1));
  const Boundary expected{1, h264, 60, opus, 50};
  ASSERT_EQ(boundaries_.size(), 1u);
  EXPECT_EQ(boundaries_[0], expected);

  ASSERT_TRUE(fence_->acknowledge(expected));
  EXPECT_FALSE(audio(70, start_ms)) << "1 ms before the resume time, gate open";
  EXPECT_TRUE(audio(80, start_ms + 1));
  EXPECT_FALSE(send(false, {opus, 90, std::nullopt})) << "no capture time";
}

// An epoch needs a key frame to begin: while it has none, every video frame
// that cannot start it asks the encoder for one, and nothing else does.
TEST_F(FenceTest, AnEpochWithoutItsKeyFrameAsksForOne) {
  now_us_ = start_us + 1;
  fence_->resume();  // at start_ms + 1
  const struct {
    const char* what;
    bool video;
    bool key;
    std::int64_t capture_ms;
    int requests;  // after this frame
  } rows[] = {
      {"the first key frame, captured before the resume time", true, true, start_ms, 1},
      {"a delta frame before any key frame", true, false, start_ms + 1, 2},
      {"audio", false, false, start_ms + 1, 2},
      {"a key frame after the resume time starts the epoch", true, true, start_ms + 2, 2},
      {"a delta frame once the key frame is held", true, false, start_ms + 3, 2},
  };
  std::uint32_t rtp = 0;
  for (const auto& row : rows) {
    EXPECT_FALSE(row.video ? video(++rtp, row.key, row.capture_ms) : audio(++rtp, row.capture_ms)) << row.what;
    EXPECT_EQ(key_frame_requests_, row.requests) << row.what;
  }
  ASSERT_EQ(boundaries_.size(), 1u);
  ASSERT_TRUE(fence_->acknowledge(boundaries_[0]));
  // The gate is open: a delta frame before the first key frame asks again.
  EXPECT_FALSE(video(++rtp, false, start_ms + 4));
  EXPECT_EQ(key_frame_requests_, 3);
  EXPECT_TRUE(video(++rtp, true, start_ms + 5));
  EXPECT_TRUE(video(++rtp, false, start_ms + 6));
  EXPECT_EQ(key_frame_requests_, 3);
}

TEST_F(FenceTest, OpenGateSendsOnlyNegotiatedPayloadsOfItsKind) {
  open_gate();
  const struct {
    const char* what;
    bool video;
    std::uint8_t payload;
    bool sent;
  } rows[] = {
      {"H264 key frame", true, h264, true},      {"H265 key frame", true, h265, true},
      {"opus", false, opus, true},               {"audio payload on the video gate", true, opus, false},
      {"video payload on the audio gate", false, h264, false}, {"unregistered payload", true, unregistered, false},
      {"retransmission payload", true, h264_rtx, false},
  };
  std::uint32_t rtp = 100;
  for (const auto& row : rows) {
    EXPECT_EQ(send(row.video, {row.payload, ++rtp, start_ms, true}), row.sent) << row.what;
  }
}

TEST_F(FenceTest, OpenGateStartsVideoWithAKeyFrame) {
  open_gate();
  EXPECT_FALSE(video(10, false));
  EXPECT_TRUE(audio(15));
  EXPECT_TRUE(video(20, true));
  EXPECT_TRUE(video(30, false));
  ASSERT_TRUE(fence_->acknowledge(*fence_->reported()));
  EXPECT_TRUE(video(35, false)) << "a repeated acknowledgement changes nothing";
  EXPECT_FALSE(pass(h264, 10));
  EXPECT_TRUE(pass(h264, 20));
  EXPECT_TRUE(pass(h264, 30));
  EXPECT_TRUE(pass(opus, 15));
}

TEST_F(FenceTest, OutboundPacketsNeedARecordOfTheCurrentEpoch) {
  EXPECT_FALSE(pass(h264, 1)) << "shut gate";
  open_gate();
  ASSERT_TRUE(video(20, true));
  ASSERT_TRUE(audio(5000));
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool admitted;
  } rows[] = {
      {"admitted frame", rtp_header(h264, 20), true},
      {"11 bytes", rtp_header(h264, 20, 0x80, 11), false},
      {"RTP version 1", rtp_header(h264, 20, 0x40), false},
      {"12 bytes with one CSRC", rtp_header(h264, 20, 0x81), false},
      {"16 bytes with one CSRC", rtp_header(h264, 20, 0x81, 16), true},
      {"marker bit set", rtp_header(h264 | 0x80, 20), true},
      {"retransmission of the admitted frame", rtp_header(h264_rtx, 20), true},
      {"retransmission judged by another codec", rtp_header(h265_rtx, 20), false},
      {"unknown payload", rtp_header(unregistered, 20), false},
      {"frame never admitted", rtp_header(h264, 21), false},
      {"boundary frame (not sent)", rtp_header(h264, 1), false},
      {"admitted audio frame", rtp_header(opus, 5000), true},
      {"audio payload, video timestamp", rtp_header(opus, 20), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(fence_->packet(row.bytes.data(), row.bytes.size(), true), row.admitted) << row.what;
  }
}

TEST_F(FenceTest, RecordsKeepThe4096NewestFrames) {
  open_gate();
  const auto rtp = [](std::uint32_t i) { return 10'000 + 960 * i; };
  for (std::uint32_t i = 0; i < MediaFence::max_records; ++i) ASSERT_TRUE(audio(rtp(i))) << i;
  EXPECT_TRUE(pass(opus, rtp(0)));
  ASSERT_TRUE(audio(rtp(4096)));
  EXPECT_FALSE(pass(opus, rtp(0))) << "the oldest record is forgotten";
  EXPECT_TRUE(pass(opus, rtp(1)));
  EXPECT_TRUE(pass(opus, rtp(4096)));
}

TEST_F(FenceTest, InboundPacketsStartAtTheAcceptedBoundary) {
  constexpr std::uint32_t video_start = 0xFFF0'0000, audio_start = 123'456;
  EXPECT_FALSE(pass(h264, video_start, false)) << "no accepted boundary";
  ASSERT_TRUE(fence_->receive_boundary({1, h264, video_start, opus, audio_start}));

  constexpr std::uint32_t half = 0x8000'0000;
  constexpr std::int64_t later = 20'000'000;  // 20 s: 1,800,000 ticks at 90 kHz, 960,000 at 48 kHz
  static_assert(video_start + 1'800'000u < video_start, "the video timestamp wraps within 20 s");
  const struct {
    const char* what;
    std::uint8_t payload;
    std::uint32_t offset;  // from the boundary of the payload's kind
    std::int64_t elapsed_us;
    bool admitted;
  } rows[] = {
      {"video at the boundary", h264, 0, 0, true},
      {"video one tick before", h264, ~0u, 0, false},
      {"retransmission at the boundary", h264_rtx, 0, 0, true},
      {"retransmission one tick before", h264_rtx, ~0u, 0, false},
      {"another video codec", h265, 0, 0, false},
      {"unknown payload", unregistered, 0, 0, false},
      {"audio at the boundary", opus, 0, 0, true},
      {"audio one tick before", opus, ~0u, 0, false},
      {"video 20 s later, wrapped past 2^32", h264, 1'800'000, later, true},
      {"video 20 s later, one tick before", h264, ~0u, later, false},
      {"video 20 s later, half a cycle behind at 90 kHz", h264, half + 1'800'000, later, false},
      {"video 20 s later, just within half a cycle", h264, half + 1'799'999, later, true},
      {"audio 20 s later", opus, 960'000, later, true},
      {"audio 20 s later, half a cycle behind at 48 kHz", opus, half + 960'000, later, false},
      {"audio 20 s later, just within half a cycle", opus, half + 959'999, later, true},
      {"clock 1 ms before the acceptance", h264, 0, -1000, false},
      {"clock under 1 ms before the acceptance", h264, 0, -999, true},
  };
  for (const auto& row : rows) {
    now_us_ = start_us + row.elapsed_us;
    const std::uint32_t base = row.payload == opus ? audio_start : video_start;
    EXPECT_EQ(pass(row.payload, base + row.offset, false), row.admitted) << row.what;
  }
}

TEST_F(FenceTest, ReceiveBoundaryAcceptsOneBoundaryPerEpoch) {
  const Boundary first{1, h264, 10, opus, 20};
  const struct {
    const char* what;
    Boundary boundary;
    bool accepted;
  } rows[] = {
      {"wrong epoch", {2, h264, 10, opus, 20}, false},
      {"kinds swapped", {1, opus, 10, h264, 20}, false},
      {"video payload as audio", {1, h264, 10, h265, 20}, false},
      {"retransmission payload as video", {1, h264_rtx, 10, opus, 20}, false},
      {"unregistered video payload", {1, unregistered, 10, opus, 20}, false},
      {"valid", first, true},
      {"same again", first, true},
      {"different timestamp", {1, h264, 11, opus, 20}, false},
      {"different payload", {1, h265, 10, opus, 20}, false},
  };
  for (const auto& row : rows) EXPECT_EQ(fence_->receive_boundary(row.boundary), row.accepted) << row.what;
  EXPECT_EQ(fence_->accepted(), first);
  EXPECT_FALSE(pass(h264, 9, false)) << "the first boundary's window holds";
  EXPECT_TRUE(pass(h264, 10, false));
  EXPECT_FALSE(pass(h265, 10, false));
}

TEST_F(FenceTest, BeginClearsTheEpochButKeepsTheCodecs) {
  open_gate();
  ASSERT_TRUE(fence_->note_input(7, 1));
  ASSERT_TRUE(video(20, true));
  ASSERT_TRUE(fence_->input_frame());
  ASSERT_TRUE(fence_->receive_boundary({1, h264, 10, opus, 20}));
  fence_->submitted(10, 1);
  ASSERT_TRUE(fence_->presentation());

  fence_->begin(2);
  EXPECT_EQ(fence_->epoch(), 2u);
  EXPECT_FALSE(fence_->gate_open());
  EXPECT_FALSE(fence_->reported());
  EXPECT_FALSE(fence_->accepted());
  EXPECT_FALSE(fence_->input_frame());
  EXPECT_FALSE(fence_->presentation());
  EXPECT_FALSE(pass(h264, 20));
  EXPECT_FALSE(pass(h264, 10, false));
  EXPECT_FALSE(fence_->note_input(8, 1)) << "old epoch";
  EXPECT_EQ(fence_->primary_payload(h264_rtx), h264);
  EXPECT_EQ(fence_->payload_kind(opus), false);

  boundaries_.clear();
  EXPECT_FALSE(video(30, true));
  EXPECT_FALSE(audio(40));
  EXPECT_TRUE(boundaries_.empty()) << "the resume time is reset";
  open_gate();
  EXPECT_EQ(boundaries_.at(0).epoch, 2u);
  EXPECT_TRUE(fence_->receive_boundary({2, h264, 10, opus, 20}));
}

TEST_F(FenceTest, InputMatchingTakesTheNewestOfThe32LatestNotesNotAfterCapture) {
  open_gate();
  for (std::uint64_t sequence = 1; sequence <= 33; ++sequence) {
    now_us_ = start_us + static_cast<std::int64_t>(sequence) * 1000;  // note n observed at start + n ms
    ASSERT_TRUE(fence_->note_input(sequence, 1));
  }
  EXPECT_FALSE(fence_->note_input(34, 2)) << "another epoch";

  ASSERT_TRUE(video(100, true, start_ms));
  EXPECT_FALSE(fence_->input_frame()) << "no note observed by then";
  ASSERT_TRUE(video(101, false, start_ms + 1));
  EXPECT_FALSE(fence_->input_frame()) << "note 1 was pushed out by the 33rd";
  ASSERT_TRUE(audio(102, start_ms + 50));
  EXPECT_FALSE(fence_->input_frame()) << "audio frames are not matched";

  const struct {
    std::int64_t capture_ms;
    std::uint64_t sequence;
  } rows[] = {{start_ms + 2, 2}, {start_ms + 17, 17}, {start_ms + 50, 33}, {start_ms + 3, 3}};
  std::uint32_t rtp = 200;
  for (const auto& row : rows) {
    ASSERT_TRUE(video(++rtp, false, row.capture_ms));
    const auto frame = fence_->input_frame();
    ASSERT_TRUE(frame) << row.capture_ms;
    EXPECT_EQ(frame->sequence, row.sequence);
    EXPECT_EQ(frame->observed_us, start_us + static_cast<std::int64_t>(row.sequence) * 1000);
    EXPECT_EQ(frame->capture_us, row.capture_ms * 1000);
    EXPECT_EQ(frame->rtp_timestamp, rtp);
    EXPECT_EQ(frame->epoch, 1u);
  }
}

TEST_F(FenceTest, WithoutPermissionNothingIsSentNotedOrPresented) {
  open_gate();
  allowed_ = false;
  EXPECT_FALSE(video(10, true));
  EXPECT_FALSE(audio(11));
  EXPECT_FALSE(fence_->note_input(1, 1));
  fence_->submitted(5, 1);
  EXPECT_FALSE(fence_->presentation());

  allowed_ = true;
  EXPECT_TRUE(video(12, true));
  EXPECT_TRUE(audio(13));
  EXPECT_TRUE(fence_->note_input(1, 1));
  now_us_ = start_us + 42;
  fence_->submitted(5, 1);
  fence_->submitted(6, 2);  // another epoch: ignored
  const auto presentation = fence_->presentation();
  ASSERT_TRUE(presentation);
  EXPECT_EQ(presentation->rtp_timestamp, 5u);
  EXPECT_EQ(presentation->epoch, 1u);
  EXPECT_EQ(presentation->presented_us, start_us + 42);

  // A fence whose peer installed no predicate finds no boundary at all.
  MediaFence bare([this] { return now_us_.load(); });
  register_codecs(bare);
  bare.resume();
  EXPECT_FALSE(bare.frame(*make_frame(false, {opus, 1}), false));
  EXPECT_FALSE(bare.frame(*make_frame(true, {h264, 2, start_ms, true}), true));
  EXPECT_FALSE(bare.reported());
  EXPECT_FALSE(bare.note_input(1, 1));
}

// Collects what the gate hands on.
class FrameSink : public ::webrtc::TransformedFrameCallback {
 public:
  void OnTransformedFrame(std::unique_ptr<::webrtc::TransformableFrameInterface> frame) override {
    frames.push_back(std::move(frame));
  }
  std::vector<std::unique_ptr<::webrtc::TransformableFrameInterface>> frames;
};

TEST_F(FenceTest, GateHandsAdmittedSenderFramesToExactlyOneCallback) {
  open_gate();
  const auto gate = rtc::make_ref_counted<FencedFrames>(fence_, true);
  const auto by_default = rtc::make_ref_counted<FrameSink>();
  const auto for_ssrc = rtc::make_ref_counted<FrameSink>();
  const auto replacement = rtc::make_ref_counted<FrameSink>();
  gate->RegisterTransformedFrameCallback(by_default);
  gate->RegisterTransformedFrameSinkCallback(for_ssrc, 7);
  gate->Transform(nullptr);

  std::uint32_t rtp = 100;
  const auto transform = [&](FrameShape shape) {
    shape.rtp = ++rtp;
    auto frame = make_frame(shape.payload != opus, shape);
    const auto* sent = frame.get();
    gate->Transform(std::move(frame));
    return sent;
  };
  const auto received = [](const FrameSink& sink) {
    return sink.frames.empty() ? nullptr : sink.frames.back().get();
  };

  const auto* key = transform({h264, 0, start_ms, true, Direction::kSender, 7});
  ASSERT_EQ(received(*for_ssrc), key);
  EXPECT_EQ(for_ssrc->frames.back()->GetData().size(), 3u) << "the bytes are unchanged";
  const auto* other_ssrc = transform({h264, 0, start_ms, false, Direction::kSender, 8});
  EXPECT_EQ(received(*by_default), other_ssrc);
  transform({h264, 0, start_ms, false, Direction::kReceiver, 7});
  transform({h264, 0, start_ms, false, Direction::kUnknown, 7});
  transform({opus, 0, start_ms, false, Direction::kSender, 7});  // refused by the fence
  EXPECT_EQ(for_ssrc->frames.size(), 1u);
  EXPECT_EQ(by_default->frames.size(), 1u);

  gate->RegisterTransformedFrameSinkCallback(replacement, 7);
  const auto* replaced = transform({h264, 0, start_ms, false, Direction::kSender, 7});
  EXPECT_EQ(received(*replacement), replaced);
  gate->UnregisterTransformedFrameSinkCallback(7);
  const auto* fallback = transform({h264, 0, start_ms, false, Direction::kSender, 7});
  EXPECT_EQ(received(*by_default), fallback);
  gate->UnregisterTransformedFrameCallback();
  transform({h264, 0, start_ms, false, Direction::kSender, 7});
  EXPECT_EQ(for_ssrc->frames.size(), 1u);
  EXPECT_EQ(replacement->frames.size(), 1u);
  EXPECT_EQ(by_default->frames.size(), 2u);

  const auto audio_gate = rtc::make_ref_counted<FencedFrames>(fence_, false);
  audio_gate->RegisterTransformedFrameCallback(by_default);
  auto audio_frame = make_frame(false, {opus, 500, start_ms, false, Direction::kSender, 9});
  const auto* audio_sent = audio_frame.get();
  audio_gate->Transform(std::move(audio_frame));
  EXPECT_EQ(received(*by_default), audio_sent);
}


// What the Player's transport delivers.
class Delivered : public ::webrtc::RtpPacketSinkInterface, public sigslot::has_slots<> {
 public:
  void OnRtpPacket(const ::webrtc::RtpPacketReceived&) override { ++rtp; }
  void OnRtcp(rtc::CopyOnWriteBuffer*, int64_t) { ++rtcp; }
  int rtp = 0;
  int rtcp = 0;
};

TEST_F(FenceTest, TransportsCarryOnlyPermittedAndFencedPackets) {
  // Host: fence_ with the frames 96/1000, 96/1001 and 111/5000 admitted.
  open_gate();
  ASSERT_TRUE(video(1000, true));
  ASSERT_TRUE(video(1001, false));
  ASSERT_TRUE(audio(5000));
  // Player: boundary at 96/1001, 111/5000.
  auto player_fence = std::make_shared<MediaFence>([this] { return now_us_.load(); });
  register_codecs(*player_fence);
  ASSERT_TRUE(player_fence->receive_boundary({1, h264, 1001, opus, 5000}));

  // Declared before the transports, which refer to them.
  rtc::FakePacketTransport host_wire("host"), player_wire("player");
  Delivered delivered;
  ::webrtc::FieldTrialBasedConfig trials;
  auto host_peer = std::make_shared<TestPermissions>();
  auto player_peer = std::make_shared<TestPermissions>();
  AuthorizedTransportFactory host_factory(host_peer, fence_);
  AuthorizedTransportFactory player_factory(player_peer, player_fence);
  auto host = host_factory.CreateRtpTransport("0", nullptr, nullptr, trials);
  auto player = player_factory.CreateRtpTransport("0", nullptr, nullptr, trials);
  ASSERT_NE(dynamic_cast<AuthorizedSrtp*>(host.get()), nullptr);
  ASSERT_NE(dynamic_cast<AuthorizedSrtp*>(player.get()), nullptr);
  EXPECT_TRUE(host->rtcp_mux_enabled());

  host_wire.SetDestination(&player_wire, false);
  host->SetRtpPacketTransport(&host_wire);
  player->SetRtpPacketTransport(&player_wire);
  const std::array<std::uint8_t, 30> host_key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                              16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
  const std::array<std::uint8_t, 30> player_key{30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                                15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  const int suite = rtc::kSrtpAes128CmSha1_80;
  ASSERT_TRUE(host->SetRtpParams(suite, host_key.data(), 30, {}, suite, player_key.data(), 30, {}));
  ASSERT_TRUE(player->SetRtpParams(suite, player_key.data(), 30, {}, suite, host_key.data(), 30, {}));

  ::webrtc::RtpDemuxerCriteria criteria;
  criteria.payload_types().insert(h264);
  criteria.payload_types().insert(h264_rtx);
  criteria.payload_types().insert(opus);
  ASSERT_TRUE(player->RegisterRtpDemuxerSink(criteria, &delivered));
  player->SignalRtcpPacketReceived.connect(&delivered, &Delivered::OnRtcp);

  std::uint16_t sequence = 0;
  const auto transmit = [&](bool rtcp, std::uint8_t payload, std::uint32_t rtp) {
    std::vector<std::uint8_t> bytes;
    if (rtcp) {
      bytes = {0x80, 201, 0, 1, 0, 0, 0x12, 0x34};  // an empty receiver report
    } else {
      bytes = rtp_header(payload, rtp);
      ++sequence;
      bytes[2] = static_cast<std::uint8_t>(sequence >> 8);
      bytes[3] = static_cast<std::uint8_t>(sequence);
      bytes[11] = payload;  // one SSRC per payload type
      bytes.insert(bytes.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    }
    rtc::CopyOnWriteBuffer packet(bytes.data(), bytes.size(), bytes.size() + 64);
    return rtcp ? host->SendRtcpPacket(&packet, rtc::PacketOptions(), 0)
                : host->SendRtpPacket(&packet, rtc::PacketOptions(), 0);
  };

  const struct {
    const char* what;
    bool rtcp;
    std::uint8_t payload;
    std::uint32_t rtp;
    bool host_native, host_effects, player_native, player_effects;
    bool sent, delivered;
  } rows[] = {
      {"admitted video frame at the boundary", false, h264, 1001, true, true, true, true, true, true},
      {"admitted audio frame", false, opus, 5000, true, true, true, true, true, true},
      {"retransmission of an admitted frame", false, h264_rtx, 1001, true, true, true, true, true, true},
      {"frame the host never admitted", false, h264, 1002, true, true, true, true, false, false},
      {"frame before the player's boundary", false, h264, 1000, true, true, true, true, true, false},
      {"host media paused", false, h264, 1001, true, false, true, true, false, false},
      {"player media paused", false, h264, 1001, true, true, true, false, true, false},
      {"RTCP while media is paused", true, 0, 0, true, false, true, false, true, true},
      {"RTCP without the host's permission", true, 0, 0, false, true, true, true, false, false},
      {"RTCP the player may not take", true, 0, 0, true, true, false, true, true, false},
      {"media once more", false, h264, 1001, true, true, true, true, true, true},
  };
  for (const auto& row : rows) {
    host_peer->native = row.host_native;
    host_peer->effects = row.host_effects;
    player_peer->native = row.player_native;
    player_peer->effects = row.player_effects;
    const int before = row.rtcp ? delivered.rtcp : delivered.rtp;
    EXPECT_EQ(transmit(row.rtcp, row.payload, row.rtp), row.sent) << row.what;
    EXPECT_EQ((row.rtcp ? delivered.rtcp : delivered.rtp) - before, row.delivered ? 1 : 0) << row.what;
  }

  player_peer.reset();  // a gone Player takes nothing
  const int rtp_before = delivered.rtp, rtcp_before = delivered.rtcp;
  EXPECT_TRUE(transmit(false, h264, 1001));
  EXPECT_TRUE(transmit(true, 0, 0));
  EXPECT_EQ(delivered.rtp, rtp_before);
  EXPECT_EQ(delivered.rtcp, rtcp_before);
  host_peer.reset();  // a gone Host sends nothing
  EXPECT_FALSE(transmit(false, h264, 1001));
  EXPECT_FALSE(transmit(true, 0, 0));

  player->UnregisterRtpDemuxerSink(&delivered);
}

// What the media channels hear of sent packets through the transport.
class SentPackets : public sigslot::has_slots<> {
 public:
  void OnSent(const rtc::SentPacket& packet) { ids.push_back(packet.packet_id); }
  std::vector<std::int64_t> ids;
};

TEST(AuthorizedSrtpSent, OnlyPacketsTheCongestionControllerReadsReachTheMediaChannels) {
  cricket::FakeDtlsTransport wire("0", cricket::ICE_CANDIDATE_COMPONENT_RTP);
  ::webrtc::FieldTrialBasedConfig trials;
  AuthorizedTransportFactory factory(std::make_shared<TestPermissions>(), std::make_shared<MediaFence>());
  auto transport = factory.CreateRtpTransport("0", nullptr, nullptr, trials);
  ASSERT_NE(transport, nullptr);
  transport->SetDtlsTransports(&wire, nullptr);
  SentPackets heard;
  transport->SignalSentPacket.connect(&heard, &SentPackets::OnSent);
  wire.SetDtlsState(::webrtc::DtlsTransportState::kConnecting);

  const auto sent = [&](std::int64_t id, bool in_feedback, bool in_allocation) {
    rtc::SentPacket packet(id, 1000);
    packet.info.included_in_feedback = in_feedback;
    packet.info.included_in_allocation = in_allocation;
    wire.SignalSentPacket(&wire, packet);
  };
  // Ids stand for the rows: -1 is what the data channels and the transport's
  // own packets carry (no transport sequence number).
  sent(-1, false, false);  // a data channel's packet: nothing to read
  sent(7, true, true);     // an RTP packet with its transport sequence number
  sent(-1, true, false);   // counted in the feedback without a number
  sent(-1, false, true);   // part of the allocation (its size is counted)
  sent(8, false, false);   // a sequence number alone
  sent(-1, false, false);
  EXPECT_EQ(heard.ids, (std::vector<std::int64_t>{7, -1, -1, 8}));

  // A new packet transport (the library wires its own handler to it) is
  // filtered again once its DTLS state moves.
  cricket::FakeDtlsTransport next("0", cricket::ICE_CANDIDATE_COMPONENT_RTP);
  transport->SetDtlsTransports(&next, nullptr);
  next.SetDtlsState(::webrtc::DtlsTransportState::kConnecting);
  heard.ids.clear();
  next.SignalSentPacket(&next, rtc::SentPacket(-1, 1000));
  next.SignalSentPacket(&next, rtc::SentPacket(9, 1000));
  wire.SignalSentPacket(&wire, rtc::SentPacket(10, 1000));  // the old transport is no longer heard
  EXPECT_EQ(heard.ids, (std::vector<std::int64_t>{9}));
}

}  // namespace
}  // namespace orv::test
