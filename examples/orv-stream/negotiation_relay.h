// The negotiation both sides carry to the other, whatever carries it: a
// peer's "description" and "candidate" events go out as signals ("offer",
// "answer", "candidate", with the payloads of the signaling protocol), and
// the other side's signals go into the peer. The TCP rendezvous and the
// signaling service are the two links.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace orv::stream {

// A way to the other side for signals ({"type", "payload"}).
class SignalLink {
 public:
  virtual ~SignalLink() = default;
  // Sends one signal; false once the link is gone. Any thread.
  virtual bool send_signal(const nlohmann::json& signal) = 0;
};

// The signal of a peer's "description" or "candidate" event; nothing for any
// other event. A malformed event raises (nlohmann::json errors).
std::optional<nlohmann::json> signal_of(const nlohmann::json& event, std::int32_t transport_epoch);
// Sends the event when it is a "description" or a "candidate"; true if it was one.
bool send_negotiation(SignalLink& link, const nlohmann::json& event, std::int32_t transport_epoch = 1);
// Sends the "cancel" signal: this side ends the session.
bool send_cancel(SignalLink& link, std::int32_t transport_epoch);
// Hands an "offer", "answer" or "candidate" signal to the peer; true if it was
// one. A signal missing a member raises (nlohmann::json errors).
bool apply_signal(void* peer, const nlohmann::json& signal);
// The rendezvous carries a signal as {"type": "signal", "signal": ...}: hands
// it to the peer; true if the message was one.
bool apply_negotiation(void* peer, const nlohmann::json& message);

}  // namespace orv::stream
