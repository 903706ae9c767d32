/*
 * Turns a session's Media record into the library's codec terms and tests formats against it. The
 * check of a single SDP format and the choice of a transceiver's capabilities run through one
 * private matcher, so both obey the same codec and profile rule. Nothing is stored between calls.
 */
#include "media/media_profile.h"

#include <algorithm>
#include <map>
#include <string>

#include "api/video_codecs/h264_profile_level_id.h"

namespace orv::internet::webrtc {
namespace {

::webrtc::H264Profile h264_profile(const std::string& codec_profile) {
  if (codec_profile == "constrained-baseline") return ::webrtc::H264Profile::kProfileConstrainedBaseline;
  if (codec_profile == "baseline") return ::webrtc::H264Profile::kProfileBaseline;
  if (codec_profile == "main") return ::webrtc::H264Profile::kProfileMain;
  // Any other profile name, also an unknown or empty one, counts as high.
  return ::webrtc::H264Profile::kProfileHigh;
}

bool matches(const std::string& name, const std::map<std::string, std::string>& parameters, const Media& media) {
  if (name != sdp_codec_name(media)) return false;
  if (media.codec == "h264") {
    const auto parsed = ::webrtc::ParseSdpForH264ProfileLevelId(parameters);
    return parsed.has_value() && parsed->profile == h264_profile(media.codec_profile);
  }
  const bool hevc = media.codec == "hevc";
  const auto found = parameters.find(hevc ? "profile-id" : "profile");
  return found == parameters.end() || found->second == (hevc ? "1" : "0");
}

}  // namespace

std::string_view sdp_codec_name(const Media& media) {
  if (media.codec == "h264") return "H264";
  if (media.codec == "hevc") return "H265";
  return "AV1";
}

bool profile_matches(const ::webrtc::SdpVideoFormat& format, const Media& media) {
  return matches(format.name, format.parameters, media);
}

std::vector<::webrtc::RtpCodecCapability> video_codec_preferences(
    const std::vector<::webrtc::RtpCodecCapability>& capabilities, const Media& media) {
  std::vector<::webrtc::RtpCodecCapability> chosen;
  std::vector<std::string> payload_types;
  for (const auto& capability : capabilities) {
    if (!matches(capability.name, capability.parameters, media)) continue;
    chosen.push_back(capability);
    if (capability.preferred_payload_type) payload_types.push_back(std::to_string(*capability.preferred_payload_type));
  }
  // Stops before the rtx pass, which could otherwise add an rtx entry without apt and return a
  // list with no video codec in it.
  if (chosen.empty()) return chosen;
  // A second pass, because an rtx entry may stand before its codec. With 96 as the one matched
  // payload type, apt "96" is kept and apt "98" is skipped.
  for (const auto& capability : capabilities) {
    if (capability.name != "rtx") continue;
    const auto apt = capability.parameters.find("apt");
    if (apt == capability.parameters.end() ||
        std::find(payload_types.begin(), payload_types.end(), apt->second) != payload_types.end()) {
      chosen.push_back(capability);
    }
  }
  return chosen;
}

}  // namespace orv::internet::webrtc
