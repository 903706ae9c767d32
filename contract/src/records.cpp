/*
 * Builds the identity and media records from JSON and derives the two forms in which media
 * settings are passed on. Each parse first proves the exact member set, then checks the values and
 * throws at the first one refused. For media, single ranges come first, then the combination of
 * codec, mode, rate and size is looked up in a table. Members with one permitted value are mostly
 * checked without being stored.
 */
#include "orv/internet/records.h"

#include <algorithm>
#include <array>

#include "orv/internet/error.h"
#include "orv/internet/formats.h"
#include "orv/internet/readers.h"
#include "orv/internet/role.h"

namespace orv::internet::webrtc {

Identity Identity::parse(const nlohmann::json& json) {
  static constexpr std::array<const char*, 5> names = {"version", "stack", "transport_epoch", "host_dtls_sha256",
                                                       "player_dtls_sha256"};
  fields(json, names);
  // Equal bounds turn the range check into a test for one value; the result is not needed.
  number(json, "version", contract_revision, contract_revision);
  if (json.at("stack").get<std::string>() != "libwebrtc") contract_error("RTC_STACK");
  Identity identity;
  identity.transport_epoch = number(json, "transport_epoch", 1, 2147483647);
  identity.host_dtls_sha256 = json.at("host_dtls_sha256").get<std::string>();
  identity.player_dtls_sha256 = json.at("player_dtls_sha256").get<std::string>();
  identity.stack = json.at("stack").get<std::string>();
  if (!hex64(identity.host_dtls_sha256) || !hex64(identity.player_dtls_sha256)) contract_error("RTC_IDENTITY");
  return identity;
}

namespace {

bool profile_admitted(const std::string& codec, const std::string& profile) {
  if (codec == "h264") {
    return profile == "constrained-baseline" || profile == "baseline" || profile == "main" || profile == "high";
  }
  if (codec == "hevc" || codec == "av1") return profile == "main";
  return false;
}

// One row of the admission table.
struct Admission {
  const char* codec;
  int min_fps;
  int max_fps;
  bool normal;
  bool uncapped;
  int long_side;
  int short_side;
};

// AV1 has two rows because its modes part at 120 fps: up to there both are admitted, from 121 only
// uncapped.
constexpr std::array<Admission, 4> admissions = {{
    {"h264", 0, 60, true, false, 1920, 1080},
    {"hevc", 0, 120, true, false, 3840, 2160},
    {"av1", 0, 120, true, true, 3840, 2160},
    {"av1", 121, 1000, false, true, 3840, 2160},
}};

bool admitted(const Media& media) {
  // Sorting the sides lets portrait pass like landscape: 1080x1920 is compared as 1920 by 1080 and
  // fits the h264 row.
  const int long_side = std::max(media.width, media.height);
  const int short_side = std::min(media.width, media.height);
  const bool normal = media.fps_mode == "normal";
  return std::any_of(admissions.begin(), admissions.end(), [&](const Admission& row) {
    // Any mode other than normal is taken as uncapped here, so parse checks the mode's name before
    // calling. For av1 at 240 fps, normal fails both av1 rows and uncapped matches the last.
    return media.codec == row.codec && media.fps >= row.min_fps && media.fps <= row.max_fps &&
           (normal ? row.normal : row.uncapped) && long_side <= row.long_side && short_side <= row.short_side;
  });
}

}  // namespace

Media Media::parse(const nlohmann::json& json) {
  static constexpr std::array<const char*, 12> names = {
      "width", "height", "fps", "bitrate_mbps", "codec", "codec_profile", "fps_mode",
      "bit_depth", "chroma", "audio_codec", "audio_channels", "audio_sample_rate"};
  fields(json, names);
  Media media;
  media.width = number(json, "width", 2, 3840);
  media.height = number(json, "height", 2, 2160);
  media.fps = number(json, "fps", 24, 1000);
  media.bitrate_mbps = number(json, "bitrate_mbps", 3, 100);
  media.codec = json.at("codec").get<std::string>();
  media.codec_profile = json.at("codec_profile").get<std::string>();
  media.fps_mode = json.at("fps_mode").get<std::string>();
  if (!profile_admitted(media.codec, media.codec_profile)) contract_error("RTC_MEDIA");
  if (media.fps_mode != "normal" && media.fps_mode != "uncapped") contract_error("RTC_MEDIA");
  if (!admitted(media)) contract_error("RTC_MEDIA");
  if (media.width % 2 != 0 || media.height % 2 != 0) contract_error("RTC_MEDIA");
  // Comparing the JSON values directly makes a non-string here RTC_MEDIA rather than a type error.
  if (json.at("chroma") != "420" || json.at("audio_codec") != "opus") contract_error("RTC_MEDIA");
  number(json, "bit_depth", 8, 8);
  number(json, "audio_channels", 2, 2);
  number(json, "audio_sample_rate", 48000, 48000);
  return media;
}

// The constants are the values parse insists on, so the result for a parsed record passes parse
// again.
nlohmann::json Media::json() const {
  return {{"width", width},
          {"height", height},
          {"fps", fps},
          {"fps_mode", fps_mode},
          {"bitrate_mbps", bitrate_mbps},
          {"codec", codec},
          {"codec_profile", codec_profile},
          {"bit_depth", 8},
          {"chroma", "420"},
          {"audio_codec", "opus"},
          {"audio_channels", 2},
          {"audio_sample_rate", 48000}};
}

MediaPolicy Media::media_policy() const {
  MediaPolicy policy;
  // The fallback values 1 and 2 can only come from a record filled in without parse, which admits
  // just the named codecs and modes.
  policy.codec_kind = codec == "h264" ? 2 : codec == "hevc" ? 3 : codec == "av1" ? 4 : 1;
  policy.fps_mode = fps_mode == "normal" ? 0 : fps_mode == "uncapped" ? 1 : 2;
  policy.width = static_cast<std::uint32_t>(width);
  policy.height = static_cast<std::uint32_t>(height);
  policy.fps = static_cast<std::uint32_t>(fps);
  policy.bit_depth = 8;
  // At parse's upper limit of 100 this is 100,000,000, well within 32 bits.
  policy.bitrate_bps = static_cast<std::uint32_t>(bitrate_mbps) * 1000000u;
  policy.flags = {1, 0, 0, 0};
  return policy;
}

}  // namespace orv::internet::webrtc
