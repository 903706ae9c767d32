// The validated session grant of the pairing service, and the scope sets that
// a session may request and a binding may grant.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices.h"
#include "orv/internet/role.h"
#include "service.h"

namespace orv::internet::pilot {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Scope names for a mask: "audio", "screen", then "input" for bit 4. Backend
// error for any other bit.
std::vector<std::string> scopes(std::uint16_t mask);

// Mask of a scope array, which must be exactly one of the permitted sets.
std::uint16_t scope_mask(const nlohmann::json& value);

// True for exactly 43 characters of [A-Za-z0-9_-].
bool room_id(const std::string& text);

class Route {
 public:
  // Validates the pairing service's response against both device
  // descriptions. `clock` replaces the system clock when given.
  static Route parse(const nlohmann::json& response, Role role, const Snapshot& self, const Device& peer,
                     const std::string& access_request_id, SteadyTime deadline,
                     const signaling::Service& service, const WallClock& clock = {});

  // Checks and stores the binding of an active native session.
  void activate(const nlohmann::json& native_session, const WallClock& clock = {});

  // The endpoint ids used with the signaling service.
  const std::string& own_endpoint() const { return role == Role::host ? host_device_id : player_device_id; }
  const std::string& peer_endpoint() const { return role == Role::host ? player_device_id : host_device_id; }
  // The bearer token of the grant. Never log it.
  std::string token() const { return grant.at("token").get<std::string>(); }

  Role role = Role::host;
  std::string access_request_id;
  std::string room_id;
  std::string pairing_id;
  std::int32_t generation = 0;
  bool exclusive = false;
  std::uint16_t scopes = 0;
  std::string host_device_id, host_native_id, host_fingerprint;
  std::string player_device_id, player_native_id, player_fingerprint;
  std::string transport_engine;
  nlohmann::json grant;
  SteadyTime deadline{};  // only ever moved earlier
  std::string binding_digest;
  nlohmann::json binding;
};

}  // namespace orv::internet::pilot
