// liborv-gst through its C interface: refusals with a reason, live rate
// changes, key frames on request and the decoder's restart after a damaged
// unit, each with the real GStreamer elements of this machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <thread>
#include <ostream>
#include <string>
#include <vector>

#include "library_session.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t width = 320;
constexpr std::uint32_t height = 180;

std::size_t bytes_of(const std::vector<CollectedUnit>& units, std::size_t from, std::size_t to) {
  std::size_t total = 0;
  for (std::size_t n = from; n < to; ++n) total += units[n].bytes.size();
  return total;
}

// ---------------------------------------------------------------------------
// Refusals

struct Refusal {
  const char* what;
  bool encoder;
  const char* element;
  const char* report;
  const char* codec;     // for start; null when the create call refuses
  const char* message;   // part of the reason
};

void PrintTo(const Refusal& row, std::ostream* out) { *out << row.what; }

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, AreRefusedWithTheirReason) {
  const Refusal& row = GetParam();
  std::string reason;
  if (row.encoder) {
    LibraryEncoder encoder(row.element, row.report);
    if (!row.codec) {
      EXPECT_EQ(encoder.get(), nullptr);
      reason = encoder.create_error();
    } else {
      ASSERT_NE(encoder.get(), nullptr) << encoder.create_error();
      EXPECT_EQ(encoder.start(media_json(row.codec, width, height)), 0);
      EXPECT_EQ(encoder.encode(width, height, 1, true, 1000), -1) << "not started";
      reason = encoder.error();
    }
    EXPECT_EQ(encoder.held(), 0);
  } else {
    LibraryDecoder decoder(row.element, row.report);
    if (!row.codec) {
      EXPECT_EQ(decoder.get(), nullptr);
      reason = decoder.create_error();
    } else {
      ASSERT_NE(decoder.get(), nullptr) << decoder.create_error();
      EXPECT_EQ(decoder.start(media_json(row.codec, width, height)), 0);
      reason = decoder.error();
    }
  }
  EXPECT_NE(reason.find(row.message), std::string::npos) << row.what << ": \"" << reason << "\"";
}

constexpr const char* empty_report = R"({"videoCodecMatrix":[],"probeComplete":true})";
constexpr const char* unsupported_report =
    R"({"videoCodecMatrix":[{"backend":"x264enc","codec":"h264","operation":"encode","support":"Unsupported",)"
    R"("hardware":false,"width":320,"height":180}]})";

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    testing::Values(Refusal{"missing encoder", true, "nosuchh264enc", "", nullptr, "nosuchh264enc is not installed"},
                    Refusal{"missing decoder", false, "nosuchh264dec", "", nullptr, "nosuchh264dec is not installed"},
                    Refusal{"decoder named as encoder", true, "avdec_h264", "", nullptr, "is not a video encoder"},
                    Refusal{"not a codec", false, "videoconvert", "", nullptr, "is not a video decoder"},
                    Refusal{"auto without report", true, "auto", "", nullptr, "needs the codec probe's report"},
                    Refusal{"report not a report", false, "auto", "[1,2]", nullptr, "is not a report"},
                    Refusal{"other codecs encoder", true, "x265enc", "", "h264", "x265enc does not encode h264"},
                    Refusal{"other codecs decoder", false, "avdec_h264", "", "av1", "avdec_h264 does not decode av1"},
                    Refusal{"nothing supported", true, "auto", unsupported_report, "h264",
                            "marks no encode element Supported for h264 at 320x180"},
                    Refusal{"empty report", false, "auto", empty_report, "hevc",
                            "marks no decode element Supported for hevc at 320x180"}),
    [](const auto& info) {
      std::string name = info.param.what;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// ---------------------------------------------------------------------------
// The software encoders of every codec

enum class RateChange { live, element_restart };

struct Element {
  const char* codec;
  const char* encoder;
  const char* decoder;
  RateChange rate_change;
  std::uint32_t rate_width;  // of the pictures whose rate is measured (they need far more than 0.1 Mbit/s)
  bool decoder_fails_on_damage;
};

void PrintTo(const Element& row, std::ostream* out) { *out << row.encoder << " and " << row.decoder; }

class Encoders : public testing::TestWithParam<Element> {};
using RateEncoders = Encoders;

// 90 pictures at 3 Mbit/s (the pictures need less), then 0.1 Mbit/s from
// picture 90 on: the second stretch's units are far smaller, and the element
// ran on without a restart (x265enc starts its encoder again itself, with a
// key frame).
TEST_P(RateEncoders, RateChangeAppliesToTheRunningElement) {
  const Element& row = GetParam();
  const std::uint32_t w = row.rate_width, h = row.rate_width * 9 / 16;
  constexpr int stretch = 90;
  LibraryEncoder encoder(row.encoder);
  ASSERT_NE(encoder.get(), nullptr) << encoder.create_error();
  ASSERT_EQ(encoder.start(media_json(row.codec, w, h, 30, 3)), 1) << encoder.error();
  for (int n = 0; n < 2 * stretch; ++n) {
    if (n == stretch) {
      ASSERT_EQ(encoder.rates(100'000, 30.0), 1);
    }
    ASSERT_EQ(encoder.encode(w, h, n, n == 0, 1'000'000 + n * 33'333), 1) << "picture " << n;
    ASSERT_TRUE(encoder.wait_units(n + 1)) << "no unit for picture " << n << ": " << encoder.error();
  }
  const auto units = encoder.units();
  ASSERT_EQ(units.size(), 2u * stretch);
  // The first half of each stretch lets the rate control settle; the second
  // half (45 pictures, 1.5 s) is measured.
  const double before = bytes_of(units, stretch / 2, stretch) * 8.0 / 1.5;  // bit/s
  const double after = bytes_of(units, stretch + stretch / 2, 2 * stretch) * 8.0 / 1.5;
  RecordProperty("bitrate_before", std::to_string(before));
  RecordProperty("bitrate_after", std::to_string(after));
  std::printf("%s: %.0f bit/s before, %.0f bit/s after\n", row.encoder, before, after);
  EXPECT_LT(after * 2, before) << "before " << before << " bit/s, after " << after << " bit/s";
  EXPECT_LT(after, 200'000) << "the target is 100 kbit/s";
  for (std::size_t n = 1; n < units.size(); ++n) {
    if (n != stretch || row.rate_change == RateChange::live) {
      EXPECT_FALSE(units[n].keyframe) << "unit " << n;
    }
  }
  EXPECT_EQ(encoder.counters().restarts, 0u);
  EXPECT_EQ(encoder.counters().bitrate_bps, 100'000u);
}

// A frame-rate target of 15 at a 30 fps session: of 60 pictures captured
// 33 ms apart, every second one is taken (the others are answered 0, a drop),
// and the element gets the per-picture budget of 15 fps.
TEST(FrameRate, TargetBelowTheSessionsRateTakesEverySecondPicture) {
  LibraryEncoder encoder("x264enc");
  ASSERT_NE(encoder.get(), nullptr) << encoder.create_error();
  ASSERT_EQ(encoder.start(media_json("h264", width, height, 30, 3)), 1) << encoder.error();
  ASSERT_EQ(encoder.rates(500'000, 15.0), 1);
  std::size_t taken = 0;
  for (int n = 0; n < 60; ++n) {
    const int result = encoder.encode(width, height, n, n == 0, 1'000'000 + n * 33'333);
    EXPECT_EQ(result, n % 2 == 0 ? 1 : 0) << "picture " << n;
    // Each taken picture is encoded before the next comes, as in real time.
    if (result == 1) {
      ASSERT_TRUE(encoder.wait_units(++taken)) << encoder.error();
    }
  }
  EXPECT_EQ(taken, 30u);
  EXPECT_EQ(encoder.counters().dropped, 30u);
  // 500 kbit/s at 15 fps is the budget of 1 Mbit/s at the caps' 30 fps.
  EXPECT_EQ(encoder.counters().bitrate_bps, 1'000'000u);
  EXPECT_EQ(encoder.counters().fps, 15.0);
}

// Key frames asked for at pictures 10 and 17 arrive within two pictures of
// each request, and nowhere else.
TEST_P(Encoders, KeyFrameRequestAnsweredWithinTwoPictures) {
  const Element& row = GetParam();
  LibraryEncoder encoder(row.encoder);
  ASSERT_NE(encoder.get(), nullptr) << encoder.create_error();
  ASSERT_EQ(encoder.start(media_json(row.codec, width, height)), 1) << encoder.error();
  const std::vector<int> requests{0, 10, 17};
  for (int n = 0; n < 25; ++n) {
    const bool request = std::find(requests.begin(), requests.end(), n) != requests.end();
    ASSERT_EQ(encoder.encode(width, height, n, request, 1'000'000 + n * 33'333), 1) << "picture " << n;
    ASSERT_TRUE(encoder.wait_units(n + 1)) << "no unit for picture " << n << ": " << encoder.error();
  }
  const auto units = encoder.units();
  for (const int request : requests) {
    const bool answered = units[request].keyframe || units[request + 1].keyframe;
    EXPECT_TRUE(answered) << "request at picture " << request;
  }
  int keys = 0;
  for (const auto& unit : units) keys += unit.keyframe ? 1 : 0;
  EXPECT_EQ(keys, static_cast<int>(requests.size()));
  encoder.stop();
  EXPECT_EQ(encoder.held(), 0) << "every hold let go after stop";
}

// A unit whose second half is overwritten with noise, in the middle of a
// stream: the decoder shows every picture from the next key frame on, with
// its number intact. av1dec fails on such a unit (its pipeline is replaced at
// the key frame); the libav decoders conceal the damage.
TEST_P(Encoders, DecoderStartsAgainAtTheNextKeyFrameAfterADamagedUnit) {
  const Element& row = GetParam();
  constexpr int count = 30;
  constexpr int damaged = 8;
  constexpr int key = 15;
  LibraryEncoder encoder(row.encoder);
  ASSERT_NE(encoder.get(), nullptr) << encoder.create_error();
  ASSERT_EQ(encoder.start(media_json(row.codec, width, height)), 1) << encoder.error();
  for (int n = 0; n < count; ++n) {
    ASSERT_EQ(encoder.encode(width, height, n, n == 0 || n == key, 1'000'000 + n * 33'333), 1);
    ASSERT_TRUE(encoder.wait_units(n + 1)) << encoder.error();
  }
  auto units = encoder.units();
  ASSERT_TRUE(units[key].keyframe);
  std::uint32_t noise = 0x12345678;
  for (std::size_t i = units[damaged].bytes.size() / 2; i < units[damaged].bytes.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    units[damaged].bytes[i] = static_cast<std::uint8_t>(noise >> 24);
  }

  LibraryDecoder decoder(row.decoder);
  ASSERT_NE(decoder.get(), nullptr) << decoder.create_error();
  ASSERT_EQ(decoder.start(media_json(row.codec, width, height)), 1) << decoder.error();
  for (int n = 0; n < count; ++n) {
    const int result = decoder.decode(units[n]);
    if (n < damaged || n >= key) {
      EXPECT_EQ(result, 1) << "unit " << n << ": " << decoder.error();
    }
    if (n < damaged) {
      ASSERT_TRUE(decoder.wait_picture(n)) << "picture " << n << ": " << decoder.error();
    }
    if (n == damaged) std::this_thread::sleep_for(200ms);  // lets an error reach the bus before the next unit
  }
  ASSERT_TRUE(decoder.wait_picture(count - 1)) << decoder.error();
  decoder.stop();
  std::vector<std::uint32_t> shown;
  for (const auto& [rtp, number] : decoder.pictures()) {
    if (rtp >= key) {
      EXPECT_EQ(number, std::optional<std::uint32_t>(rtp)) << "picture " << rtp;
      shown.push_back(rtp);
    }
  }
  std::vector<std::uint32_t> expected(count - key);
  std::iota(expected.begin(), expected.end(), key);
  EXPECT_EQ(shown, expected);
  if (row.decoder_fails_on_damage) {
    // The element failed on the damaged unit and was started again once,
    // at the key frame.
    EXPECT_GE(decoder.counters().errors, 1u);
    EXPECT_EQ(decoder.counters().restarts, 1u) << decoder.error();
  }
  decoder.release_all();
  EXPECT_EQ(decoder.retained(), 0);
}

INSTANTIATE_TEST_SUITE_P(Software, Encoders,
                         testing::Values(Element{"h264", "x264enc", "avdec_h264", RateChange::live, 640, false},
                                         Element{"hevc", "x265enc", "software", RateChange::element_restart, 640, false},
                                         Element{"av1", "av1enc", "av1dec", RateChange::live, 640, true}),
                         [](const auto& info) { return std::string(info.param.encoder); });
INSTANTIATE_TEST_SUITE_P(Software, RateEncoders,
                         testing::Values(Element{"h264", "x264enc", "avdec_h264", RateChange::live, 640, false},
                                         Element{"hevc", "x265enc", "software", RateChange::element_restart, 640, false},
                                         Element{"av1", "av1enc", "av1dec", RateChange::live, 640, true}),
                         [](const auto& info) { return std::string(info.param.encoder); });

// The media record as the library reads it for any host: the members the
// codecs use, the defaults of those a record may leave out, and records no
// codec can run refused.
TEST(MediaRecord, IsReadAsTheCodecsReadIt) {
  struct Row {
    const char* text;
    int result;
    const char* codec;
    const char* profile;
    std::uint32_t width, height, fps, mbps;
  };
  const std::vector<Row> rows = {
      {R"({"codec":"hevc","codec_profile":"main","width":1920,"height":1080,"fps":60,"bitrate_mbps":20})", 1, "hevc",
       "main", 1920, 1080, 60, 20},
      {R"({"codec":"h264","width":640,"height":360})", 1, "h264", "constrained-baseline", 640, 360, 30, 3},
      {R"({"codec":"av1","width":160,"height":144,"fps":24})", 1, "av1", "main", 160, 144, 24, 3},
      {R"({"codec":"vp8","width":640,"height":360})", 0, "", "", 0, 0, 0, 0},
      {R"({"codec":"h264","width":641,"height":360})", 0, "", "", 0, 0, 0, 0},
      {R"({"codec":"h264","width":640})", 0, "", "", 0, 0, 0, 0},
      {R"({"codec":"h264","width":640,"height":360,"fps":0})", 0, "", "", 0, 0, 0, 0},
      {R"({"codec":"h264","codec_profile":"a-profile-name-longer-than-the-record-holds","width":640,"height":360})",
       0, "", "", 0, 0, 0, 0},
      {R"([1,2])", 0, "", "", 0, 0, 0, 0},
      {R"({"codec":)", 0, "", "", 0, 0, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    orv_gst_media media{};
    ASSERT_EQ(orv_gst_media_read(row.text, std::string(row.text).size(), &media), row.result);
    if (row.result != 1) continue;
    EXPECT_STREQ(media.codec, row.codec);
    EXPECT_STREQ(media.codec_profile, row.profile);
    EXPECT_EQ(media.width, row.width);
    EXPECT_EQ(media.height, row.height);
    EXPECT_EQ(media.fps, row.fps);
    EXPECT_EQ(media.bitrate_mbps, row.mbps);
  }
  orv_gst_media untouched{};
  EXPECT_EQ(orv_gst_media_read(nullptr, 4, &untouched), 0);
}

}  // namespace
}  // namespace orv::test
