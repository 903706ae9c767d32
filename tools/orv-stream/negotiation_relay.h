// The negotiation both sides carry over the rendezvous: a peer's
// "description" and "candidate" events out, the other side's into the peer.
#pragma once

#include <nlohmann/json.hpp>

#include "rendezvous.h"

namespace orv::stream {

// Sends the event when it is a "description" or a "candidate"; true if it was one.
bool send_negotiation(Rendezvous& rendezvous, const nlohmann::json& event);
// Hands a received "description" or "candidate" message to the peer; true if
// it was one. A message missing a member raises (nlohmann::json errors).
bool apply_negotiation(void* peer, const nlohmann::json& message);

}  // namespace orv::stream
