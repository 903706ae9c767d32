// Readings and rewrites of SDP text that negotiation relies on.
#pragma once

#include <map>
#include <string>

namespace orv::internet::webrtc {

// The SHA-256 DTLS fingerprint of a description, 64 lower-case hexadecimal
// characters. Every "a=fingerprint:" line must be "sha-256" and well formed
// ("RTC_FINGERPRINT_ALGORITHM" otherwise), and all of them must agree; a
// missing or malformed fingerprint, or two different ones, is "RTC_FINGERPRINT".
std::string fingerprint(const std::string& sdp);

// The SDP of a local connection without its candidates: every line beginning
// "a=candidate:" or "a=end-of-candidates" dropped. The text must be
// 1..131,072 bytes without NUL ("RTC_LOCAL_SDP").
std::string local_trickle_sdp(const std::string& sdp);

// mid -> ICE username fragment of each media section. A fragment before the
// first "m=" line applies to sections without their own.
std::map<std::string, std::string> ufrags_by_mid(const std::string& sdp);

// Whether the text holds an audio or video section anywhere.
bool has_media_section(const std::string& sdp);

}  // namespace orv::internet::webrtc
