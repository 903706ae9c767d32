// A frame of many small NAL units (an encoder slicing per thread on a machine
// with many cores) goes out in aggregation packets that this library's own
// receiver can assemble: the sender's packets, depacketized by the receiver's
// depacketizer and given to its packet buffer, make whole frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "modules/rtp_rtcp/source/create_video_rtp_depacketizer.h"
#include "modules/rtp_rtcp/source/rtp_format.h"
#include "modules/rtp_rtcp/source/rtp_packet_to_send.h"
#include "modules/video_coding/codecs/h264/include/h264_globals.h"
#include "modules/video_coding/codecs/h265/include/h265_globals.h"
#include "modules/video_coding/packet_buffer.h"

namespace orv::webrtc_library_test {
namespace {

using webrtc::video_coding::PacketBuffer;

struct Codec {
  const char* name;
  webrtc::VideoCodecType type;
  std::vector<std::uint8_t> parameter_sets_header;  // NAL headers of the parameter sets
  std::vector<std::uint8_t> key_slice_header;
  std::vector<std::uint8_t> slice_header;
};

void PrintTo(const Codec& codec, std::ostream* out) { *out << codec.name; }

// An Annex-B access unit: `headers` are NAL unit headers (one byte for H.264,
// two for H.265), `slices` more NAL units with `slice_header`, every unit
// with a few bytes of payload; the first slice starts the picture.
std::vector<std::uint8_t> access_unit(const Codec& codec, const std::vector<std::uint8_t>& headers,
                                      const std::vector<std::uint8_t>& slice_header, int slices) {
  const std::size_t header_size = codec.type == webrtc::kVideoCodecH264 ? 1 : 2;
  std::vector<std::vector<std::uint8_t>> units;
  for (std::size_t i = 0; i < headers.size(); i += header_size) {
    units.emplace_back(headers.begin() + static_cast<long>(i), headers.begin() + static_cast<long>(i + header_size));
  }
  for (int i = 0; i < slices; ++i) units.push_back(slice_header);
  std::vector<std::uint8_t> stream;
  bool first_slice = true;
  for (std::size_t u = 0; u < units.size(); ++u) {
    stream.insert(stream.end(), {0, 0, 0, 1});
    stream.insert(stream.end(), units[u].begin(), units[u].end());
    const bool slice = u >= headers.size() / header_size;
    // First byte of a slice: first_mb_in_slice 0 / first_slice_segment_in_pic_flag.
    stream.push_back(slice && first_slice ? 0x80 : 0x40);
    if (slice) first_slice = false;
    for (int b = 0; b < 11; ++b) stream.push_back(static_cast<std::uint8_t>(0x55 + b));
  }
  return stream;
}

struct Sent {
  std::vector<std::size_t> units_per_packet;  // as the receiver's depacketizer counts them
  std::size_t frames_handed_on = 0;
};

// Packetizes each access unit as the sender does and feeds the receiver's
// depacketizer and packet buffer with the packets.
Sent send(const Codec& codec, const std::vector<std::vector<std::uint8_t>>& units) {
  Sent sent;
  webrtc::RTPVideoHeader header;
  header.codec = codec.type;
  if (codec.type == webrtc::kVideoCodecH264) {
    header.video_type_header.emplace<webrtc::RTPVideoHeaderH264>().packetization_mode =
        webrtc::H264PacketizationMode::NonInterleaved;
  } else {
    header.video_type_header.emplace<webrtc::RTPVideoHeaderH265>().packetization_mode =
        webrtc::H265PacketizationMode::NonInterleaved;
  }
  const auto depacketizer = webrtc::CreateVideoRtpDepacketizer(codec.type);
  PacketBuffer buffer(512, 2048);
  std::uint16_t seq = 1000;
  std::uint32_t timestamp = 90000;
  for (const auto& unit : units) {
    webrtc::RtpPacketizer::PayloadSizeLimits limits;
    limits.max_payload_len = 1200;
    const auto packetizer = webrtc::RtpPacketizer::Create(codec.type, unit, limits, header);
    webrtc::RtpPacketToSend packet(nullptr);
    while (packetizer->NextPacket(&packet)) {
      auto parsed = depacketizer->Parse(packet.PayloadBuffer());
      if (!parsed) {
        ADD_FAILURE() << "the receiver could not parse a packet";
        return sent;
      }
      std::size_t count = 0;
      if (const auto* h264 = absl::get_if<webrtc::RTPVideoHeaderH264>(&parsed->video_header.video_type_header)) {
        count = h264->nalus_length;
      } else if (const auto* h265 =
                     absl::get_if<webrtc::RTPVideoHeaderH265>(&parsed->video_header.video_type_header)) {
        count = h265->nalus_length;
      }
      sent.units_per_packet.push_back(count);
      auto received = std::make_unique<PacketBuffer::Packet>();
      received->seq_num = seq++;
      received->timestamp = timestamp;
      received->marker_bit = packet.Marker();
      received->video_header = parsed->video_header;
      received->video_header.is_last_packet_in_frame = packet.Marker();
      received->video_payload = parsed->video_payload;
      const auto result = buffer.InsertPacket(std::move(received));
      for (const auto& handed : result.packets) {
        if (handed->is_last_packet_in_frame()) ++sent.frames_handed_on;
      }
    }
    timestamp += 3000;
  }
  return sent;
}

class AggregationPackets : public ::testing::TestWithParam<Codec> {};

TEST_P(AggregationPackets, AFrameOfManySmallSlicesReachesTheReceiversDecoderWhole) {
  const auto& codec = GetParam();
  constexpr int slices = 24;
  const std::vector<std::vector<std::uint8_t>> units = {
      access_unit(codec, codec.parameter_sets_header, codec.key_slice_header, slices),
      access_unit(codec, {}, codec.slice_header, slices),
      access_unit(codec, {}, codec.slice_header, slices),
  };
  const auto sent = send(codec, units);
  std::size_t total = 0;
  for (const auto count : sent.units_per_packet) {
    EXPECT_LT(count, webrtc::kMaxNalusPerPacket) << "a packet the receiver cannot assemble a frame from";
    total += count;
  }
  EXPECT_EQ(total, codec.parameter_sets_header.size() / (codec.type == webrtc::kVideoCodecH264 ? 1 : 2) + 3 * slices);
  EXPECT_EQ(sent.frames_handed_on, units.size()) << "frames handed on of " << units.size() << " sent";
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, AggregationPackets,
    ::testing::Values(Codec{"h264", webrtc::kVideoCodecH264, {0x67, 0x68}, {0x65}, {0x41}},
                      Codec{"h265", webrtc::kVideoCodecH265, {0x40, 0x01, 0x42, 0x01, 0x44, 0x01}, {0x26, 0x01},
                            {0x02, 0x01}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv::webrtc_library_test
