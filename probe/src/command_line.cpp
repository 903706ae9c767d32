/*
 * Turns a marker word and eight numbers into a codec profile. A wrong count, a wrong marker or a
 * value outside the limits gives an empty result, while text that is not a number or does not fit
 * its field throws.
 */
#include "orv/video/command_line.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace orv::video {

namespace {

uint32_t field(const std::string& text) {
  const unsigned long long value = std::stoull(text);  // raises "stoull" without digits or on overflow
  // stoull wraps "-1" to the largest 64-bit value, so this check turns it down too.
  if (value > std::numeric_limits<uint32_t>::max()) throw std::runtime_error("Invalid profile field");
  return static_cast<uint32_t>(value);
}

bool flag(const std::string& text) {
  const unsigned long long value = std::stoull(text);
  if (value > 1) throw std::runtime_error("Invalid profile flag");
  return value == 1;
}

}  // namespace

std::optional<ORVCodecProfile> read_profile(std::span<const std::string> arguments) {
  if (arguments.size() != 9 || arguments[0] != "--orv-codec-profile") return std::nullopt;
  ORVCodecProfile profile{};
  profile.width = field(arguments[1]);
  profile.height = field(arguments[2]);
  profile.fps = field(arguments[3]);
  profile.bit_depth = field(arguments[4]);
  profile.bitrate = field(arguments[5]);
  profile.low_latency = flag(arguments[6]);
  profile.hdr = flag(arguments[7]);
  profile.chroma444 = flag(arguments[8]);
  // HDR needs 10 bit, but 10 bit does not need HDR: depth 10 with hdr 0 passes, depth 8 with hdr 1
  // does not.
  const bool in_limits = profile.width >= 1 && profile.width <= 3840 && profile.height >= 1 &&
                         profile.height <= 2160 && profile.fps >= 1 && profile.fps <= 1000 &&
                         (profile.bit_depth == 8 || profile.bit_depth == 10) &&
                         !(profile.hdr && profile.bit_depth != 10);
  if (!in_limits) return std::nullopt;
  return profile;
}

}  // namespace orv::video
