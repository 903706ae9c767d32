// Well-formed session grants and signaling configurations for the tests,
// which each case then spoils in one place.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "devices.h"
#include "orv/internet/role.h"

namespace orv::test {

using nlohmann::json;
using orv::internet::Role;
using WallTime = std::chrono::system_clock::time_point;

struct Session {
  std::string access_request_id = "0a1b2c3d-0000-4000-8000-00000000a11c";
  std::string host_id = "11111111-1111-4111-8111-111111111111";
  std::string player_id = "22222222-2222-4222-8222-222222222222";
  std::string host_native = "host-native.1";
  std::string player_native = "{0123ABCD-0000-4000-8000-00000000BEEF}";
  std::string host_fingerprint = std::string(64, 'a');
  std::string player_fingerprint = std::string(64, 'b');
  std::string room_id = "room_0123456789-ABCDEFGHIJKLMNOPQRSTUVWXYZa";
  std::string pairing_id = "33333333-3333-4333-8333-333333333333";
  int generation = 3;
  std::string host_token = "host.token-part.signature";
  std::string player_token = "player.token-part.signature";
};

// RFC 3339 text (UTC, seconds) of a wall time.
std::string rfc3339(WallTime time);

// The pairing service's response for `role`, dated relative to `now`.
json response(const Session& session, Role role, const std::string& service_url, WallTime now);

// A binding of an active native session for the session, expiring 100 s after `now`.
json binding(const Session& session, WallTime now);

// The response with its native session made active with `bound`.
json activate(json response, const json& bound);

// A complete orv_signaling_create configuration.
json config(const Session& session, Role role, const std::string& service_url, int transport_epoch = 5);

// The device descriptions of `role`'s side.
orv::internet::Snapshot self_of(const Session& session, Role role);
orv::internet::Device peer_of(const Session& session, Role role);

// Signals as the host application would send them.
json offer_signal(int transport_epoch, const std::string& sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n");
json answer_signal(int transport_epoch);
json candidate_signal(int transport_epoch, int mline = 0);
json cancel_signal(int transport_epoch);

}  // namespace orv::test
