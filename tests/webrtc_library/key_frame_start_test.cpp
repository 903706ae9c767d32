// The receiver's packet buffer hands an H.264 or H.265 key frame to the
// decoder only whole: a key frame whose first packets were lost waits for
// them (retransmission) instead of going on as its tail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <vector>

#include "common_video/h264/h264_common.h"
#include "common_video/h265/h265_common.h"
#include "modules/video_coding/packet_buffer.h"

namespace orv::webrtc_library_test {
namespace {

using webrtc::video_coding::PacketBuffer;

enum class Part { parameter_sets, slice_start, slice_middle, slice_end };

struct Codec {
  const char* name;
  webrtc::VideoCodecType type;
};

void PrintTo(const Codec& codec, std::ostream* out) { *out << codec.name; }

// One packet of a frame as the depacketizers describe it: parameter sets in
// one aggregation packet, then an IDR (or delta) slice in fragments, the last
// with the marker bit.
std::unique_ptr<PacketBuffer::Packet> packet(const Codec& codec, std::uint16_t seq, std::uint32_t timestamp,
                                             Part part, bool key) {
  auto made = std::make_unique<PacketBuffer::Packet>();
  made->seq_num = seq;
  made->timestamp = timestamp;
  made->marker_bit = part == Part::slice_end;
  made->video_header.codec = codec.type;
  made->video_header.is_first_packet_in_frame = part == Part::parameter_sets || part == Part::slice_start;
  made->video_header.is_last_packet_in_frame = part == Part::slice_end;
  made->video_header.frame_type = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
  if (codec.type == webrtc::kVideoCodecH264) {
    auto& h264 = made->video_header.video_type_header.emplace<webrtc::RTPVideoHeaderH264>();
    if (part == Part::parameter_sets) {
      h264.nalus[0].type = webrtc::H264::NaluType::kSps;
      h264.nalus[1].type = webrtc::H264::NaluType::kPps;
      h264.nalus_length = 2;
    } else {
      h264.nalus[0].type = key ? webrtc::H264::NaluType::kIdr : webrtc::H264::NaluType::kSlice;
      h264.nalus_length = 1;
    }
  } else {
    auto& h265 = made->video_header.video_type_header.emplace<webrtc::RTPVideoHeaderH265>();
    if (part == Part::parameter_sets) {
      h265.nalus[0].type = webrtc::H265::NaluType::kVps;
      h265.nalus[1].type = webrtc::H265::NaluType::kSps;
      h265.nalus[2].type = webrtc::H265::NaluType::kPps;
      h265.nalus_length = 3;
    } else {
      h265.nalus[0].type = key ? webrtc::H265::NaluType::kIdrWRadl : webrtc::H265::NaluType::kTrailR;
      h265.nalus_length = 1;
    }
  }
  return made;
}

// A key frame: parameter sets, then a slice in four fragments (seq .. seq+4).
constexpr std::uint16_t key_packets = 5;
Part key_part(std::uint16_t index) {
  if (index == 0) return Part::parameter_sets;
  if (index == 1) return Part::slice_start;
  return index + 1 == key_packets ? Part::slice_end : Part::slice_middle;
}

struct Receiver {
  PacketBuffer buffer{512, 2048};
  std::vector<std::vector<std::uint16_t>> frames;  // sequence numbers of every frame handed on

  void insert(std::unique_ptr<PacketBuffer::Packet> packet) {
    auto result = buffer.InsertPacket(std::move(packet));
    for (const auto& handed : result.packets) {
      if (handed->is_first_packet_in_frame()) frames.emplace_back();
      ASSERT_FALSE(frames.empty()) << "a frame handed on without its first packet marked";
      frames.back().push_back(handed->seq_num);
    }
  }
  void key_frame(const Codec& codec, std::uint16_t first, std::uint32_t timestamp,
                 std::initializer_list<std::uint16_t> lost = {}) {
    for (std::uint16_t i = 0; i < key_packets; ++i) {
      if (std::find(lost.begin(), lost.end(), i) != lost.end()) continue;
      insert(packet(codec, static_cast<std::uint16_t>(first + i), timestamp, key_part(i), true));
    }
  }
  void delta_frame(const Codec& codec, std::uint16_t seq, std::uint32_t timestamp) {
    insert(packet(codec, seq, timestamp, Part::slice_start, false));
    insert(packet(codec, static_cast<std::uint16_t>(seq + 1), timestamp, Part::slice_end, false));
  }
};

std::vector<std::uint16_t> run(std::uint16_t first, std::uint16_t count) {
  std::vector<std::uint16_t> seqs;
  for (std::uint16_t i = 0; i < count; ++i) seqs.push_back(static_cast<std::uint16_t>(first + i));
  return seqs;
}

class KeyFrameStart : public testing::TestWithParam<Codec> {};

TEST_P(KeyFrameStart, AKeyFrameMissingItsFirstPacketsWaitsForThemAndGoesOnWhole) {
  const auto& codec = GetParam();
  struct Case {
    const char* what;
    std::initializer_list<std::uint16_t> lost;  // packets of the key frame lost, then retransmitted
  };
  for (const Case& c : {Case{"parameter sets lost", {0}}, Case{"first slice fragment lost", {1}},
                        Case{"parameter sets and first fragment lost", {0, 1}}}) {
    SCOPED_TRACE(c.what);
    Receiver receiver;
    receiver.key_frame(codec, 100, 1000);
    receiver.delta_frame(codec, 105, 4000);
    ASSERT_EQ(receiver.frames, (std::vector<std::vector<std::uint16_t>>{run(100, 5), run(105, 2)}));
    receiver.buffer.ClearTo(106);  // the delta frame was decoded

    // A new key frame after the delta frame, its head lost.
    receiver.key_frame(codec, 107, 7000, c.lost);
    EXPECT_EQ(receiver.frames.size(), 2u) << "the key frame's tail was handed on";
    for (const auto index : c.lost) {
      receiver.insert(packet(codec, static_cast<std::uint16_t>(107 + index), 7000, key_part(index), true));
    }
    ASSERT_EQ(receiver.frames.size(), 3u);
    EXPECT_EQ(receiver.frames[2], run(107, 5));
  }
}

TEST_P(KeyFrameStart, TheFirstKeyFrameOfAStreamGoesOnOnlyWithItsParameterSets) {
  const auto& codec = GetParam();
  {
    SCOPED_TRACE("whole");
    Receiver receiver;
    receiver.key_frame(codec, 65534, 1000);  // across the wrap of the sequence numbers
    EXPECT_EQ(receiver.frames, (std::vector<std::vector<std::uint16_t>>{run(65534, 5)}));
  }
  {
    SCOPED_TRACE("parameter sets lost");
    Receiver receiver;
    receiver.key_frame(codec, 200, 1000, {0});
    EXPECT_TRUE(receiver.frames.empty()) << "the key frame's tail was handed on";
    receiver.insert(packet(codec, 200, 1000, Part::parameter_sets, true));
    EXPECT_EQ(receiver.frames, (std::vector<std::vector<std::uint16_t>>{run(200, 5)}));
  }
  {
    SCOPED_TRACE("first fragments lost");
    Receiver receiver;
    receiver.key_frame(codec, 300, 1000, {0, 1, 2});
    EXPECT_TRUE(receiver.frames.empty()) << "the key frame's tail was handed on";
  }
}

TEST_P(KeyFrameStart, AKeyFrameOpeningWithItsParameterSetsGoesOnWhateverWasLostBefore) {
  const auto& codec = GetParam();
  Receiver receiver;
  receiver.key_frame(codec, 10, 1000);
  // The delta frame's last packet is lost (or late); the next key frame is
  // whole and needs nothing before it.
  receiver.insert(packet(codec, 15, 4000, Part::slice_start, false));
  receiver.key_frame(codec, 17, 7000);
  EXPECT_EQ(receiver.frames, (std::vector<std::vector<std::uint16_t>>{run(10, 5), run(17, 5)}));
  // A whole frame goes on when its packet comes late.
  receiver.insert(packet(codec, 16, 4000, Part::slice_end, false));
  EXPECT_EQ(receiver.frames, (std::vector<std::vector<std::uint16_t>>{run(10, 5), run(17, 5), run(15, 2)}));
}

INSTANTIATE_TEST_SUITE_P(Codecs, KeyFrameStart,
                         testing::Values(Codec{"H264", webrtc::kVideoCodecH264}, Codec{"H265", webrtc::kVideoCodecH265}),
                         [](const testing::TestParamInfo<Codec>& info) { return info.param.name; });

}  // namespace
}  // namespace orv::webrtc_library_test
