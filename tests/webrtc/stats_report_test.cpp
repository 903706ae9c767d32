/*
 * Tests that build small statistics reports in JSON and check what is read from them. The route
 * comes from following ids from the transport to its selected pair and that pair's candidates; a
 * stream is then selected by transport, media id, codec and direction, and its members are copied
 * if their values qualify. The last tests combine these steps into the receiver and sender
 * objects. The helpers give a valid baseline, so a case changes just the detail it is about.
 */
#include "stats_report.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orv::internet::webrtc::stats {
namespace {

using nlohmann::json;

// A report shaped like the library's: one transport with a selected pair, its
// two candidates, and the codecs the streams name.
json base_report(const std::string& local_type = "host", const std::string& remote_type = "host") {
  // The ids form the chain that route discovery follows: T01 names CP1, which names L1 and R1.
  // Removing one of these four objects breaks the chain. Clower repeats the H264 codec with a
  // lower-case mime type, for the exact-match case below.
  return json::array({
      {{"type", "transport"}, {"id", "T01"}, {"selectedCandidatePairId", "CP1"}, {"timestamp", 1}},
      {{"type", "candidate-pair"},
       {"id", "CP1"},
       {"transportId", "T01"},
       {"localCandidateId", "L1"},
       {"remoteCandidateId", "R1"},
       {"currentRoundTripTime", 0.0125},
       {"bytesSent", 5000},
       {"bytesReceived", 7000}},
      {{"type", "local-candidate"}, {"id", "L1"}, {"candidateType", local_type}},
      {{"type", "remote-candidate"}, {"id", "R1"}, {"candidateType", remote_type}},
      {{"type", "codec"}, {"id", "C96"}, {"mimeType", "video/H264"}},
      {{"type", "codec"}, {"id", "C98"}, {"mimeType", "video/H265"}},
      {{"type", "codec"}, {"id", "C111"}, {"mimeType", "audio/opus"}},
      {{"type", "codec"}, {"id", "Clower"}, {"mimeType", "video/h264"}},
  });
}

// The defaults match the transport, media id and H264 codec that most selections below ask for. No
// lastPacketReceivedTimestamp is set, so a test with two candidate streams has to add one to each.
json inbound(std::uint32_t ssrc, const std::string& mid = "0", const std::string& codec = "C96") {
  return {{"type", "inbound-rtp"}, {"id", "I" + std::to_string(ssrc)}, {"transportId", "T01"},
          {"mid", mid},            {"codecId", codec},                 {"ssrc", ssrc}};
}

// There is no "active" member here; the sending cases show that a stream without it is still
// eligible.
json outbound(std::uint32_t ssrc, const std::string& mid = "0", const std::string& codec = "C96") {
  return {{"type", "outbound-rtp"}, {"id", "O" + std::to_string(ssrc)}, {"transportId", "T01"},
          {"mid", mid},             {"codecId", codec},                 {"ssrc", ssrc}};
}

// The report is taken by value, so the additions go into a copy and a caller's report can be
// reused.
json with(json report, std::initializer_list<json> objects) {
  for (const auto& object : objects) report.push_back(object);
  return report;
}

// One relayed end is enough for "relay", while server and peer reflexive candidates count as
// direct. A broken chain gives no reading at all: with R1 removed the local candidate is still a
// relay, yet no route is reported.
TEST(StatsRoute, RelayWhenEitherCandidateIsRelayed) {
  struct Case {
    const char* name;
    const char* local;
    const char* remote;
    std::optional<std::string> drop;  // id of an object to remove
    std::optional<std::string> expected;
  } cases[] = {
      {"host pair", "host", "host", std::nullopt, "direct"},
      {"server reflexive pair", "srflx", "prflx", std::nullopt, "direct"},
      {"local relay", "relay", "host", std::nullopt, "relay"},
      {"remote relay", "host", "relay", std::nullopt, "relay"},
      {"local candidate missing", "host", "host", "L1", std::nullopt},
      {"remote candidate missing", "relay", "relay", "R1", std::nullopt},
      {"pair missing", "host", "host", "CP1", std::nullopt},
      {"transport missing", "host", "host", "T01", std::nullopt},
  };
  for (const auto& c : cases) {
    auto report = base_report(c.local, c.remote);
    if (c.drop) {
      json kept = json::array();
      for (const auto& object : report) {
        // Dropping by id leaves the references to that object in place, so the reader meets a
        // dangling id rather than a missing member.
        if (object["id"] != *c.drop) kept.push_back(object);
      }
      report = kept;
    }
    const auto reading = discover_route(report);
    // Asserting that both sides agree on having a value makes the dereference of the expected
    // route below valid.
    ASSERT_EQ(reading.has_value(), c.expected.has_value()) << c.name;
    if (!reading) continue;
    EXPECT_EQ(reading->route, *c.expected) << c.name;
    EXPECT_EQ(reading->transport_id, "T01") << c.name;
    EXPECT_EQ(reading->pair["id"], "CP1") << c.name;
  }
}

// The limit applies to the report as a whole: 2048 objects are read, and one more makes the
// reading empty instead of cutting the report short.
TEST(StatsRoute, AtMost2048ObjectsAreRead) {
  for (const std::size_t size : {2048u, 2049u}) {
    // Starts with eight objects, so the filler is what reaches the limit. The route's objects stay
    // at the front, which shows that an oversized report is refused even when they would be found
    // early.
    auto report = base_report();
    while (report.size() < size) report.push_back({{"type", "track"}, {"id", "X" + std::to_string(report.size())}});
    EXPECT_EQ(discover_route(report).has_value(), size == 2048) << size;
  }
  // The top level has to be an array. In the next check a single non-object member voids an
  // otherwise complete report.
  EXPECT_FALSE(discover_route(json::object()).has_value());
  EXPECT_FALSE(discover_route(with(base_report(), {json(5)})).has_value()) << "a member that is no object";
}

TEST(StatsEvent, PairCountersOrZero) {
  const auto reading = discover_route(base_report());
  ASSERT_TRUE(reading);
  // The report gives the round trip in seconds and the event gives milliseconds: 0.0125 becomes
  // 12.5.
  EXPECT_EQ(stats_event(*reading), json({{"event", "stats"},
                                         {"route", "direct"},
                                         {"rtt_ms", 12.5},
                                         {"bytes_sent", 5000},
                                         {"bytes_received", 7000}}));
  auto bare = *reading;
  // Covers three ways to be unusable: the round trip is absent, the sent count is negative and the
  // received count is text. Each becomes zero, so the event keeps its full set of members.
  bare.pair = {{"id", "CP1"}, {"bytesSent", -3}, {"bytesReceived", "7"}};
  const auto event = stats_event(bare);
  EXPECT_EQ(event["rtt_ms"], 0.0);
  // The JSON library treats 0 and 0.0 as equal, so the comparison above cannot tell an integer
  // from a float. This check pins the type that gets serialized.
  EXPECT_TRUE(event["rtt_ms"].is_number_float());
  EXPECT_EQ(event["bytes_sent"], 0);
  EXPECT_EQ(event["bytes_received"], 0);
}

// With two matching streams, the later packet time wins, whichever stream comes first in the
// report. A tie leaves nothing selected, and so does a missing, negative or textual time on one of
// them: the stream with the good time does not win by default.
TEST(StatsSelection, ReceivingPicksTheLatestUnambiguousStream) {
  struct Case {
    const char* name;
    json first_time;  // null: member absent
    json second_time;
    std::optional<std::uint32_t> expected_ssrc;
  } cases[] = {
      {"greater second", 10.5, 20.25, 2},
      {"greater first", 30, 20, 1},
      {"equal", 20, 20, std::nullopt},
      {"missing", nullptr, 20, std::nullopt},
      {"negative", 10, -1, std::nullopt},
      {"not a number", "30", 20, std::nullopt},
  };
  for (const auto& c : cases) {
    auto first = inbound(1);
    auto second = inbound(2);
    // A null in the table means the member is left out entirely, not stored as JSON null.
    if (!c.first_time.is_null()) first["lastPacketReceivedTimestamp"] = c.first_time;
    if (!c.second_time.is_null()) second["lastPacketReceivedTimestamp"] = c.second_time;
    const auto report = with(base_report(), {first, second});
    const auto selected = select_stream(report, "T01", "0", "video/H264", Direction::receiving);
    if (c.expected_ssrc) {
      EXPECT_EQ(selected["ssrc"], *c.expected_ssrc) << c.name;
      EXPECT_EQ(selected["codec"], "H264") << c.name;
    } else {
      // An empty object is the "nothing selected" result, so callers can tell it apart by the
      // absence of ssrc.
      EXPECT_EQ(selected, json::object()) << c.name;
    }
  }
  // A single stream needs no timestamp.
  EXPECT_EQ(select_stream(with(base_report(), {inbound(7)}), "T01", "0", "video/H264", Direction::receiving),
            json({{"ssrc", 7}, {"codec", "H264"}}));
}

// Sending has no timestamp tie-break: two eligible streams give no selection. Eligibility is
// settled first, so an inactive stream beside an active one does not make the choice ambiguous.
// The codec is found through codecId, and its mime type has to match including case.
TEST(StatsSelection, SendingNeedsExactlyOneActiveStreamOfTheExactCodec) {
  auto inactive = outbound(2);
  inactive["active"] = false;
  auto active = outbound(3);
  active["active"] = true;
  auto text_active = outbound(4);
  // Text is not a boolean. The row pairs this stream with a plain one, and the plain one is
  // selected, so the bad value excludes its own stream without spoiling the rest.
  text_active["active"] = "true";
  auto big_ssrc = outbound(5);
  // This is 2 to the power 32, one more than a 32-bit ssrc can hold.
  big_ssrc["ssrc"] = 4294967296ull;
  auto float_ssrc = outbound(6);
  // A whole number, but stored as a JSON float. An ssrc has to be an integer in type as well,
  // unlike the counters below, where 10.0 is accepted.
  float_ssrc["ssrc"] = 6.0;
  auto other_transport = outbound(8);
  other_transport["transportId"] = "T02";
  struct Case {
    const char* name;
    json streams;
    std::string mime;
    std::optional<std::uint32_t> expected_ssrc;
  } cases[] = {
      {"one", json::array({outbound(1)}), "video/H264", 1},
      {"two", json::array({outbound(1), outbound(9)}), "video/H264", std::nullopt},
      {"inactive excluded", json::array({inactive, active}), "video/H264", 3},
      {"only inactive", json::array({inactive}), "video/H264", std::nullopt},
      {"active as text excluded", json::array({text_active, outbound(1)}), "video/H264", 1},
      {"mime differs in case", json::array({outbound(1, "0", "Clower")}), "video/H264", std::nullopt},
      {"other codec", json::array({outbound(1, "0", "C98")}), "video/H264", std::nullopt},
      {"HEVC", json::array({outbound(1, "0", "C98"), outbound(2)}), "video/H265", 1},
      {"codec object missing", json::array({outbound(1, "0", "C55")}), "video/H264", std::nullopt},
      {"other media id", json::array({outbound(1, "1")}), "video/H264", std::nullopt},
      {"other transport", json::array({other_transport}), "video/H264", std::nullopt},
      {"ssrc out of range", json::array({big_ssrc}), "video/H264", std::nullopt},
      {"ssrc not an integer", json::array({float_ssrc}), "video/H264", std::nullopt},
      {"none", json::array(), "video/H264", std::nullopt},
  };
  for (const auto& c : cases) {
    auto report = base_report();
    // Appends the case's streams one by one, so the empty array leaves the baseline with no stream
    // to select.
    for (const auto& stream : c.streams) report.push_back(stream);
    const auto selected = select_stream(report, "T01", "0", c.mime, Direction::sending);
    if (c.expected_ssrc) {
      EXPECT_EQ(selected["ssrc"], *c.expected_ssrc) << c.name;
      // Skips the six characters of "video/", so "video/H265" is expected as "H265".
      EXPECT_EQ(selected["codec"], c.mime.substr(6)) << c.name;
    } else {
      EXPECT_EQ(selected, json::object()) << c.name;
    }
  }
}

// Each member is given a value; `copied` says whether it appears unchanged.
struct MemberCase {
  const char* member;
  // The JSON type is part of the case: 10, 10.0 and "12" are distinct inputs even where the
  // numbers look alike.
  json value;
  bool copied;
};

// An out-of-bounds member is left out while the stream stays selected. Counters have to be whole
// numbers, though 10.0 passes; times such as jitter may be fractions but not negative. packetsLost
// is signed, so -5 passes and -2147483649, one below the 32-bit minimum, does not. bytesReceived
// stops at 9007199254740991, the end of the range in which a double holds integers exactly.
// framesEncoded is valid in itself but belongs to the other direction.
TEST(StatsMembers, ReceivingMembersWithinTheirBounds) {
  const MemberCase cases[] = {
      {"packetsLost", -5, true},
      {"packetsLost", -2147483649.0, false},
      {"packetsLost", 2147483647, true},
      {"frameWidth", 0, false},
      {"frameWidth", 1920, true},
      {"frameHeight", 16385, false},
      {"framesDecoded", 10.5, false},
      {"framesDecoded", 10.0, true},
      {"framesDecoded", 10, true},
      {"bytesReceived", 9007199254740991ull, true},
      {"bytesReceived", 9007199254740992ull, false},
      {"bytesReceived", -1, false},
      {"packetsReceived", "12", false},
      {"framesDropped", true, false},
      {"jitter", 0.004, true},
      {"totalDecodeTime", -0.5, false},
      {"jitterBufferDelay", 1.25, true},
      {"jitterBufferEmittedCount", 3, true},
      {"framesRendered", 4, true},
      {"framesReceived", 5, true},
      {"clockRate", 90000, true},
      {"clockRate", 384001, false},
      {"channels", 2, true},
      {"channels", 9, false},
      {"nackCount", 12, true},
      {"nackCount", 4294967296ull, false},
      {"pliCount", 1, true},
      {"pliCount", -1, false},
      {"firCount", 0, true},
      {"freezeCount", 2, true},
      {"freezeCount", 2.5, false},
      {"totalFreezesDuration", 0.25, true},
      {"totalFreezesDuration", -0.25, false},
      {"framesEncoded", 3, false},  // a sending member
  };
  for (const auto& c : cases) {
    auto stream = inbound(1);
    stream[c.member] = c.value;
    const auto selected =
        select_stream(with(base_report(), {stream}), "T01", "0", "video/H264", Direction::receiving);
    // A bad member must not cost the stream its selection. Without this check, a refused value and
    // an unselected stream would look the same to the next expectation.
    ASSERT_EQ(selected["ssrc"], 1) << c.member;
    EXPECT_EQ(selected.contains(c.member), c.copied) << c.member << " " << c.value;
    if (c.copied) EXPECT_EQ(selected[c.member], c.value) << c.member;
    // Two members, ssrc and codec, are there in either case, so a copied value makes three. The
    // exact size also catches a member that slips through under another name.
    EXPECT_EQ(selected.size(), c.copied ? 3u : 2u) << selected.dump();
  }
}

// The same scheme for the sending side. Counters such as orvFramesInput and pliCount accept
// 4294967295, the 32-bit maximum, and orvFramesInput is refused one above it. targetBitrate may be
// a fraction, while frame and packet counts may not. The last two rows hold values that pass when
// receiving and are left out here because of the direction.
TEST(StatsMembers, SendingMembersWithinTheirBounds) {
  const MemberCase cases[] = {
      {"framesEncoded", 30, true},
      {"framesEncoded", 30.5, false},
      {"keyFramesEncoded", 1, true},
      {"framesSent", 29, true},
      {"bytesSent", 123456, true},
      {"packetsSent", 100, true},
      {"retransmittedPacketsSent", 0, true},
      {"retransmittedBytesSent", -1, false},
      {"qualityLimitationResolutionChanges", 2, true},
      {"totalEncodeTime", 0.75, true},
      {"targetBitrate", 2500000.5, true},
      {"totalPacketSendDelay", -0.1, false},
      {"orvFramesInput", 4294967295ull, true},
      {"orvFramesInput", 4294967296ull, false},
      {"orvFramesDroppedByCapturer", 1, true},
      {"orvFramesDroppedByBadTimestamp", 2, true},
      {"orvFramesDroppedByEncoderQueue", 3, true},
      {"orvFramesDroppedByRateLimiter", 4, true},
      {"orvFramesDroppedByCongestionWindow", 5, true},
      {"orvFramesDroppedByEncoder", 6.5, false},
      {"frameWidth", 0, false},
      {"frameHeight", 1080, true},
      {"nackCount", 7, true},
      {"nackCount", 7.5, false},
      {"pliCount", 4294967295ull, true},
      {"firCount", "1", false},
      {"freezeCount", 1, false},  // a receiving member
      {"packetsLost", -5, false},  // a receiving member
  };
  for (const auto& c : cases) {
    auto stream = outbound(1);
    stream[c.member] = c.value;
    const auto selected = select_stream(with(base_report(), {stream}), "T01", "0", "video/H264", Direction::sending);
    ASSERT_EQ(selected["ssrc"], 1) << c.member;
    EXPECT_EQ(selected.contains(c.member), c.copied) << c.member << " " << c.value;
    if (c.copied) EXPECT_EQ(selected[c.member], c.value) << c.member;
    EXPECT_EQ(selected.size(), c.copied ? 3u : 2u) << selected.dump();
  }
}

// The reason is copied only if it is a known word. Durations are filtered entry by entry: of five
// entries, "none" at 1.5 and "other" at 0 remain, while a negative number, a text and an unknown
// key go. When no entry remains the whole member is absent, not an empty object.
TEST(StatsMembers, QualityLimitation) {
  struct Case {
    const char* name;
    json reason;     // null: absent
    json durations;  // null: absent
    json expected;   // the two members as copied
  } cases[] = {
      {"cpu", "cpu", nullptr, {{"qualityLimitationReason", "cpu"}}},
      {"bandwidth", "bandwidth", nullptr, {{"qualityLimitationReason", "bandwidth"}}},
      {"unknown reason", "memory", nullptr, json::object()},
      {"reason not text", 1, nullptr, json::object()},
      {"durations filtered",
       "none",
       {{"none", 1.5}, {"cpu", -1}, {"bandwidth", "2"}, {"other", 0}, {"memory", 3}},
       {{"qualityLimitationReason", "none"}, {"qualityLimitationDurations", {{"none", 1.5}, {"other", 0}}}}},
      {"no duration qualifies", nullptr, {{"cpu", -1}, {"memory", 3}}, json::object()},
      {"durations not an object", nullptr, json::array({1, 2}), json::object()},
  };
  for (const auto& c : cases) {
    auto stream = outbound(1);
    if (!c.reason.is_null()) stream["qualityLimitationReason"] = c.reason;
    if (!c.durations.is_null()) stream["qualityLimitationDurations"] = c.durations;
    auto selected = select_stream(with(base_report(), {stream}), "T01", "0", "video/H264", Direction::sending);
    ASSERT_EQ(selected["ssrc"], 1) << c.name;
    // ssrc and codec were settled by the selection, so removing them lets the remainder be
    // compared with the expected members alone, and an unexpected extra member would fail the
    // comparison.
    selected.erase("ssrc");
    selected.erase("codec");
    EXPECT_EQ(selected, c.expected) << c.name;
  }
}

// The two builders treat failed preconditions differently. The receiver object still carries
// sampled_us and epoch when either is zero, but nothing else; the sender object comes back empty.
TEST(StatsObjects, ReceiverAndSender) {
  auto video_a = inbound(1);
  video_a["lastPacketReceivedTimestamp"] = 5;
  auto video_b = inbound(2);
  // The same time as the first stream, which makes the video choice ambiguous on purpose.
  video_b["lastPacketReceivedTimestamp"] = 5;
  auto audio = inbound(3, "1", "C111");
  audio["channels"] = 2;
  const auto reading = discover_route(base_report());
  ASSERT_TRUE(reading);
  // A reference into the reading, which lives until the end of the test.
  const auto& pair = reading->pair;

  // Equal timestamps: no "video" member; the audio stream is still read.
  const auto ambiguous = with(base_report(), {video_a, video_b, audio});
  // Media id "0" is video and "1" is audio. A failed video selection does not affect the audio
  // part or the round trip.
  EXPECT_EQ(receiver_object(ambiguous, "T01", "0", "1", "h264", 1000, 1, pair),
            json({{"sampled_us", 1000},
                  {"epoch", 1},
                  {"rtt_ms", 12.5},
                  {"audio", {{"ssrc", 3}, {"codec", "opus"}, {"channels", 2}}}}));
  const auto clear = with(base_report(), {video_a, audio});
  // With an empty audio id the audio part is left out, although the report does contain an audio
  // stream. Video works again because a single stream needs no tie-break.
  const auto receiver = receiver_object(clear, "T01", "0", "", "h264", 1000, 2, pair);
  // The packet time helps to choose a stream but is not copied into the result.
  EXPECT_EQ(receiver["video"], json({{"ssrc", 1}, {"codec", "H264"}}));
  EXPECT_FALSE(receiver.contains("audio")) << "no audio media id";
  // The gates: no epoch, no timestamp.
  EXPECT_EQ(receiver_object(clear, "T01", "0", "1", "h264", 1000, 0, pair), json({{"sampled_us", 1000}, {"epoch", 0}}));
  // A zero sample time blocks the streams and the round trip just as a zero epoch does, even
  // though the report is good.
  EXPECT_EQ(receiver_object(clear, "T01", "0", "1", "h264", 0, 1, pair), json({{"sampled_us", 0}, {"epoch", 1}}));
  // An implausible round trip is left out.
  auto slow = pair;
  // In seconds, like the 0.0125 that was accepted above as 12.5 ms.
  slow["currentRoundTripTime"] = 61;
  EXPECT_FALSE(receiver_object(clear, "T01", "0", "1", "h264", 1000, 1, slow).contains("rtt_ms"));

  auto sent = outbound(4, "0", "C98");
  sent["framesEncoded"] = 9;
  const auto sending = with(base_report(), {sent});
  // "hevc" is translated to video/H265, which C98 carries. There is no rtt_ms, since the sender
  // builder is given no candidate pair.
  EXPECT_EQ(sender_object(sending, "T01", "0", "hevc", 2000, 1),
            json({{"sampled_us", 2000},
                  {"epoch", 1},
                  {"video", {{"ssrc", 4}, {"codec", "H265"}, {"framesEncoded", 9}}}}));
  // A known codec that no stream uses only costs the video member; the stamps remain. An unknown
  // codec name, as in the next check, empties the whole object.
  EXPECT_EQ(sender_object(sending, "T01", "0", "h264", 2000, 1), json({{"sampled_us", 2000}, {"epoch", 1}}));
  EXPECT_EQ(sender_object(sending, "T01", "0", "vp8", 2000, 1), json::object());
  EXPECT_EQ(sender_object(sending, "T01", "0", "hevc", 2000, 0), json::object());
  // A negative sample time is refused like a zero epoch.
  EXPECT_EQ(sender_object(sending, "T01", "0", "hevc", -1, 1), json::object());
}

// Of the three codecs a Media record can hold (any other is refused when it is read).
TEST(StatsObjects, MimeOfTheCodec) {
  // These strings are compared exactly with the report's mime types, so their upper-case part
  // matters: "video/h264" would select nothing from a report that says "video/H264".
  EXPECT_EQ(video_mime("h264"), "video/H264");
  EXPECT_EQ(video_mime("hevc"), "video/H265");
  EXPECT_EQ(video_mime("av1"), "video/AV1");
}

}  // namespace
}  // namespace orv::internet::webrtc::stats
