/*
 * Reads the codec, its profile, the picture size, frame rate and bit rate out of JSON text and
 * yields nothing unless the whole set is usable.
 */
#include "media_profile.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace orv::gst {

std::optional<MediaProfile> MediaProfile::parse(const char* text, unsigned len) {
  if (!text) return std::nullopt;
  // The final false turns exceptions off, so malformed text comes back as a discarded value and is
  // caught on the next line.
  const auto document = nlohmann::json::parse(text, text + len, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  MediaProfile media;
  const auto count = [&](const char* key, std::uint32_t& out, bool required) {
    const auto found = document.find(key);
    if (found == document.end()) return !required;
    // A key that is present must hold a non-negative integer of 32 bits even when it is optional:
    // -1, 30.0 or "30" fails the parse, and only a missing key leaves the member's default.
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return false;
    }
    out = found->get<std::uint32_t>();
    return true;
  };
  const auto codec = document.find("codec");
  if (codec == document.end() || !codec->is_string()) return std::nullopt;
  media.codec = codec->get<std::string>();
  const auto profile = document.find("codec_profile");
  media.codec_profile = profile != document.end() && profile->is_string() ? profile->get<std::string>()
                        : media.codec == "h264"                           ? "constrained-baseline"
                                                                          : "main";
  if (!count("width", media.width, true) || !count("height", media.height, true) || !count("fps", media.fps, false) ||
      !count("bitrate_mbps", media.bitrate_mbps, false)) {
    return std::nullopt;
  }
  if (media.codec != "h264" && media.codec != "hevc" && media.codec != "av1") return std::nullopt;
  if (media.width == 0 || media.height == 0 || media.width % 2 != 0 || media.height % 2 != 0) return std::nullopt;
  if (media.fps == 0 || media.bitrate_mbps == 0) return std::nullopt;
  return media;
}

}  // namespace orv::gst
