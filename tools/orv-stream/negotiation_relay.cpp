/*
 * Translates between the engine's negotiation events and the rendezvous messages: what one side
 * sends with send_negotiation, the other feeds to its peer with apply_negotiation, and a false
 * result leaves anything else to the caller.
 */
#include "negotiation_relay.h"

#include <string>

#include "orv_webrtc.h"

namespace orv::stream {

bool send_negotiation(Rendezvous& rendezvous, const nlohmann::json& event) {
  const auto name = event.value("event", "");
  if (name == "description") {
    // The event's own "type" travels as "sdp_type", because "type" in a message names the kind of
    // message.
    rendezvous.send({{"type", "description"}, {"sdp_type", event.at("type")}, {"sdp", event.at("sdp")},
                     {"epoch", event.at("negotiation_epoch")}});
    return true;
  }
  if (name == "candidate") {
    rendezvous.send({{"type", "candidate"}, {"mid", event.at("mid")}, {"mline", event.at("mline")},
                     {"candidate", event.at("candidate")}, {"epoch", event.at("negotiation_epoch")}});
    return true;
  }
  return false;
}

bool apply_negotiation(void* peer, const nlohmann::json& message) {
  const auto type = message.value("type", "");
  if (type == "description") {
    // The temporary strings live until the call returns. A missing member raises before the engine
    // is called.
    orv_webrtc_description(peer, message.at("sdp_type").get<std::string>().c_str(),
                           message.at("sdp").get<std::string>().c_str(), message.at("epoch").get<int>());
    return true;
  }
  if (type == "candidate") {
    orv_webrtc_candidate(peer, message.at("mid").get<std::string>().c_str(), message.at("mline").get<int>(),
                         message.at("candidate").get<std::string>().c_str(), message.at("epoch").get<int>());
    return true;
  }
  return false;
}

}  // namespace orv::stream
