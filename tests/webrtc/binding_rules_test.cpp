// The bind text's checks against a configuration and the fingerprints of the
// descriptions in use, one refusal per row.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "binding.h"
#include "orv/internet/canonical.h"

namespace orv::internet::webrtc {
namespace {

using json = nlohmann::json;

// The DTLS fingerprints of the two sides use other digits than the 'a' and 'b' device fingerprints
// below, so a check that compared the wrong pair would fail.
const std::string host_fp(64, '1');
const std::string player_fp(64, '2');

// Configuration and binding both take their media from here, so an unchanged binding asks for
// exactly what the configuration allows, and a row can go just above or below one limit.
json media() {
  return {{"width", 1280},   {"height", 720},        {"fps", 60},          {"bitrate_mbps", 20},
          {"codec", "h264"}, {"codec_profile", "high"}, {"fps_mode", "normal"}, {"bit_depth", 8},
          {"chroma", "420"}, {"audio_codec", "opus"}, {"audio_channels", 2}, {"audio_sample_rate", 48000}};
}

// The device, native and fingerprint values, the access request, the pairing generation and the
// transport epoch repeat in internet_binding and must stay equal there, or the "as issued" row is
// refused.
json internet_config(const std::string& role) {
  return {{"role", role},
          {"remaining_ms", 60000},
          {"transport_epoch", 7},
          {"media", media()},
          {"ice_servers", json::array()},
          {"connection_kind", "internet"},
          {"pairing_generation", 3},
          {"access_request_id", "123e4567-e89b-12d3-a456-426614174000"},
          {"room_id", "r0000000000000000000000000000000000000000000"},
          {"host_device_id", "host-device"},
          {"player_device_id", "player-device"},
          {"host_native_id", "host-native"},
          {"player_native_id", "player-native"},
          {"host_fingerprint", std::string(64, 'a')},
          {"player_fingerprint", std::string(64, 'b')}};
}

// A complete binding with 17 top-level keys that check_binding accepts as it stands. The rows
// below each start from a fresh one and alter it, so a change here reaches every test in the file.
json internet_binding() {
  return {{"access_request_id", "123e4567-e89b-12d3-a456-426614174000"},
          {"host_device_id", "host-device"},
          {"player_device_id", "player-device"},
          {"host_native_id", "host-native"},
          {"player_native_id", "player-native"},
          {"host_fingerprint", std::string(64, 'a')},
          {"player_fingerprint", std::string(64, 'b')},
          {"pairing_generation", 3},
          {"native_session_id", std::string(32, '1')},
          {"native_authorization_generation", std::string(32, '2')},
          {"source_generation", std::string(32, '3')},
          {"rtc",
           {{"version", 10},
            {"stack", "libwebrtc"},
            {"transport_epoch", 7},
            {"host_dtls_sha256", host_fp},
            {"player_dtls_sha256", player_fp}}},
          {"media", media()},
          {"scopes", {"screen", "audio", "input"}},
          {"expires_at", "2030-01-01T00:00:00Z"},
          {"transport_engine", "libwebrtc"},
          {"session_lifetime", "host_consent"}};
}

// The digest is computed after the row's change, so it always fits the altered binding, and a
// refusal comes from the rule under test instead of a digest mismatch.
std::string text_of(const json& binding) {
  return json{{"binding", binding}, {"binding_digest", canonical_digest(binding)}}.dump();
}

// Turns the outcome into text so that one table can hold both results: the message of the
// exception, which is the refusal code, or "accepted" when nothing is thrown.
std::string code_of(const std::function<void()>& body) {
  try {
    body();
    return "accepted";
  } catch (const std::exception& error) {
    return error.what();
  }
}

// The fingerprints are passed with the configured role's own side first and the other side second,
// so they change places for a player.
std::string check(const std::string& text, const std::string& role = "host") {
  const PeerConfig config(internet_config(role), true);
  const bool host = role == "host";
  return code_of([&] { check_binding(text, config, host ? host_fp : player_fp, host ? player_fp : host_fp); });
}

// Each row makes one change to a valid binding and names the code expected for it. The bounds are
// tight: 21 Mbps against the configured 20 is refused, while 30 frames against 60 is accepted,
// since a binding may ask for less but not for more. Scopes are compared without regard to order,
// yet a repeated, unknown or missing one is refused.
TEST(BindingRules, EachRuleRefusesWithItsCode) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* code;
  } cases[] = {
      {"as issued", [](json&) {}, "accepted"},
      {"missing expires_at", [](json& b) { b.erase("expires_at"); }, "RTC_SCHEMA"},
      {"eighteenth key", [](json& b) { b["extra"] = 1; }, "RTC_SCHEMA"},
      {"transport engine", [](json& b) { b["transport_engine"] = "other"; }, "INTERNET_TRANSPORT_INVALID"},
      {"session lifetime", [](json& b) { b["session_lifetime"] = "forever"; }, "RTC_SESSION_LIFETIME"},
      {"transport epoch", [](json& b) { b["rtc"]["transport_epoch"] = 8; }, "RTC_DTLS_BINDING"},
      {"fingerprints swapped",
       [](json& b) { std::swap(b["rtc"]["host_dtls_sha256"], b["rtc"]["player_dtls_sha256"]); }, "RTC_DTLS_BINDING"},
      {"other device", [](json& b) { b["player_device_id"] = "someone"; }, "RTC_NATIVE_BINDING"},
      {"other generation", [](json& b) { b["pairing_generation"] = 4; }, "RTC_NATIVE_BINDING"},
      {"scope repeated", [](json& b) { b["scopes"] = {"screen", "audio", "audio"}; }, "RTC_SCOPES"},
      {"scope missing", [](json& b) { b["scopes"] = {"screen"}; }, "RTC_SCOPES"},
      {"scope unknown", [](json& b) { b["scopes"] = {"screen", "audio", "files"}; }, "RTC_SCOPES"},
      {"scopes in another order", [](json& b) { b["scopes"] = {"audio", "screen"}; }, "accepted"},
      {"native id upper case", [](json& b) { b["native_session_id"] = std::string(32, 'A'); }, "RTC_NATIVE_BINDING"},
      {"wider media", [](json& b) { b["media"]["width"] = 1920; b["media"]["height"] = 1080; }, "RTC_MEDIA_ESCALATION"},
      {"more bitrate", [](json& b) { b["media"]["bitrate_mbps"] = 21; }, "RTC_MEDIA_ESCALATION"},
      {"fewer frames", [](json& b) { b["media"]["fps"] = 30; }, "accepted"},
  };
  for (const auto& c : cases) {
    // A new binding per row keeps one row's change from carrying over into the next.
    auto binding = internet_binding();
    c.change(binding);
    EXPECT_EQ(check(text_of(binding)), c.code) << c.name;
  }
}

// A local session's binding names the issuer "local" and repeats the
// configuration's own identifiers (15 keys).
json local_config(const std::string& role) {
  // Derived from the internet configuration so that the media, native identifiers and fingerprints
  // stay the same; the five keys removed here belong to the internet kind only.
  auto config = internet_config(role);
  for (const char* key : {"access_request_id", "room_id", "host_device_id", "player_device_id", "pairing_generation"}) {
    config.erase(key);
  }
  config["connection_kind"] = "local";
  config["attempt_id"] = "0123456789abcdef0123456789abcdef";
  // For a local session these three generations are in the configuration itself. They equal the
  // values that internet_binding holds and local_binding inherits, and a binding with a different
  // source generation is refused.
  config["native_session_id"] = std::string(32, '1');
  config["native_authorization_generation"] = std::string(32, '2');
  config["source_generation"] = std::string(32, '3');
  config["local_addresses"] = {"10.77.0.1"};
  config["peer_addresses"] = {"10.77.0.2"};
  return config;
}

json local_binding() {
  // Taking away five of the 17 internet keys and adding three gives the 15 keys of a local
  // binding.
  auto binding = internet_binding();
  for (const char* key : {"access_request_id", "host_device_id", "player_device_id", "pairing_generation", "expires_at"}) {
    binding.erase(key);
  }
  binding["issuer"] = "local";
  binding["version"] = 1;
  // Must be the same text as in local_config; the "another attempt" row shows the refusal when it
  // differs.
  binding["attempt_id"] = "0123456789abcdef0123456789abcdef";
  return binding;
}

// The key set is checked exactly: one internet key too many or a missing issuer both give
// RTC_SCHEMA. An identifier that differs from the configuration gives RTC_LOCAL_ISSUER here, where
// an internet binding reports RTC_NATIVE_BINDING. A version with the right digit but the wrong
// type is refused like a wrong number.
TEST(BindingRules, ALocalBindingNamesTheLocalIssuerAndTheConfigurationsIdentifiers) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* code;
  } cases[] = {
      {"as issued", [](json&) {}, "accepted"},
      {"an internet key added", [](json& b) { b["expires_at"] = "2030-01-01T00:00:00Z"; }, "RTC_SCHEMA"},
      {"issuer missing", [](json& b) { b.erase("issuer"); }, "RTC_SCHEMA"},
      {"another issuer", [](json& b) { b["issuer"] = "pairing"; }, "RTC_LOCAL_ISSUER"},
      {"version 2", [](json& b) { b["version"] = 2; }, "RTC_RANGE"},
      {"version as text", [](json& b) { b["version"] = "1"; }, "RTC_RANGE"},
      {"another attempt", [](json& b) { b["attempt_id"] = std::string(32, 'f'); }, "RTC_LOCAL_ISSUER"},
      {"another host", [](json& b) { b["host_native_id"] = "someone"; }, "RTC_LOCAL_ISSUER"},
      {"another player certificate", [](json& b) { b["player_fingerprint"] = std::string(64, 'c'); },
       "RTC_LOCAL_ISSUER"},
      {"another source generation", [](json& b) { b["source_generation"] = std::string(32, '4'); },
       "RTC_LOCAL_ISSUER"},
      {"scopes with input", [](json& b) { b["scopes"] = {"screen", "audio", "input"}; }, "accepted"},
  };
  // One configuration serves all rows, as only the binding changes.
  const PeerConfig config(local_config("host"), true);
  for (const auto& c : cases) {
    auto binding = local_binding();
    c.change(binding);
    EXPECT_EQ(code_of([&] { check_binding(text_of(binding), config, host_fp, player_fp); }), c.code) << c.name;
  }
  // An internet binding is not a local one.
  EXPECT_EQ(code_of([&] { check_binding(text_of(internet_binding()), config, host_fp, player_fp); }), "RTC_SCHEMA");
}

// These rows keep the binding valid and damage only the text around it. A wrong shape gives
// RTC_SCHEMA, whereas a digest that does not match character for character gives
// RTC_NATIVE_BINDING, even if only its letter case differs.
TEST(BindingRules, TheBindTextItselfIsCheckedStrictly) {
  const auto binding = internet_binding();
  const auto digest = canonical_digest(binding);
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string text;
    const char* code;
  } cases[] = {
      {"third top-level key", json{{"binding", binding}, {"binding_digest", digest}, {"x", 1}}.dump(), "RTC_SCHEMA"},
      {"upper-case digest", json{{"binding", binding}, {"binding_digest", upper}}.dump(), "RTC_NATIVE_BINDING"},
      {"digest of other text", json{{"binding", binding}, {"binding_digest", std::string(64, '0')}}.dump(),
       "RTC_NATIVE_BINDING"},
      {"not JSON", "{", "RTC_SCHEMA"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.text), c.code) << c.name;
}

// Runs as the player, so the player's fingerprint goes first. Putting "input" at the front of the
// first list shows that its presence counts and not its position.
TEST(BindingRules, ScopesDecideWhetherInputIsGranted) {
  const PeerConfig config(internet_config("player"), true);
  for (const auto& [scopes, granted] : {std::pair{json{"input", "audio", "screen"}, true},
                                        std::pair{json{"audio", "screen"}, false}}) {
    auto binding = internet_binding();
    binding["scopes"] = scopes;
    EXPECT_EQ(check_binding(text_of(binding), config, player_fp, host_fp).input_granted, granted) << scopes.dump();
  }
}

// Covers the three ways bound_digest can end: it returns the digest, returns an empty string for
// another operation, or throws. The 513 blanks are not valid JSON either, so getting the limit
// code shows that the size is checked before the content.
TEST(BindingRules, BoundOperationOnTheBootstrapStream) {
  const std::string digest(64, 'c');
  struct Case {
    const char* name;
    std::string message;
    const char* result;
  } cases[] = {
      {"bound", json{{"op", "bound"}, {"binding_digest", digest}}.dump(), "digest"},
      {"another operation", json{{"op", "media_boundary"}}.dump(), "other"},
      {"extra key", json{{"op", "bound"}, {"binding_digest", digest}, {"x", 1}}.dump(), "RTC_BOOTSTRAP_BINDING"},
      {"upper-case digest", json{{"op", "bound"}, {"binding_digest", std::string(64, 'C')}}.dump(),
       "RTC_BOOTSTRAP_BINDING"},
      {"513 bytes", std::string(513, ' '), "RTC_BOOTSTRAP_LIMIT"},
  };
  for (const auto& c : cases) {
    std::string found;
    const auto code = code_of([&] { found = bound_digest(c.message); });
    // A thrown code wins, then an empty result reads as "other" and the expected digest as
    // "digest". Anything else becomes "?", which no row expects, so a wrong digest fails the test.
    const std::string result = code != "accepted" ? code : found.empty() ? "other" : found == digest ? "digest" : "?";
    EXPECT_EQ(result, c.result) << c.name;
  }
}

}  // namespace
}  // namespace orv::internet::webrtc
