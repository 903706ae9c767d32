/*
 * Translates between a peer's negotiation events and the signals that travel over a SignalLink.
 * Outgoing events pass through signal_of() into send_negotiation(); incoming signals reach the
 * peer through apply_signal(), which apply_negotiation() calls after unwrapping a rendezvous
 * message. No state is kept here, so the epochs come from the caller or the message.
 */
#include "negotiation_relay.h"

#include <string>

#include "orv_webrtc.h"

namespace orv::stream {

namespace {

// The contract revision every signal carries.
constexpr int transport_version = 10;

}  // namespace

// The type stands both beside the payload and inside it. An event without a name gives nothing,
// while a description or candidate lacking a member throws from at().
std::optional<nlohmann::json> signal_of(const nlohmann::json& event, std::int32_t transport_epoch) {
  const auto name = event.value("event", "");
  if (name == "description") {
    const auto type = event.at("type").get<std::string>();
    return nlohmann::json{{"type", type},
                          {"payload",
                           {{"transport_version", transport_version},
                            {"transport_epoch", transport_epoch},
                            {"negotiation_epoch", event.at("negotiation_epoch")},
                            {"type", type},
                            {"sdp", event.at("sdp")}}}};
  }
  if (name == "candidate") {
    return nlohmann::json{{"type", "candidate"},
                          {"payload",
                           {{"transport_version", transport_version},
                            {"transport_epoch", transport_epoch},
                            {"negotiation_epoch", event.at("negotiation_epoch")},
                            {"candidate", event.at("candidate")},
                            {"mid", event.at("mid")},
                            {"mline", event.at("mline")}}}};
  }
  return std::nullopt;
}

bool send_negotiation(SignalLink& link, const nlohmann::json& event, std::int32_t transport_epoch) {
  const auto signal = signal_of(event, transport_epoch);
  if (!signal) return false;
  // The link's result is dropped: true tells the caller that the event was negotiation, not that
  // it was delivered.
  link.send_signal(*signal);
  return true;
}

bool send_cancel(SignalLink& link, std::int32_t transport_epoch) {
  return link.send_signal(
      {{"type", "cancel"}, {"payload", {{"transport_version", transport_version}, {"transport_epoch", transport_epoch}}}});
}

bool apply_signal(void* peer, const nlohmann::json& signal) {
  const auto type = signal.value("type", "");
  // Read before the type is known, so a signal of any type without a payload throws.
  const auto& payload = signal.at("payload");
  if (type == "offer" || type == "answer") {
    // The temporary strings behind these c_str() pointers live only until the call returns.
    orv_webrtc_description(peer, type.c_str(), payload.at("sdp").get<std::string>().c_str(),
                           payload.at("negotiation_epoch").get<int>());
    return true;
  }
  if (type == "candidate") {
    orv_webrtc_candidate(peer, payload.at("mid").get<std::string>().c_str(), payload.at("mline").get<int>(),
                         payload.at("candidate").get<std::string>().c_str(),
                         payload.at("negotiation_epoch").get<int>());
    return true;
  }
  return false;
}

bool apply_negotiation(void* peer, const nlohmann::json& message) {
  if (message.value("type", "") != "signal") return false;
  // The result is ignored, so a wrapped "cancel" also counts as handled although the peer gets
  // nothing.
  apply_signal(peer, message.at("signal"));
  return true;
}

}  // namespace orv::stream
