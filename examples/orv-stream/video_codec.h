// The video codecs orv-stream offers (--codec) and what each means for the
// session: the media record's codec and profile, the SDP video format both
// peers are configured with, and a name for people.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orv::stream {

// The media record's codec for a --codec word ("h264", "h265" or "av1"):
// "h264", "hevc" or "av1"; nothing for any other word.
std::optional<std::string> codec_of_option(const std::string& word);
// The media record's codec_profile: "high" for H.264, "main" for the others.
std::string codec_profile(const std::string& codec);
// The SDP video format of the peer configuration's "video_formats".
nlohmann::json video_format(const std::string& codec);
// "H.264 High", "H.265 Main" or "AV1 Main".
std::string codec_label(const std::string& codec);

}  // namespace orv::stream
