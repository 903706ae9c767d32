/*
 * Checks how the Identity and Media records are parsed from JSON, which values they refuse, and
 * how Media is turned back into JSON and into policy numbers. The refusal tables start from a
 * record that parses, apply a small patch and compare the outcome text, so a row's result comes
 * from its patch alone. The codes tell the kinds of refusal apart: RTC_SCHEMA for the member set,
 * RTC_RANGE for integers, and RTC_STACK, RTC_IDENTITY or RTC_MEDIA for values that do not fit the
 * record.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "orv/internet/records.h"
#include "outcome.h"

using nlohmann::json;
using orv::internet::webrtc::Identity;
using orv::internet::webrtc::Media;
using orv::test::outcome;

namespace {

const std::string host_fp(64, 'a');
// Differs from host_fp, so a parser that swapped the two fingerprints would fail ParsesGoodRecord.
const std::string player_fp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

json identity() {
  return {{"version", 10}, {"stack", "libwebrtc"}, {"transport_epoch", 7},
          {"host_dtls_sha256", host_fp}, {"player_dtls_sha256", player_fp}};
}

// Must stay a record that Media::parse accepts: the rows of AdmissionTable rely on its h264, high,
// 1920x1080 at 60 fps for whatever they do not patch.
json media() {
  return {{"width", 1920}, {"height", 1080}, {"fps", 60}, {"bitrate_mbps", 20}, {"codec", "h264"},
          {"codec_profile", "high"}, {"fps_mode", "normal"}, {"bit_depth", 8}, {"chroma", "420"},
          {"audio_codec", "opus"}, {"audio_channels", 2}, {"audio_sample_rate", 48000}};
}

struct Case {
  const char* name;
  json patch;  // merged into the good record; null members are removed
  const char* expected;
};

// Takes base by value, so the caller's record is untouched. A key not yet in base is added, which
// is how "extra" makes a sixth or 13th member. Since null means removal, a patch cannot set a
// member to null.
json apply(json base, const json& patch) {
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null()) base.erase(key); else base[key] = value;
  }
  return base;
}

}  // namespace

TEST(Identity, ParsesGoodRecord) {
  const Identity id = Identity::parse(identity());
  EXPECT_EQ(id.transport_epoch, 7);
  EXPECT_EQ(id.host_dtls_sha256, host_fp);
  EXPECT_EQ(id.player_dtls_sha256, player_fp);
  EXPECT_EQ(id.stack, "libwebrtc");
}

TEST(Identity, RefusalTable) {
  // A wrong type is reported by the kind of member: a string for version gives RTC_RANGE, while a
  // number for stack or a fingerprint lets the library's 302 through. The epoch rows sit on both
  // sides of the upper bound, 2147483647 and 2147483648. Fingerprints need exactly 64 lowercase
  // hex digits.
  const Case cases[] = {
      {"sixth member", {{"extra", 1}}, "RTC_SCHEMA"},
      {"no version", {{"version", nullptr}}, "RTC_SCHEMA"},
      {"version float", {{"version", 10.0}}, "RTC_RANGE"},
      {"version 9", {{"version", 9}}, "RTC_RANGE"},
      {"version string", {{"version", "10"}}, "RTC_RANGE"},
      {"stack case", {{"stack", "LibWebRTC"}}, "RTC_STACK"},
      {"stack number", {{"stack", 1}}, "json:302"},
      {"epoch 0", {{"transport_epoch", 0}}, "RTC_RANGE"},
      {"epoch 2^31", {{"transport_epoch", 2147483648u}}, "RTC_RANGE"},
      {"epoch max", {{"transport_epoch", 2147483647}}, "ok"},
      {"host fp upper", {{"host_dtls_sha256", std::string(64, 'A')}}, "RTC_IDENTITY"},
      {"player fp 63", {{"player_dtls_sha256", std::string(63, 'a')}}, "RTC_IDENTITY"},
      {"player fp 65", {{"player_dtls_sha256", std::string(65, 'a')}}, "RTC_IDENTITY"},
      {"player fp g", {{"player_dtls_sha256", std::string(63, 'a') + "g"}}, "RTC_IDENTITY"},
      {"host fp number", {{"host_dtls_sha256", 5}}, "json:302"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { Identity::parse(apply(identity(), c.patch)); }), c.expected) << c.name;
  }
  // Values that are not objects are refused as a schema error, not as a library type error.
  EXPECT_EQ(outcome([] { Identity::parse(json::array()); }), "RTC_SCHEMA");
  EXPECT_EQ(outcome([] { Identity::parse(json("text")); }), "RTC_SCHEMA");
}

TEST(Media, ParsesGoodRecord) {
  const Media m = Media::parse(media());
  EXPECT_EQ(m.width, 1920);
  EXPECT_EQ(m.height, 1080);
  EXPECT_EQ(m.fps, 60);
  EXPECT_EQ(m.bitrate_mbps, 20);
  EXPECT_EQ(m.codec, "h264");
  EXPECT_EQ(m.codec_profile, "high");
  EXPECT_EQ(m.fps_mode, "normal");
}

TEST(Media, AdmissionTable) {
  // RTC_RANGE covers bounds that hold for any codec, and RTC_MEDIA covers combinations: width 3842
  // is out of range, but 1922 is in range and merely too wide for h264. The h264 size limit
  // follows orientation, so 1080x1920 passes while 1920x1082 does not. Rows for hevc and av1 also
  // patch codec_profile, because the base "high" would be refused first. For av1 at 240 fps in 4k
  // the mode decides: uncapped passes, normal does not. A numeric chroma gives RTC_MEDIA, unlike a
  // numeric codec, which gives 302.
  const Case cases[] = {
      // schema and ranges
      {"13th member", {{"extra", 1}}, "RTC_SCHEMA"},
      {"no chroma", {{"chroma", nullptr}}, "RTC_SCHEMA"},
      {"width 0", {{"width", 0}}, "RTC_RANGE"},
      {"width 3842", {{"width", 3842}}, "RTC_RANGE"},
      {"height 2162", {{"height", 2162}}, "RTC_RANGE"},
      {"fps 23", {{"fps", 23}}, "RTC_RANGE"},
      {"fps 1001", {{"fps", 1001}}, "RTC_RANGE"},
      {"bitrate 2", {{"bitrate_mbps", 2}}, "RTC_RANGE"},
      {"bitrate 101", {{"bitrate_mbps", 101}}, "RTC_RANGE"},
      {"width float", {{"width", 1920.0}}, "RTC_RANGE"},
      {"width huge unsigned", {{"width", 18446744073709551615u}}, "RTC_RANGE"},
      {"codec number", {{"codec", 1}}, "json:302"},
      // profiles
      {"h264 constrained-baseline", {{"codec_profile", "constrained-baseline"}}, "ok"},
      {"h264 baseline", {{"codec_profile", "baseline"}}, "ok"},
      {"h264 main", {{"codec_profile", "main"}}, "ok"},
      {"h264 main10", {{"codec_profile", "main10"}}, "RTC_MEDIA"},
      {"hevc high", {{"codec", "hevc"}, {"codec_profile", "high"}}, "RTC_MEDIA"},
      {"av1 high", {{"codec", "av1"}, {"codec_profile", "high"}}, "RTC_MEDIA"},
      {"vp9", {{"codec", "vp9"}, {"codec_profile", "main"}}, "RTC_MEDIA"},
      {"fps_mode other", {{"fps_mode", "fast"}}, "RTC_MEDIA"},
      // h264 row
      {"h264 61 fps", {{"fps", 61}}, "RTC_MEDIA"},
      {"h264 uncapped", {{"fps_mode", "uncapped"}}, "RTC_MEDIA"},
      {"h264 portrait", {{"width", 1080}, {"height", 1920}}, "ok"},
      {"h264 portrait uncapped main", {{"width", 1080}, {"height", 1920}, {"codec_profile", "main"}, {"fps_mode", "uncapped"}}, "RTC_MEDIA"},
      {"h264 1922 wide", {{"width", 1922}}, "RTC_MEDIA"},
      {"h264 1921 wide", {{"width", 1921}}, "RTC_MEDIA"},
      {"h264 1082 high", {{"height", 1082}}, "RTC_MEDIA"},
      // hevc row
      {"hevc 4k 120", {{"codec", "hevc"}, {"codec_profile", "main"}, {"width", 3840}, {"height", 2160}, {"fps", 120}}, "ok"},
      {"hevc 121", {{"codec", "hevc"}, {"codec_profile", "main"}, {"fps", 121}}, "RTC_MEDIA"},
      {"hevc 240", {{"codec", "hevc"}, {"codec_profile", "main"}, {"fps", 240}, {"fps_mode", "uncapped"}}, "RTC_MEDIA"},
      {"hevc uncapped", {{"codec", "hevc"}, {"codec_profile", "main"}, {"fps_mode", "uncapped"}}, "RTC_MEDIA"},
      // av1 rows
      {"av1 120 normal", {{"codec", "av1"}, {"codec_profile", "main"}, {"fps", 120}}, "ok"},
      {"av1 120 uncapped", {{"codec", "av1"}, {"codec_profile", "main"}, {"fps", 120}, {"fps_mode", "uncapped"}}, "ok"},
      {"av1 4k 240 uncapped", {{"codec", "av1"}, {"codec_profile", "main"}, {"width", 3840}, {"height", 2160}, {"fps", 240}, {"fps_mode", "uncapped"}}, "ok"},
      {"av1 4k 240 normal", {{"codec", "av1"}, {"codec_profile", "main"}, {"width", 3840}, {"height", 2160}, {"fps", 240}}, "RTC_MEDIA"},
      {"av1 1000 uncapped", {{"codec", "av1"}, {"codec_profile", "main"}, {"fps", 1000}, {"fps_mode", "uncapped"}}, "ok"},
      // parity, chroma, audio
      {"odd width", {{"width", 1919}}, "RTC_MEDIA"},
      {"odd height", {{"height", 1079}}, "RTC_MEDIA"},
      {"chroma 444", {{"chroma", "444"}}, "RTC_MEDIA"},
      {"chroma number", {{"chroma", 420}}, "RTC_MEDIA"},
      {"audio aac", {{"audio_codec", "aac"}}, "RTC_MEDIA"},
      {"bit depth 10", {{"bit_depth", 10}}, "RTC_RANGE"},
      {"bit depth string", {{"bit_depth", "8"}}, "RTC_RANGE"},
      {"mono", {{"audio_channels", 1}}, "RTC_RANGE"},
      {"44100", {{"audio_sample_rate", 44100}}, "RTC_RANGE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { Media::parse(apply(media(), c.patch)); }), c.expected) << c.name;
  }
}

TEST(Media, JsonFormIsTwelveMembersInKeyOrder) {
  const Media m = Media::parse(apply(media(), {{"width", 1280}, {"height", 720}, {"fps", 30}, {"bitrate_mbps", 8},
                                               {"codec_profile", "constrained-baseline"}}));
  // The library's default object type sorts its keys, so the expected text is alphabetical
  // whatever order json() fills them in. Adding or renaming a member changes this text.
  EXPECT_EQ(m.json().dump(),
            R"({"audio_channels":2,"audio_codec":"opus","audio_sample_rate":48000,"bit_depth":8,)"
            R"("bitrate_mbps":8,"chroma":"420","codec":"h264","codec_profile":"constrained-baseline",)"
            R"("fps":30,"fps_mode":"normal","height":720,"width":1280})");
  // Round trip: the written form has to pass the same exact member and type checks as outside
  // input.
  EXPECT_EQ(outcome([&] { Media::parse(m.json()); }), "ok");
}

TEST(Media, PolicyViewTable) {
  struct Row {
    const char* codec;
    const char* fps_mode;
    std::uint32_t codec_kind;
    std::uint32_t fps_mode_kind;
  };
  // Unknown names still get a number: codec "vp9" maps to 1, and the modes "fast" and "" both map
  // to 2. Known codecs take 2 to 4, and the modes normal and uncapped take 0 and 1.
  const Row rows[] = {
      {"h264", "normal", 2, 0}, {"hevc", "uncapped", 3, 1}, {"av1", "fast", 4, 2}, {"vp9", "", 1, 2}};
  for (const auto& row : rows) {
    // Filled by hand instead of parsed, because Media::parse would refuse rows such as vp9 or hevc
    // uncapped before the mapping could be seen.
    Media m;
    m.width = 3840;
    m.height = 2160;
    m.fps = 120;
    m.bitrate_mbps = 100;
    m.codec = row.codec;
    m.codec_profile = "main";
    m.fps_mode = row.fps_mode;
    const auto policy = m.media_policy();
    EXPECT_EQ(policy.codec_kind, row.codec_kind) << row.codec;
    EXPECT_EQ(policy.fps_mode, row.fps_mode_kind) << row.fps_mode;
    EXPECT_EQ(policy.width, 3840u);
    EXPECT_EQ(policy.height, 2160u);
    EXPECT_EQ(policy.fps, 120u);
    EXPECT_EQ(policy.bit_depth, 8u);
    // Megabits become bits by a factor of 1,000,000: 100 gives 100,000,000.
    EXPECT_EQ(policy.bitrate_bps, 100000000u);
    EXPECT_EQ(policy.flags, (std::array<std::uint8_t, 4>{1, 0, 0, 0}));
  }
}
