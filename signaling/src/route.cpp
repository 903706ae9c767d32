/*
 * Turns the pairing service's JSON answer into a Route, refusing it as a whole when a checked
 * field disagrees with the two device descriptions, and folds the time stamps it finds into a
 * single steady-clock deadline. Route::parse fills and checks the fields in order, with later
 * steps relying on earlier ones. When the session is already active it hands over to
 * Route::activate, which can also be called later on a route parsed in the setup phase. Both
 * report a mismatch by exception, and both use expiry and scope_mask.
 */
#include "route.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "orv/internet/canonical.h"
#include "orv/internet/error.h"
#include "orv/internet/formats.h"
#include "orv/internet/readers.h"
#include "orv/internet/records.h"

namespace orv::internet::pilot {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t max_ice_urls = 32;

void require(bool condition) {
  if (!condition) backend_error();
}

// Wall-clock time now, in nanoseconds since the epoch.
std::int64_t wall_now(const WallClock& clock) {
  // An empty std::function tests false, so the default `{}` of parse and activate selects the
  // system clock.
  const auto now = clock ? clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

constexpr std::int64_t max_ahead = std::chrono::nanoseconds(122s).count();

// Checks that the time stamp lies more than 2 s ahead, and at most 122 s ahead
// or, when `not_after` is given, not after it; then lowers the deadline to
// 2 s before the stamp. The steady clock is read first, then the wall clock,
// once each.
void expiry(std::int64_t stamp, std::optional<std::int64_t> not_after, SteadyTime& deadline,
            const WallClock& clock) {
  // With the steady clock read first, a pause between the two reads shrinks `ahead` and makes the
  // deadline earlier, not later.
  const auto steady = std::chrono::steady_clock::now();
  const std::int64_t wall = wall_now(clock);
  const std::int64_t ahead = stamp - wall;
  require(ahead > std::chrono::nanoseconds(2s).count());
  require(not_after ? stamp <= *not_after : ahead <= max_ahead);
  // A stamp 60 s ahead gives a deadline 58 s from now, unless the one passed in is already
  // earlier.
  deadline = std::min(deadline, steady + std::chrono::nanoseconds(ahead) - 2s);
}

// One URL of an ICE server entry; true for a TURN URL.
bool ice_url(const json& value) {
  const auto url = value.get<std::string>();
  require(url.size() > 4 && url.size() <= 2048);
  require(url.find_first_of("\n\r#@") == std::string::npos);
  const auto starts = [&](std::string_view prefix) { return url.rfind(prefix, 0) == 0; };
  if (starts("turn:") || starts("turns:")) return true;
  require(starts("stun:") || starts("stuns:"));
  return false;
}

// Validates the ICE servers; true when any TURN URL was seen.
bool ice_servers(const json& servers) {
  // An empty array passes and counts as having no TURN server.
  require(servers.is_array() && servers.size() <= max_ice_urls);
  std::size_t urls = 0;
  bool any_turn = false;
  for (const json& server : servers) {
    const json& list = server.at("urls");
    bool turn = false;
    if (list.is_string()) {
      ++urls;
      turn = ice_url(list);
    } else {
      require(list.is_array() && !list.empty());
      for (const json& url : list) {
        ++urls;
        // The count runs across all servers, so two entries of 20 URLs each are stopped at the
        // 33rd URL.
        require(urls <= max_ice_urls);
        // The call stands left of `||` so that a URL following a TURN URL is still checked;
        // swapped, the short circuit would skip it.
        turn = ice_url(url) || turn;
      }
    }
    require(urls <= max_ice_urls);
    // Credentials are demanded per entry, and only where that entry holds a TURN URL.
    if (turn) {
      bounded(server, "username", 512);
      bounded(server, "credential", 1024);
      any_turn = true;
    }
  }
  return any_turn;
}

const char* role_text(Role role) { return role == Role::host ? "host" : "player"; }

}  // namespace

bool room_id(const std::string& text) {
  if (text.size() != 43) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::vector<std::string> scopes(std::uint16_t mask) {
  require((mask & ~std::uint16_t{4}) == 0);
  std::vector<std::string> names{"audio", "screen"};
  if (mask & 4) names.emplace_back("input");
  return names;
}

std::uint16_t scope_mask(const json& value) {
  require(value.is_array());
  std::set<std::string> names;
  for (const json& element : value) {
    // insert() reports false for a name already present, so a repeated scope is refused instead of
    // being merged.
    require(names.insert(element.get<std::string>()).second);
  }
  // The presence of "input" picks the one set the array could be, and then size and names must
  // both match. For example, "audio" with "input" picks mask 4, whose set has three names, so an
  // array of two is refused. The order of the names does not matter.
  const std::uint16_t mask = names.count("input") ? 4 : 0;
  const auto expected = pilot::scopes(mask);
  require(names.size() == expected.size());
  for (const auto& name : expected) require(names.count(name) == 1);
  return mask;
}

// A failed check throws, so the caller does not see a half-filled route. The order of the steps
// matters: the generation is read from the grant before the native session is compared with it,
// and the ids, fingerprints and scopes are set before activate compares the binding with them.
Route Route::parse(const json& response, Role role, const Snapshot& self, const Device& peer,
                   const std::string& access_request_id, SteadyTime deadline, const signaling::Service& service,
                   const WallClock& clock) {
  Route route;
  route.role = role;
  route.access_request_id = access_request_id;
  route.grant = response.at("grant");
  route.deadline = deadline;

  require(uuid(access_request_id));
  // Comparing with a json value tests type and content together, and at() throws when the key is
  // absent.
  require(response.at("access_request_id") == json(access_request_id));
  require(response.at("slug") == json("kolmari"));
  require(response.at("socket_url") == json(service.url));
  require(response.at("socket_path") == json("/socket.io"));
  require(response.at("host_session_grant") == json(false));

  require(uuid(self.device_id) && uuid(peer.device_id) && self.device_id != peer.device_id);
  require(hex64(self.device_fingerprint) && hex64(peer.device_fingerprint));
  require(native_id(self.native_id) && native_id(peer.native_id));
  require(peer.version == contract_revision);
  // The peer must hold the opposite role to this side.
  require(peer.role == role_text(role == Role::host ? Role::player : Role::host));

  const json& grant = route.grant;
  route.room_id = bounded(grant, "roomId", 43);
  route.generation = integer(grant, "generation", 1, int32_max);
  // Qualified because the member Route::room_id hides the free function inside this method.
  require(pilot::room_id(route.room_id));
  require(grant.at("endpointId") == json(self.device_id));
  require(grant.at("peerEndpointId") == json(peer.device_id));
  require(grant.at("tokenType") == json("Bearer"));
  // Array equality depends on order, so these two names must come in exactly this sequence, unlike
  // the scopes read by scope_mask.
  require(grant.at("scopes") == json::array({"signaling:connect", "signaling:send"}));
  const std::string token = bounded(grant, "token", 16384);
  // Two dots mean three parts, the shape of a compact JWT; the parts are not decoded here.
  require(std::count(token.begin(), token.end(), '.') == 2);

  const std::int64_t expires = timestamp(bounded(grant, "expiresAt", 160));
  expiry(expires, std::nullopt, route.deadline, clock);

  const bool turn = ice_servers(grant.at("iceServers"));
  if (turn) {
    require(grant.at("credentialType") == json("ephemeral"));
    require(!grant.at("iceExpiresAt").is_null());
    const std::int64_t ice = timestamp(bounded(grant, "iceExpiresAt", 160));
    // TURN credentials may not outlive the grant, so the grant's stamp replaces the 122 s limit.
    // With the grant 90 s ahead and the credentials 60 s ahead, a later deadline falls first to 88
    // s and then to 58 s from now.
    expiry(ice, expires, route.deadline, clock);
  } else {
    require(grant.at("credentialType") == json("stun_only"));
    // The key must be present even without TURN, holding an explicit null.
    require(grant.at("iceExpiresAt").is_null());
  }

  const json& native = response.at("native_session");
  const json& version = native.at("transport_version");
  // The JSON library compares integers and floats by value, so without the type test a float equal
  // to the revision would pass.
  require(version.is_number_integer() && version == json(contract_revision));
  route.pairing_id = bounded(native, "pairing_id", 36);
  require(uuid(route.pairing_id));
  require(integer(native, "pairing_generation", 1, int32_max) == route.generation);
  route.exclusive = native.at("exclusive").get<bool>();
  route.scopes = scope_mask(native.at("requested_scopes"));
  route.transport_engine = bounded(native, "transport_engine", 32);
  if (route.transport_engine != "libwebrtc") contract_error("INTERNET_TRANSPORT_INVALID");
  require(std::find(peer.transport_engines.begin(), peer.transport_engines.end(), route.transport_engine) !=
          peer.transport_engines.end());

  const bool host = role == Role::host;
  route.host_device_id = host ? self.device_id : peer.device_id;
  route.player_device_id = host ? peer.device_id : self.device_id;
  route.host_native_id = bounded(native, "host_native_id", 128);
  route.host_fingerprint = bounded(native, "host_fingerprint", 64);
  route.player_native_id = bounded(native, "player_native_id", 128);
  route.player_fingerprint = bounded(native, "player_fingerprint", 64);
  // These references map host and player to own and other, so the two checks below serve both
  // roles.
  const auto& own_native = host ? route.host_native_id : route.player_native_id;
  const auto& own_fingerprint = host ? route.host_fingerprint : route.player_fingerprint;
  const auto& other_native = host ? route.player_native_id : route.host_native_id;
  const auto& other_fingerprint = host ? route.player_fingerprint : route.host_fingerprint;
  require(own_native == self.native_id && own_fingerprint == self.device_fingerprint);
  require(other_native == peer.native_id && other_fingerprint == peer.device_fingerprint);

  const auto phase = native.at("phase").get<std::string>();
  if (phase == "active") {
    // Must stay after the assignments above, since activate compares the binding with those
    // fields.
    route.activate(native, clock);
  } else {
    require(phase == "setup");
    require(!native.contains("binding") && !native.contains("binding_digest"));
  }
  // expiry only lowers the deadline, so one that had already passed when the caller supplied it is
  // caught here at the latest.
  require(std::chrono::steady_clock::now() < route.deadline);
  return route;
}

// The route changes only at the end: expiry lowers the deadline once its own checks have passed,
// and the binding and digest are stored after that. A binding refused by a check therefore leaves
// the route as it was.
void Route::activate(const json& native_session, const WallClock& clock) {
  require(std::chrono::steady_clock::now() < deadline);
  require(native_session.at("phase") == json("active"));
  const json& bound = native_session.at("binding");
  keys(bound, {"access_request_id", "host_device_id", "player_device_id", "host_native_id", "player_native_id",
               "host_fingerprint", "player_fingerprint", "pairing_generation", "native_session_id",
               "native_authorization_generation", "source_generation", "transport_engine", "rtc", "media",
               "scopes", "session_lifetime", "expires_at"});
  const std::string digest = bounded(native_session, "binding_digest", 64);
  require(hex64(digest));
  // Recomputed from the received binding, so the digest that gets stored belongs to the stored
  // content.
  require(canonical_digest(bound) == digest);
  // Activating again is accepted only with the same digest; a stored binding cannot be exchanged
  // for another.
  require(binding_digest.empty() || binding_digest == digest);

  require(bound.at("access_request_id") == json(access_request_id));
  require(bound.at("host_device_id") == json(host_device_id));
  require(bound.at("player_device_id") == json(player_device_id));
  require(bound.at("host_native_id") == json(host_native_id));
  require(bound.at("player_native_id") == json(player_native_id));
  require(bound.at("host_fingerprint") == json(host_fingerprint));
  require(bound.at("player_fingerprint") == json(player_fingerprint));
  require(integer(bound, "pairing_generation", 1, int32_max) == generation);
  require(hex32(bounded(bound, "native_session_id", 32)));
  require(hex32(bounded(bound, "native_authorization_generation", 32)));
  require(hex32(bounded(bound, "source_generation", 32)));
  require(bound.at("transport_engine") == json(transport_engine));

  const auto identity = webrtc::Identity::parse(bound.at("rtc"));
  require(identity.stack == transport_engine);
  webrtc::Media::parse(bound.at("media"));
  // The granted scopes must be a subset of those requested: 0 granted against 4 requested gives 0
  // and passes, while 4 against 0 leaves bit 4 set and is refused.
  require((scope_mask(bound.at("scopes")) & ~scopes) == 0);

  const auto engine = bound.at("transport_engine").get<std::string>();
  const auto lifetime = bound.at("session_lifetime").get<std::string>();
  if (engine != "libwebrtc") contract_error("INTERNET_TRANSPORT_INVALID");
  if (lifetime != "host_consent") contract_error("RTC_SESSION_LIFETIME");

  const std::int64_t expires = timestamp(bounded(bound, "expires_at", 160));
  expiry(expires, std::nullopt, deadline, clock);

  binding = bound;
  binding_digest = digest;
}

}  // namespace orv::internet::pilot
