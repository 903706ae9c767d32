/*
 * Builds the JSON a test needs to bind two peers. bindable_config gives the configuration,
 * binding_for combines its fields with the DTLS digests of both peers, bind_text adds the digest
 * of the result, and bind_peer passes that text to one side. The DTLS digests have to be known
 * before the binding is built.
 */
#include "binding_documents.h"

#include "orv/internet/canonical.h"

namespace orv::test {

// The added identities are the same for either role, so both peers and the binding name the same
// pair.
json bindable_config(const std::string& role) {
  auto config = internet_config(role);
  config["host_native_id"] = "host-native";
  config["player_native_id"] = "player-native";
  config["host_fingerprint"] = std::string(64, 'a');
  config["player_fingerprint"] = std::string(64, 'b');
  return config;
}

json binding_for(const std::string& host_dtls, const std::string& player_dtls, const json& scopes) {
  const auto config = bindable_config("host");
  json binding = {{"native_session_id", std::string(32, '1')},
                  {"native_authorization_generation", std::string(32, '2')},
                  {"source_generation", std::string(32, '3')},
                  {"rtc",
                   {{"version", 10},
                    {"stack", "libwebrtc"},
                    {"transport_epoch", config["transport_epoch"]},
                    {"host_dtls_sha256", host_dtls},
                    {"player_dtls_sha256", player_dtls}}},
                  {"media", config["media"]},
                  {"scopes", scopes},
                  {"expires_at", "2030-01-01T00:00:00Z"},
                  {"transport_engine", "libwebrtc"},
                  {"session_lifetime", "host_consent"}};
  // Copied from the configuration rather than written out again, so the binding cannot drift from
  // it.
  for (const char* key : {"access_request_id", "host_device_id", "player_device_id", "host_native_id",
                          "player_native_id", "host_fingerprint", "player_fingerprint", "pairing_generation"}) {
    binding[key] = config[key];
  }
  return binding;
}

std::string bind_text(const json& binding) {
  // The digest covers the binding alone, not this wrapper; a test that changes a field afterwards
  // needs a new digest to keep the two consistent.
  return json{{"binding", binding}, {"binding_digest", internet::canonical_digest(binding)}}.dump();
}

int bind_peer(HostSide& side, const std::string& text) {
  return orv_webrtc_bind(side.handle(), text.data(), static_cast<unsigned>(text.size()));
}

}  // namespace orv::test
