// Session grant validation with an injected wall clock.
#include <gtest/gtest.h>

#include <functional>

#include "grant.h"
#include "orv/internet/canonical.h"
#include "outcome.h"
#include "route.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;
using orv::internet::pilot::Route;
using orv::internet::signaling::Service;

// Shared by the tests in this file. Responses carry service.url and Route::parse compares against
// it exactly: the same address with a capital S in the host name is refused.
const Service service = Service::from_url("https://signal.test.example");
// 2030-01-01T00:00:00Z
const WallTime t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1893456000));
// Freezes wall time so that expiry limits can be tested to the second. The steady clock stays
// real, which is why the deadline tests compare against ranges.
const orv::internet::pilot::WallClock fixed_clock = [] { return t0; };

// Also used by BindingTable, where spoil gets the binding and not the response.
struct Case {
  const char* name;
  std::function<void(json&)> spoil;  // applied to a valid setup-phase response
  const char* expected;
};

// Builds its own Session, separate from the one the caller made the response with. That works
// because default sessions carry the same ids and tokens; random ones would make even the valid
// cases fail.
std::string parse_outcome(const json& response, Role role = Role::host) {
  const Session s;
  return outcome([&] {
    // 120 seconds is the caller's limit on the steady clock. It plays no part in whether the
    // wall-clock expiries in the response are accepted.
    Route::parse(response, role, self_of(s, role), peer_of(s, role), s.access_request_id,
                 std::chrono::steady_clock::now() + 120s, service, fixed_clock);
  });
}

json turn_server() {
  return {{"urls", {"turn:turn.example.net:3478?transport=udp", "turns:turn.example.net:5349"}},
          {"username", "user"},
          {"credential", "secret"}};
}

// Changes three fields that have to agree: TURN servers need the ephemeral credential type and an
// expiry of their own. The table shows that TURN servers with stun_only are refused, and so is an
// iceExpiresAt time on a STUN-only grant.
void use_turn(json& r) {
  r["grant"]["iceServers"] = json::array({turn_server()});
  r["grant"]["credentialType"] = "ephemeral";
  // 90 seconds lies within the life of the grant; the table refuses 101 seconds as outliving it.
  r["grant"]["iceExpiresAt"] = rfc3339(t0 + 90s);
}

// Puts up to four URLs in each server, so the limit under test is the total over all servers. 32
// gives eight full servers, 33 adds a ninth with a single URL.
json servers_with_urls(int count) {
  json servers = json::array();
  for (int i = 0; i < count; i += 4) {
    json urls = json::array();
    for (int j = i; j < std::min(count, i + 4); ++j) urls.push_back("stun:stun" + std::to_string(j) + ".example.net");
    servers.push_back({{"urls", urls}});
  }
  return servers;
}

TEST(Route, GrantTable) {
  const Session s;
  // The expiry rows mark out a window: 3 to 122 seconds ahead pass, 2 and 123 do not. With two
  // seconds taken off as margin, that leaves at most 120 usable seconds. For a STUN-only grant
  // iceExpiresAt must be present but must not hold a time: erasing it is a missing key, setting it
  // is refused.
  const Case cases[] = {
      {"valid setup grant", [](json&) {}, "ok"},
      {"expires exactly 2 s ahead", [](json& r) { r["grant"]["expiresAt"] = rfc3339(t0 + 2s); }, "internet_backend"},
      {"expires 3 s ahead", [](json& r) { r["grant"]["expiresAt"] = rfc3339(t0 + 3s); }, "ok"},
      {"expires 122 s ahead", [](json& r) { r["grant"]["expiresAt"] = rfc3339(t0 + 122s); }, "ok"},
      {"expires 123 s ahead", [](json& r) { r["grant"]["expiresAt"] = rfc3339(t0 + 123s); }, "internet_backend"},
      {"scopes reversed", [](json& r) { r["grant"]["scopes"] = {"signaling:send", "signaling:connect"}; },
       "internet_backend"},
      {"token with one dot", [](json& r) { r["grant"]["token"] = "a.b"; }, "internet_backend"},
      {"token with three dots", [](json& r) { r["grant"]["token"] = "a.b.c.d"; }, "internet_backend"},
      {"token with line feed", [](json& r) { r["grant"]["token"] = "a.b\n.c"; }, "internet_backend"},
      {"token type", [](json& r) { r["grant"]["tokenType"] = "bearer"; }, "internet_backend"},
      {"stun only without iceExpiresAt", [](json& r) { r["grant"].erase("iceExpiresAt"); }, "json:403"},
      {"stun only with iceExpiresAt", [](json& r) { r["grant"]["iceExpiresAt"] = rfc3339(t0 + 60s); },
       "internet_backend"},
      {"turn grant", [](json& r) { use_turn(r); }, "ok"},
      {"turns url counts as turn", [](json& r) {
         // Only the server list changes here; the credential type and ICE expiry stay those of the
         // setup grant. The turns: scheme alone must therefore trigger the TURN rules.
         r["grant"]["iceServers"] = json::array({{{"urls", "turns:t.example.net"}, {"username", "u"}, {"credential", "c"}}});
       }, "internet_backend"},
      {"turn without credential", [](json& r) { use_turn(r); r["grant"]["iceServers"][0].erase("credential"); },
       "json:403"},
      {"turn url with user part", [](json& r) {
         // use_turn runs first so that the URL is the one difference from a grant the table
         // accepts.
         use_turn(r); r["grant"]["iceServers"][0]["urls"] = "turn:user@turn.example.net"; }, "internet_backend"},
      {"turn credentials outlive the grant", [](json& r) {
         // The same TURN grant passes with 90 seconds, so the later expiry is what gets refused.
         use_turn(r); r["grant"]["iceExpiresAt"] = rfc3339(t0 + 101s); }, "internet_backend"},
      {"turn credentials expire in 2 s", [](json& r) { use_turn(r); r["grant"]["iceExpiresAt"] = rfc3339(t0 + 2s); },
       "internet_backend"},
      {"turn with stun_only", [](json& r) { use_turn(r); r["grant"]["credentialType"] = "stun_only"; },
       "internet_backend"},
      {"32 urls", [](json& r) { r["grant"]["iceServers"] = servers_with_urls(32); }, "ok"},
      {"33 urls", [](json& r) { r["grant"]["iceServers"] = servers_with_urls(33); }, "internet_backend"},
      {"no ice servers", [](json& r) { r["grant"]["iceServers"] = json::array(); }, "ok"},
      {"empty urls", [](json& r) { r["grant"]["iceServers"] = json::array({{{"urls", json::array()}}}); },
       "internet_backend"},
      {"other scheme", [](json& r) { r["grant"]["iceServers"] = json::array({{{"urls", "http://x.example"}}}); },
       "internet_backend"},
      {"url with fragment", [](json& r) { r["grant"]["iceServers"] = json::array({{{"urls", "stun:x#y"}}}); },
       "internet_backend"},
      {"room id 42 chars", [](json& r) { r["grant"]["roomId"] = std::string(42, 'r'); }, "internet_backend"},
      {"room id with dot", [](json& r) { r["grant"]["roomId"] = std::string(42, 'r') + "."; }, "internet_backend"},
      {"generation 0", [](json& r) { r["grant"]["generation"] = 0; }, "internet_backend"},
      {"endpoint is the peer", [&](json& r) { r["grant"]["endpointId"] = s.player_id; }, "internet_backend"},
      {"other service url", [](json& r) { r["socket_url"] = "https://Signal.test.example"; }, "internet_backend"},
      {"other socket path", [](json& r) { r["socket_path"] = "/socket.io/"; }, "internet_backend"},
      {"other slug", [](json& r) { r["slug"] = "other"; }, "internet_backend"},
      {"host session grant", [](json& r) { r["host_session_grant"] = true; }, "internet_backend"},
      {"other access request", [](json& r) { r["access_request_id"] = "0a1b2c3d-0000-4000-8000-00000000a11d"; },
       "internet_backend"},
      {"no grant", [](json& r) { r.erase("grant"); }, "json:403"},
      {"transport version 10.0", [](json& r) { r["native_session"]["transport_version"] = 10.0; }, "internet_backend"},
      {"pairing generation differs", [](json& r) { r["native_session"]["pairing_generation"] = 4; },
       "internet_backend"},
      {"exclusive as text", [](json& r) { r["native_session"]["exclusive"] = "true"; }, "json:302"},
      {"other transport engine", [](json& r) { r["native_session"]["transport_engine"] = "other"; },
       "INTERNET_TRANSPORT_INVALID"},
      {"host fingerprint differs", [](json& r) { r["native_session"]["host_fingerprint"] = std::string(64, 'c'); },
       "internet_backend"},
      {"player native id differs", [](json& r) { r["native_session"]["player_native_id"] = "other"; },
       "internet_backend"},
      {"setup with binding digest", [](json& r) { r["native_session"]["binding_digest"] = std::string(64, '0'); },
       "internet_backend"},
      {"phase closed", [](json& r) { r["native_session"]["phase"] = "closed"; }, "internet_backend"},
      {"requested scopes without screen", [](json& r) { r["native_session"]["requested_scopes"] = {"audio"}; },
       "internet_backend"},
  };
  for (const auto& c : cases) {
    // A new response for each row keeps one row's change from leaking into the next.
    json r = response(s, Role::host, service.url, t0);
    c.spoil(r);
    EXPECT_EQ(parse_outcome(r), c.expected) << c.name;
  }
}

TEST(Route, BindingTable) {
  const Session s;
  // The binding is a closed set of 17 members, so one more is refused even if the rest is valid.
  // Its expiry obeys the same limits as the grant's: 2 seconds ahead is too soon and 123 too far.
  // Faults in rtc, media and session lifetime come back with codes of their own.
  const Case cases[] = {
      {"valid binding", [](json&) {}, "ok"},
      {"binding grants input", [](json& b) { b["scopes"] = {"audio", "screen", "input"}; }, "ok"},
      {"18th member", [](json& b) { b["extra"] = 1; }, "internet_backend"},
      {"other generation", [](json& b) { b["pairing_generation"] = 4; }, "internet_backend"},
      {"native session id upper case", [](json& b) { b["native_session_id"] = std::string(32, 'C'); },
       "internet_backend"},
      {"rtc on another stack", [](json& b) { b["rtc"]["stack"] = "other"; }, "RTC_STACK"},
      {"media refused", [](json& b) { b["media"]["codec"] = "vp8"; }, "RTC_MEDIA"},
      {"session lifetime", [](json& b) { b["session_lifetime"] = "fixed"; }, "RTC_SESSION_LIFETIME"},
      {"binding expires in 2 s", [](json& b) { b["expires_at"] = rfc3339(t0 + 2s); }, "internet_backend"},
      {"binding expires in 123 s", [](json& b) { b["expires_at"] = rfc3339(t0 + 123s); }, "internet_backend"},
  };
  for (const auto& c : cases) {
    json bound = binding(s, t0);
    // Changed before activate() wraps it into the response, so the digest is taken over the
    // changed binding. Each row then reaches the check it is meant for and does not stop at a
    // digest mismatch.
    c.spoil(bound);
    EXPECT_EQ(parse_outcome(activate(response(s, Role::player, service.url, t0), bound), Role::player), c.expected)
        << c.name;
  }
}

TEST(Route, BindingScopesMustBeRequested) {
  const Session s;
  json r = response(s, Role::host, service.url, t0);
  // Both scope lists are acceptable by themselves. Only the comparison can fail, because the
  // binding grants input and the request did not ask for it.
  r["native_session"]["requested_scopes"] = {"audio", "screen"};
  json bound = binding(s, t0);
  bound["scopes"] = {"audio", "screen", "input"};
  EXPECT_EQ(parse_outcome(activate(r, bound)), "internet_backend");
}

TEST(Route, DigestCoversEveryByteOfTheBinding) {
  const Session s;
  json r = activate(response(s, Role::host, service.url, t0), binding(s, t0));
  EXPECT_EQ(parse_outcome(r), "ok");
  // Changed after activate(), so the digest in the response still belongs to the old binding. The
  // new value is again 32 lower-case hex digits, which leaves the digest as the check that should
  // fail.
  r["native_session"]["binding"]["source_generation"] = std::string(31, 'e') + "f";
  EXPECT_EQ(parse_outcome(r), "internet_backend");
}

TEST(Route, ReadsTheGrant) {
  const Session s;
  json r = activate(response(s, Role::player, service.url, t0), binding(s, t0));
  const auto before = std::chrono::steady_clock::now();
  // Parsed as the player, so the player's id must come out as the own endpoint and the host's as
  // the peer.
  const Route route = Route::parse(r, Role::player, self_of(s, Role::player), peer_of(s, Role::player),
                                   s.access_request_id, before + 120s, service, fixed_clock);
  EXPECT_EQ(route.own_endpoint(), s.player_id);
  EXPECT_EQ(route.peer_endpoint(), s.host_id);
  EXPECT_EQ(route.room_id, s.room_id);
  EXPECT_EQ(route.generation, s.generation);
  // 4 is the mask for audio, screen and input; the Scopes test covers the mapping.
  EXPECT_EQ(route.scopes, 4);
  EXPECT_TRUE(route.exclusive);
  EXPECT_EQ(route.token(), s.player_token);
  // Recomputed from a second binding built with the same session and time, so the route's digest
  // is checked against the content and not against a copied string.
  EXPECT_EQ(route.binding_digest, orv::internet::canonical_digest(binding(s, t0)));
}

TEST(Route, DeadlineIsTheEarliestExpiryLessTwoSeconds) {
  const Session s;
  struct Deadline {
    const char* name;
    std::function<void(json&)> spoil;
    std::chrono::seconds expected;  // from the steady time of the parse
  };
  // The caller's limit counts in full, while wall-clock expiries lose two seconds: 20 s gives 18 s
  // and 10 s gives 8 s. Whichever ends first wins, so the first row keeps the 30 s passed in.
  const Deadline cases[] = {
      {"remaining time is earliest", [](json&) {}, 30s},
      {"grant expires in 20 s", [](json& r) { r["grant"]["expiresAt"] = rfc3339(t0 + 20s); }, 18s},
      {"turn credentials in 10 s", [](json& r) { use_turn(r); r["grant"]["iceExpiresAt"] = rfc3339(t0 + 10s); }, 8s},
  };
  for (const auto& c : cases) {
    json r = response(s, Role::host, service.url, t0);
    c.spoil(r);
    // parse() reads the steady clock itself at some moment between before and after, so a deadline
    // derived from a wall-clock expiry can only be bounded from both sides.
    const auto before = std::chrono::steady_clock::now();
    const Route route = Route::parse(r, Role::host, self_of(s, Role::host), peer_of(s, Role::host),
                                     s.access_request_id, before + 30s, service, fixed_clock);
    const auto after = std::chrono::steady_clock::now();
    // Capped at before + 30s because that limit is handed in ready-made. In the first row both
    // bounds collapse to this one value, so the deadline has to match it exactly.
    EXPECT_GE(route.deadline, std::min(before + 30s, before + c.expected)) << c.name;
    EXPECT_LE(route.deadline, std::min(before + 30s, after + c.expected)) << c.name;
  }
  // With 120 s remaining and a grant expiring in 60 s, the route ends 58 s from creation.
  json r = response(s, Role::host, service.url, t0);
  // Here the grant decides: 60 - 2 = 58 seconds is less than the 120 the caller allows.
  r["grant"]["expiresAt"] = rfc3339(t0 + 60s);
  const auto before = std::chrono::steady_clock::now();
  const Route route = Route::parse(r, Role::host, self_of(s, Role::host), peer_of(s, Role::host),
                                   s.access_request_id, before + 120s, service, fixed_clock);
  const auto after = std::chrono::steady_clock::now();
  EXPECT_GE(route.deadline, before + 58s);
  EXPECT_LE(route.deadline, after + 58s);
}

// The response stays valid throughout and only the two device descriptions change, so a refusal
// must come from comparing or checking the devices.
TEST(Route, DevicesMustDescribeTwoSidesOfOneSession) {
  const Session s;
  const json r = response(s, Role::host, service.url, t0);
  struct DeviceCase {
    const char* name;
    std::function<void(orv::internet::Snapshot&, orv::internet::Device&)> spoil;
  };
  const DeviceCase cases[] = {
      {"same device twice", [&](auto& self, auto& peer) { peer.device_id = self.device_id; }},
      {"peer role not the opposite", [](auto&, auto& peer) { peer.role = "host"; }},
      {"peer version 9", [](auto&, auto& peer) { peer.version = 9; }},
      {"peer without the transport engine", [](auto&, auto& peer) { peer.transport_engines = {"other"}; }},
      {"fingerprint upper case", [](auto& self, auto&) { self.device_fingerprint = std::string(64, 'A'); }},
      {"device id not a uuid", [](auto& self, auto&) { self.device_id = "not-a-uuid"; }},
  };
  for (const auto& c : cases) {
    // Fresh copies for each row, as spoil edits them in place.
    auto self = self_of(s, Role::host);
    auto peer = peer_of(s, Role::host);
    c.spoil(self, peer);
    EXPECT_EQ(outcome([&] {
      Route::parse(r, Role::host, self, peer, s.access_request_id, std::chrono::steady_clock::now() + 120s, service,
                   fixed_clock);
    }), "internet_backend") << c.name;
  }
}

TEST(Scopes, MasksAndNames) {
  using orv::internet::pilot::scope_mask;
  using orv::internet::pilot::scopes;
  // expected is either the mask in decimal or the failure text, so one column covers both kinds of
  // result.
  struct MaskCase {
    json value;
    std::string expected;
  };
  // Order does not matter for these lists, unlike the signaling scopes of the grant, where the
  // reversed pair is refused. Audio and screen are mandatory and add nothing to the mask; input
  // adds 4. Repeated names, unknown names and values that are no array are refused, and a number
  // among the names is a type error.
  const MaskCase cases[] = {
      {{"screen", "audio"}, "0"},
      {{"input", "audio", "screen"}, "4"},
      {{"audio", "screen", "screen"}, "internet_backend"},
      {{"audio"}, "internet_backend"},
      {{"audio", "screen", "input", "mic"}, "internet_backend"},
      {{"audio", "screen", 4}, "json:302"},
      {json::object(), "internet_backend"},
  };
  for (const auto& c : cases) {
    std::string got;
    const auto result = outcome([&] { got = std::to_string(scope_mask(c.value)); });
    // Compares the mask if the call succeeded and the failure text otherwise.
    EXPECT_EQ(result == "ok" ? got : result, c.expected) << c.value.dump();
  }
  // The way back yields a fixed order: audio, screen, then input.
  EXPECT_EQ(scopes(0), (std::vector<std::string>{"audio", "screen"}));
  EXPECT_EQ(scopes(4), (std::vector<std::string>{"audio", "screen", "input"}));
  // 5 holds the valid bit 4 plus an unknown bit. It must be refused as a whole, not reduced to 4.
  EXPECT_EQ(outcome([] { scopes(5); }), "internet_backend");
  EXPECT_EQ(outcome([] { scopes(2); }), "internet_backend");
}

}  // namespace
}  // namespace orv::test
