// A session grant as the development signaling service hands it out
// (examples/signaling-dev): this side's role, the configuration of its
// liborv-signaling connection, and the session's binding but for "rtc", which
// each side completes with the two DTLS digests once its peer is "ready". From
// it come the configuration of an "internet" peer and the bind text, the same
// on both sides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "local_session.h"

namespace orv::stream {

struct SessionGrant {
  std::string role;           // "host" or "player"
  nlohmann::json signaling;   // the orv_signaling_create configuration
  nlohmann::json binding;     // every binding member but "rtc"
  StreamShape shape;          // the binding's media

  // Reads and checks the grant file; nothing (and `problem` set) when it is
  // not one for `role`.
  static std::optional<SessionGrant> read(const std::string& path, const std::string& role, std::string& problem);
  // The same from its JSON value.
  static std::optional<SessionGrant> from_json(const nlohmann::json& grant, const std::string& role, std::string& problem);

  std::int32_t transport_epoch() const;
  // Whether the binding's scopes hold "input".
  bool input_granted() const;
  // The configuration of this side's "internet" peer.
  nlohmann::json peer_config() const;
  // The bind text both sides give their peer: the binding with its "rtc"
  // identity and its digest.
  std::string bind_text(const std::string& host_dtls_sha256, const std::string& player_dtls_sha256) const;
};

}  // namespace orv::stream
