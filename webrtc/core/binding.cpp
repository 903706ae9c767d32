/*
 * Decides whether a bind text fits the current session, and reads the digest out of a bootstrap
 * message. check_binding parses the text, then checks schema, identity, fingerprints,
 * configuration, scopes, digest and media limits in turn, throwing a code at the first mismatch,
 * so a Binding comes back only when all of them held. bound_digest works apart from it, and
 * nothing here keeps state between calls.
 */
#include "binding.h"

#include <array>
#include <set>

#include "failure.h"
#include "orv/internet/canonical.h"
#include "orv/internet/formats.h"
#include "orv/internet/nesting.h"
#include "orv/internet/readers.h"

namespace orv::internet::webrtc {
namespace {

constexpr std::array<const char*, 2> bind_text_keys = {"binding", "binding_digest"};
constexpr std::array<const char*, 17> internet_keys = {
    "access_request_id", "host_device_id",    "player_device_id", "host_native_id",
    "player_native_id",  "host_fingerprint",  "player_fingerprint", "pairing_generation",
    "native_session_id", "native_authorization_generation", "source_generation", "rtc",
    "media",             "scopes",            "expires_at",       "transport_engine",
    "session_lifetime"};
constexpr std::array<const char*, 15> local_keys = {
    "issuer", "version", "attempt_id", "host_native_id", "player_native_id", "host_fingerprint",
    "player_fingerprint", "native_session_id", "native_authorization_generation", "source_generation",
    "transport_engine", "session_lifetime", "rtc", "media", "scopes"};
constexpr std::array<const char*, 3> native_fields = {"native_session_id", "native_authorization_generation",
                                                      "source_generation"};
constexpr std::size_t max_bootstrap_message = 512;

bool string_equal(const nlohmann::json& value, const char* text) { return value.is_string() && value == text; }

// The configuration's value under `key` equals the binding's.
bool same_as_config(const nlohmann::json& binding, const nlohmann::json& config, const char* key) {
  // A key absent from the configuration counts as a mismatch, while one absent from the binding
  // makes at() throw, so the binding's fields are checked first.
  const auto found = config.find(key);
  return found != config.end() && *found == binding.at(key);
}

void check_scopes(const nlohmann::json& scopes, bool& input_granted) {
  if (!scopes.is_array()) fail("RTC_SCOPES");
  // Order is ignored but repeats are not: ["audio", "screen"] passes without input, ["screen",
  // "audio", "screen"] fails at the third entry, and ["screen", "input"] fails the comparison
  // below because audio is missing.
  std::set<std::string> seen;
  for (const auto& scope : scopes) {
    if (!scope.is_string() || !seen.insert(scope.get<std::string>()).second) fail("RTC_SCOPES");
  }
  const std::set<std::string> plain = {"screen", "audio"};
  const std::set<std::string> with_input = {"screen", "audio", "input"};
  if (seen != plain && seen != with_input) fail("RTC_SCOPES");
  input_granted = seen == with_input;
}

}  // namespace

bool fingerprints_match(const Identity& identity, bool is_host, const std::string& local_fingerprint,
                        const std::string& remote_fingerprint) {
  const auto& own = is_host ? identity.host_dtls_sha256 : identity.player_dtls_sha256;
  const auto& other = is_host ? identity.player_dtls_sha256 : identity.host_dtls_sha256;
  // The hex64 tests come on top of equality, so two equal strings of the wrong shape still do not
  // match. On the host, local is compared with host_dtls_sha256 and remote with
  // player_dtls_sha256; on the player the two swap.
  return hex64(local_fingerprint) && hex64(remote_fingerprint) && local_fingerprint == own &&
         remote_fingerprint == other;
}

Binding check_binding(const std::string& text, const PeerConfig& config, const std::string& local_fingerprint,
                      const std::string& remote_fingerprint) {
  if (!nested_within(text)) fail("RTC_SCHEMA");
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) fail("RTC_SCHEMA");
  fields(parsed, bind_text_keys);
  const auto& binding = parsed["binding"];
  if (!binding.is_object()) fail("RTC_SCHEMA");
  // Must precede the lookups below: binding is const, and operator[] on a const object requires
  // the key to exist.
  if (config.local()) {
    fields(binding, local_keys);
  } else {
    fields(binding, internet_keys);
  }
  if (!string_equal(binding["transport_engine"], "libwebrtc")) fail("INTERNET_TRANSPORT_INVALID");
  if (!string_equal(binding["session_lifetime"], "host_consent")) fail("RTC_SESSION_LIFETIME");

  Binding result;
  result.identity = Identity::parse(binding["rtc"]);
  if (result.identity.stack != "libwebrtc") fail("RTC_STACK");
  result.media = Media::parse(binding["media"]);

  if (result.identity.transport_epoch != config.transport_epoch()) fail("RTC_DTLS_BINDING");
  if (!fingerprints_match(result.identity, config.is_host(), local_fingerprint, remote_fingerprint)) {
    fail("RTC_DTLS_BINDING");
  }

  const auto& document = config.document();
  if (config.local()) {
    if (!string_equal(binding["issuer"], "local")) fail("RTC_LOCAL_ISSUER");
    // The type test matters because nlohmann::json compares numbers across types: 1.0 == 1 holds,
    // yet 1.0 is refused here.
    if (!binding["version"].is_number_integer() || binding["version"] != 1) fail("RTC_RANGE");
    check_local_connection(document);
    for (const char* key : {"attempt_id", "host_native_id", "player_native_id", "host_fingerprint",
                            "player_fingerprint", "native_session_id", "native_authorization_generation",
                            "source_generation"}) {
      if (!same_as_config(binding, document, key)) fail("RTC_LOCAL_ISSUER");
    }
  } else {
    for (const char* key : {"access_request_id", "host_device_id", "player_device_id", "host_native_id",
                            "player_native_id", "host_fingerprint", "player_fingerprint", "pairing_generation"}) {
      if (!same_as_config(binding, document, key)) fail("RTC_NATIVE_BINDING");
    }
  }
  check_scopes(binding["scopes"], result.input_granted);

  // A shape check for both modes; local mode has already compared these three with the
  // configuration as well.
  for (const char* key : native_fields) {
    const auto& value = binding[key];
    if (!value.is_string() || !hex32(value.get<std::string>())) fail("RTC_NATIVE_BINDING");
  }

  // Computed over the inner object alone, since the digest sent beside it cannot cover itself.
  result.digest = canonical_digest(binding);
  if (!parsed["binding_digest"].is_string() || parsed["binding_digest"] != result.digest) fail("RTC_NATIVE_BINDING");

  const auto& configured = config.media();
  // The configuration is a ceiling and equality passes: with 1920x1080 configured, 1280x1080 is
  // accepted, but 1080x1920 is refused for its height although the pixel count is the same.
  if (result.media.width > configured.width || result.media.height > configured.height ||
      result.media.fps > configured.fps || result.media.bitrate_mbps > configured.bitrate_mbps) {
    fail("RTC_MEDIA_ESCALATION");
  }
  return result;
}

std::string bound_digest(const std::string& message) {
  if (message.size() > max_bootstrap_message) fail("RTC_BOOTSTRAP_LIMIT");
  const auto parsed = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  // Text that is not JSON parses to a discarded value, which is no object, so it returns empty
  // like any other operation. The is_object test must come first because value() throws on other
  // types.
  if (!parsed.is_object() || !string_equal(parsed.value("op", nlohmann::json()), "bound")) return {};
  // Once op is "bound", a malformed message is an error: {"op":"bound"} has one member and fails
  // on size.
  if (parsed.size() != 2 || !parsed.contains("binding_digest") || !parsed["binding_digest"].is_string() ||
      !hex64(parsed["binding_digest"].get<std::string>())) {
    fail("RTC_BOOTSTRAP_BINDING");
  }
  return parsed["binding_digest"].get<std::string>();
}

}  // namespace orv::internet::webrtc
