// Creating peers through the C interface: the constants, and which
// configurations are refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host_application.h"
#include "isolated_network.h"
#include "orv_webrtc.h"

namespace orv::test {
namespace {

// The expected values are literals, not names shared with the library, so a change to one of them
// on the library's side fails here until this test is changed as well.
TEST(Constants, AnswerTheBuildConstants) {
  EXPECT_EQ(orv_webrtc_abi(), 3);
  EXPECT_EQ(orv_webrtc_connection_modes(), 3);
  EXPECT_EQ(orv_webrtc_contract_revision(), 10);
  EXPECT_EQ(orv_webrtc_codec_mask(), 0x10A);
  const auto first = orv_webrtc_now_us();
  const auto second = orv_webrtc_now_us();
  EXPECT_GT(first, 0);
  // Less-or-equal, because two readings taken back to back may fall in the same microsecond; only
  // a clock that steps backwards fails.
  EXPECT_LE(first, second);
}

// A configuration text padded with spaces to exactly `size` bytes.
std::string padded(const json& config, std::size_t size) {
  // `size` must be at least the length of the dumped text: the subtraction is unsigned, so a
  // shorter `size` would wrap to a huge count and make `append` throw. Trailing spaces are plain
  // JSON whitespace, so the padding changes the length and not the meaning. A dump of 900 bytes
  // padded to 16384, for instance, gets 15484 spaces.
  auto text = config.dump();
  text.append(size - text.size(), ' ');
  return text;
}

// Length cases call the C function directly, because pointer and length have to be chosen
// separately there; the syntax cases go through `create_text`. One `HostSide` serves every call,
// so its event list collects whatever any of them might emit.
TEST(Create, RefusesTextsOfBadLengthOrSyntax) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  // One text serves three cases: refused with a stated length of 0, refused with one more space at
  // 16385 bytes, and accepted as it is. Since the content stays valid JSON, only the length can
  // decide between the last two.
  const auto valid = padded(internet_config("player"), 16384);
  const orv_webrtc_video_backend encoder{};
  const orv_webrtc_decoder_backend decoder{};
  HostSide side;
  EXPECT_EQ(orv_webrtc_create(nullptr, 10, side.callbacks(), encoder, decoder), nullptr);
  EXPECT_EQ(orv_webrtc_create(valid.data(), 0, side.callbacks(), encoder, decoder), nullptr);
  // The temporary string lives until the end of the whole expression, so the pointer from `data()`
  // stays valid during the call.
  EXPECT_EQ(orv_webrtc_create((valid + " ").data(), 16385, side.callbacks(), encoder, decoder), nullptr);
  // Three different failures: a text that ends early, a comment (which standard JSON does not
  // have) before an otherwise usable configuration, and well-formed JSON whose top level is an
  // array instead of an object.
  EXPECT_EQ(side.create_text("{\"role\": "), nullptr);
  EXPECT_EQ(side.create_text("/* c */" + internet_config("player").dump()), nullptr);
  EXPECT_EQ(side.create_text("[]"), nullptr);
  // Exactly 16,384 bytes is accepted.
  EXPECT_NE(side.create_text(valid), nullptr);
  // The accepted peer is destroyed before the events are read, so the check below covers its
  // creation and teardown along with the refusals above.
  side.destroy();
  EXPECT_TRUE(side.events().empty()) << "a refused or destroyed peer emits nothing";
}

// One row of the table: `role` and `local` pick a starting configuration, `change` edits it in
// place, and `accepted` tells whether creating a peer from the result must succeed.
struct ConfigCase {
  const char* name;
  const char* role;
  bool local;
  // Has to hold a callable even when nothing is to be changed, as calling an empty `std::function`
  // throws; the "as written" rows therefore pass a lambda that does nothing.
  std::function<void(json&)> change;
  bool accepted;
};

// Returns a new configuration by value, so one row's edits cannot leak into the next.
json base(const ConfigCase& c) {
  return c.local ? local_config(c.role, host_address, player_address) : internet_config(c.role);
}

// Starts from an explicit array so that a count of 0 would give `[]` and not null. The entries are
// identical, which leaves the count as the only difference between the rows with 32 and 33
// servers.
json ice_servers(std::size_t count) {
  json list = json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back({{"urls", {"stun:stun.invalid:3478"}}});
  return list;
}

// Limits are tried from both sides where the table has a pair, such as `remaining_ms` 120000
// against 120001. A new rule needs only a new row.
TEST(Create, AcceptsAndRefusesConfigurationsByTheRules) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  const ConfigCase cases[] = {
      {"internet player as written", "player", false, [](json&) {}, true},
      {"internet host as written", "host", false, [](json&) {}, true},
      {"local player as written", "player", true, [](json&) {}, true},
      {"local host as written", "host", true, [](json&) {}, true},
      {"connection kind absent means internet", "player", false, [](json& c) { c.erase("connection_kind"); }, true},
      {"remaining_ms 120000", "player", false, [](json& c) { c["remaining_ms"] = 120000; }, true},
      {"remaining_ms 0", "player", false, [](json& c) { c["remaining_ms"] = 0; }, false},
      {"remaining_ms 120001", "player", false, [](json& c) { c["remaining_ms"] = 120001; }, false},
      {"remaining_ms as a float", "player", false, [](json& c) { c["remaining_ms"] = 1000.0; }, false},
      {"role missing", "player", false, [](json& c) { c.erase("role"); }, false},
      {"role in upper case", "player", false, [](json& c) { c["role"] = "HOST"; }, false},
      {"profile present", "player", false, [](json& c) { c["profile"] = "x"; }, false},
      {"connection kind LOCAL", "player", false, [](json& c) { c["connection_kind"] = "LOCAL"; }, false},
      {"transport_epoch 0", "player", false, [](json& c) { c["transport_epoch"] = 0; }, false},
      {"transport_epoch 2^31", "player", false, [](json& c) { c["transport_epoch"] = 2147483648u; }, false},
      {"pairing_generation missing", "player", false, [](json& c) { c.erase("pairing_generation"); }, false},
      {"attempt id with an upper-case letter", "player", false,
       [](json& c) { c["access_request_id"] = "123E4567-e89b-12d3-a456-426614174000"; }, false},
      {"attempt id too short", "player", false,
       [](json& c) { c["access_request_id"] = "123e4567-e89b-12d3-a456-42661417400"; }, false},
      {"attempt id without dashes", "player", false,
       [](json& c) { c["access_request_id"] = "123e4567e89b12d3a456426614174000"; }, true},
      {"media with an odd width", "player", false, [](json& c) { c["media"]["width"] = 1919; }, false},
      {"media missing", "player", false, [](json& c) { c.erase("media"); }, false},
      {"33 ICE servers", "player", false, [](json& c) { c["ice_servers"] = ice_servers(33); }, false},
      {"32 ICE servers", "player", false, [](json& c) { c["ice_servers"] = ice_servers(32); }, true},
      {"ICE server of another scheme", "player", false,
       [](json& c) { c["ice_servers"] = {{{"urls", {"http://turn.invalid"}}}}; }, false},
      {"ICE server without username", "player", false,
       [](json& c) { c["ice_servers"] = {{{"urls", {"stun:stun.invalid"}}}}; }, true},
      {"TURN server without username (the library refuses it)", "player", false,
       [](json& c) { c["ice_servers"] = {{{"urls", {"turn:turn.invalid"}}, {"credential", "x"}}}; }, false},
      {"TURN server with username and credential", "player", false,
       [](json& c) { c["ice_servers"] = {{{"urls", {"turn:turn.invalid"}}, {"username", "u"}, {"credential", "x"}}}; },
       true},
      {"ICE username of 513 bytes", "player", false,
       [](json& c) { c["ice_servers"] = {{{"urls", {"turn:t.invalid"}}, {"username", std::string(513, 'u')}}}; },
       false},
      {"ICE server with no urls", "player", false, [](json& c) { c["ice_servers"] = {{{"urls", json::array()}}}; },
       false},
      {"ice_servers missing", "player", false, [](json& c) { c.erase("ice_servers"); }, false},
      {"relay only on internet", "player", false, [](json& c) { c["relay_only"] = true; }, true},
      {"relay only not a boolean", "player", false, [](json& c) { c["relay_only"] = "yes"; }, false},
      {"video formats empty", "player", false, [](json& c) { c["video_formats"] = json::array(); }, false},
      {"video formats missing", "player", false, [](json& c) { c.erase("video_formats"); }, false},
      {"video format VP8", "player", false, [](json& c) { c["video_formats"][0]["name"] = "VP8"; }, false},
      {"video format with a third member", "player", false, [](json& c) { c["video_formats"][0]["x"] = 1; }, false},
      {"video format parameter with a line feed", "player", false,
       [](json& c) { c["video_formats"][0]["parameters"]["a"] = "b\n"; }, false},
      {"video format parameter not a string", "host", false,
       [](json& c) { c["video_formats"][0]["parameters"]["a"] = 1; }, false},
      {"17 video formats", "host", false,
       [](json& c) {
         // Sixteen copies on top of the entry being copied bring the list to at least seventeen.
         for (int i = 0; i < 16; ++i) c["video_formats"].push_back(c["video_formats"][0]);
       },
       false},
      {"local: equal native ids", "player", true, [](json& c) { c["player_native_id"] = c["host_native_id"]; },
       false},
      {"local: equal fingerprints", "player", true, [](json& c) { c["player_fingerprint"] = c["host_fingerprint"]; },
       false},
      {"local: upper-case session id", "player", true,
       [](json& c) { c["native_session_id"] = std::string(32, 'A'); }, false},
      {"local: native id with a tab", "player", true, [](json& c) { c["host_native_id"] = "a\tb"; }, false},
      {"local: room id present", "player", true, [](json& c) { c["room_id"] = "r"; }, false},
      {"local: pairing generation present", "player", true, [](json& c) { c["pairing_generation"] = 1; }, false},
      {"local: ICE servers not empty", "player", true, [](json& c) { c["ice_servers"] = ice_servers(1); }, false},
      {"local: ICE servers missing", "player", true, [](json& c) { c.erase("ice_servers"); }, false},
      {"local: relay only", "player", true, [](json& c) { c["relay_only"] = true; }, false},
      {"local: relay only false", "player", true, [](json& c) { c["relay_only"] = false; }, true},
      {"local: no local addresses", "player", true, [](json& c) { c["local_addresses"] = json::array(); }, false},
      {"local: address with a space", "player", true, [](json& c) { c["peer_addresses"] = {"10.0.0.1 x"}; }, false},
      {"local: attempt id with dashes", "player", true,
       [](json& c) { c["attempt_id"] = "123e4567-e89b-12d3-a456-426614174000"; }, false},
  };
  for (const auto& c : cases) {
    auto config = base(c);
    c.change(config);
    HostSide side;
    // A non-fatal check labelled with the row's name, so one run reports all the rows that
    // disagree.
    EXPECT_EQ(side.create(config) != nullptr, c.accepted) << c.name;
  }
}

// Clears one callback at a time and leaves the rest in place, so a refusal cannot be put down to
// another callback cleared by an earlier row.
TEST(Create, RequiresTheFourMandatoryCallbacks) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  const auto text = internet_config("player").dump();
  using Clear = std::function<void(orv_webrtc_callbacks&)>;
  const std::pair<const char*, Clear> cases[] = {
      {"permitted", [](orv_webrtc_callbacks& c) { c.permitted = nullptr; }},
      {"verify_binding", [](orv_webrtc_callbacks& c) { c.verify_binding = nullptr; }},
      {"on_event", [](orv_webrtc_callbacks& c) { c.on_event = nullptr; }},
      {"on_stream_data", [](orv_webrtc_callbacks& c) { c.on_stream_data = nullptr; }},
  };
  for (const auto& [name, clear] : cases) {
    HostSide side;
    // A local copy: `clear` works on this one and not on the table `side` hands out.
    auto callbacks = side.callbacks();
    clear(callbacks);
    EXPECT_EQ(orv_webrtc_create(text.data(), static_cast<unsigned>(text.size()), callbacks, {}, {}), nullptr)
        << name;
  }
}

// Fills sixteen places from separate sides, then uses the last side to show that the limit holds
// and that destroying a peer frees a place.
TEST(Create, HoldsSixteenPeersAndIssuesIncreasingHandles) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  HostSide sides[17];
  std::uintptr_t largest = 0;
  for (int i = 0; i < 16; ++i) {
    ASSERT_NE(sides[i].create(internet_config("host")), nullptr) << i;
    // Compared as integers, because ordering unrelated pointers with `>` has no specified result
    // in C++.
    const auto value = reinterpret_cast<std::uintptr_t>(sides[i].handle());
    EXPECT_GT(value, largest);
    largest = value;
  }
  // This side has created nothing before, so the limit counts peers across sides and not per side.
  EXPECT_EQ(sides[16].create(internet_config("host")), nullptr) << "the seventeenth peer";
  sides[3].destroy();
  ASSERT_NE(sides[16].create(internet_config("host")), nullptr);
  // `largest` is still the sixteenth handle. The new peer takes the place freed by `sides[3]` but
  // gets a higher value, so a leftover copy of the destroyed handle cannot name the new peer.
  EXPECT_GT(reinterpret_cast<std::uintptr_t>(sides[16].handle()), largest);
}

}  // namespace
}  // namespace orv::test
