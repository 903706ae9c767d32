#pragma once
// The probe's command line: --orv-codec-profile W H FPS DEPTH BITRATE LOW_LATENCY HDR CHROMA444.
#include <optional>
#include <span>
#include <string>

#include "orv/video/profile.h"

namespace orv::video {

// The arguments after the program name. Empty when the program must exit with
// status 2 (wrong arguments or a profile outside the limits); raises std::exception
// with "stoull", "Invalid profile field" or "Invalid profile flag" for unreadable values.
std::optional<ORVCodecProfile> read_profile(std::span<const std::string> arguments);

}  // namespace orv::video
