// The members of the session's media record that a codec pipeline needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orv::gst {

struct MediaProfile {
  std::string codec;          // "h264", "hevc" or "av1"
  std::string codec_profile;  // e.g. "constrained-baseline", "main"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 30;
  std::uint32_t bitrate_mbps = 3;

  // From the media JSON text given to `start`; nothing when it is not a JSON
  // object with a known codec and an even, nonzero size.
  static std::optional<MediaProfile> parse(const char* text, unsigned len);
};

}  // namespace orv::gst
