// Binding documents as the pairing service would issue them, built by the
// test from the peers' own "description" events.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "host_application.h"

namespace orv::test {

// The internet configuration with the native identities a binding names.
json bindable_config(const std::string& role);
// A binding for the session of bindable_config with the two DTLS digests.
json binding_for(const std::string& host_dtls, const std::string& player_dtls, const json& scopes);
// The bind text: the binding and its digest.
std::string bind_text(const json& binding);
int bind_peer(HostSide& side, const std::string& text);

}  // namespace orv::test
