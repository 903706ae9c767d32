// The bind text: its checks against the peer's configuration and the DTLS
// fingerprints of the descriptions in use, and what a successful bind keeps.
// No WebRTC types: the peer hands in the two fingerprints.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "orv/internet/records.h"
#include "peer_config.h"

namespace orv::internet::webrtc {

struct Binding {
  Identity identity;
  Media media;
  std::string digest;  // 64 lower-case hexadecimal characters
  bool input_granted = false;
};

// Checks `text` in the documented order and raises the first failing code.
// `local_fingerprint` and `remote_fingerprint` are those of the current local
// and remote descriptions.
Binding check_binding(const std::string& text, const PeerConfig& config, const std::string& local_fingerprint,
                      const std::string& remote_fingerprint);

// Whether the two fingerprints are those the identity names for this side
// (`is_host`) and the other.
bool fingerprints_match(const Identity& identity, bool is_host, const std::string& local_fingerprint,
                        const std::string& remote_fingerprint);

// The digest carried by a "bound" bootstrap operation, checked ("RTC_BOOTSTRAP_LIMIT",
// "RTC_BOOTSTRAP_BINDING"); empty when the operation is not "bound".
std::string bound_digest(const std::string& message);

}  // namespace orv::internet::webrtc
