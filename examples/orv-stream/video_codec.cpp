/*
 * Maps a command-line codec word to the session's codec name, from which the other functions
 * derive the profile, SDP format and label.
 */
#include "video_codec.h"

namespace orv::stream {

std::optional<std::string> codec_of_option(const std::string& word) {
  if (word == "h264") return "h264";
  if (word == "h265") return "hevc";
  if (word == "av1") return "av1";
  return std::nullopt;
}

std::string codec_profile(const std::string& codec) { return codec == "h264" ? "high" : "main"; }

nlohmann::json video_format(const std::string& codec) {
  if (codec == "hevc") return {{"name", "H265"}, {"parameters", nlohmann::json::object()}};
  if (codec == "av1") return {{"name", "AV1"}, {"parameters", nlohmann::json::object()}};
  return {{"name", "H264"},
          {"parameters", {{"profile-level-id", "64002a"}, {"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}}}};
}

std::string codec_label(const std::string& codec) {
  if (codec == "hevc") return "H.265 Main";
  if (codec == "av1") return "AV1 Main";
  return "H.264 High";
}

}  // namespace orv::stream
