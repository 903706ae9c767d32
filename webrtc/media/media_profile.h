// Which video codec and profile a session's Media record stands for, in the
// WebRTC library's terms: the SDP codec name, whether an SDP video format
// matches, and the codec preferences that pin a transceiver to it.
#pragma once

#include <string_view>
#include <vector>

#include "api/rtp_parameters.h"
#include "api/video_codecs/sdp_video_format.h"
#include "orv/internet/records.h"

namespace orv::internet::webrtc {

// "H264" for codec "h264", "H265" for "hevc", "AV1" for anything else.
std::string_view sdp_codec_name(const Media& media);

// Whether `format` is the codec and profile of `media`. H.264: the name is
// "H264" and the library's profile-level-id reading (the RFC 6184 default,
// constrained baseline, when the parameter is absent; an unparsable value
// matches nothing) gives exactly the profile named by codec_profile; the level
// is not compared. H.265 and AV1: the name matches and the "profile-id" (H.265,
// must be "1") or "profile" (AV1, must be "0") parameter is absent or exact.
bool profile_matches(const ::webrtc::SdpVideoFormat& format, const Media& media);

// The video codec preferences for `media`: every capability with the SDP codec
// name that profile_matches, in capability order, then every "rtx" capability
// without "apt" or whose "apt" names the preferred payload type of one of
// those. Empty when no capability matches.
std::vector<::webrtc::RtpCodecCapability> video_codec_preferences(
    const std::vector<::webrtc::RtpCodecCapability>& capabilities, const Media& media);

}  // namespace orv::internet::webrtc
