/*
 * Keeps the joined and ended flags of the signaling connection and turns its closing reason into a
 * readable message. link_handlers builds the functions through which the connection's events reach
 * this object, the session state and the peer. The flags live outside SessionState, so each change
 * also pokes that state to wake its waiters.
 */
#include "signaling_watch.h"

#include "modes.h"

namespace orv::stream {
namespace {

// What a person can do about a reason the connection ended with.
std::string meaning(const std::string& reason) {
  if (reason == "SIGNALING_CONNECT_FAILED") {
    return "no verified TLS connection to the service: is it running at the URL the library was built with, and "
           "is its CA trusted?";
  }
  if (reason == "SIGNALING_AUTH_DENIED") return "the service refused the grant's token";
  if (reason == "SIGNALING_ROOM_CLOSED") return "the service closed the session's room";
  if (reason == "PILOT_EXPIRED") return "the grant expired";
  if (reason == "SIGNALING_CONNECT_TIMEOUT") return "the room was not joined in time";
  if (reason == "SIGNALING_CLOSED") return "the service closed the connection";
  // An unlisted reason gives an empty text, and failure then leaves out the parentheses.
  return "";
}

}  // namespace

void SignalingWatch::joined() {
  joined_ = true;
  // The edit is empty on purpose: change is called for the notification it sends.
  state_.change([](auto&) {});
}

void SignalingWatch::closed(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    reason_ = reason;
  }
  // Set after the reason is stored, so whoever sees ended_ true also finds the reason.
  ended_ = true;
  state_.change([](auto&) {});
}

bool SignalingWatch::wait_joined(std::chrono::milliseconds limit) {
  state_.wait([this](const auto& s) { return joined_.load() || ended_.load() || s.interrupted; }, limit);
  // A room joined and then lost before this thread woke counts as not joined.
  return joined_.load() && !ended_.load();
}

std::string SignalingWatch::failure(const std::string& otherwise) const {
  if (!ended_.load()) return otherwise;
  std::lock_guard lock(mutex_);
  const auto why = meaning(reason_);
  return "signaling closed: " + reason_ + (why.empty() ? "" : " (" + why + ")");
}

SignalingLink::Handlers link_handlers(const std::string& side, const std::string& other, SessionState& state,
                                      SignalingWatch& signaling, std::atomic<void*>& peer) {
  // The state, the watch and the peer handle are captured by reference and must outlive the link;
  // the two names are copied.
  return {
      [&signaling] { signaling.joined(); },
      [&state, &peer](const nlohmann::json& signal) {  // worker thread
        // Handled before apply_signal, so a cancel never reaches the peer.
        if (signal.value("type", "") == "cancel") {
          state.change([](auto& s) { s.other_side_gone = true; });
          return;
        }
        try {
          apply_signal(peer.load(), signal);
        } catch (const nlohmann::json::exception&) {
          // The library checked the signal's form; nothing is left to refuse.
        }
      },
      [side, other] { say(side + ": the " + other + "'s signaling connection is gone"); },
      [side, &signaling](const std::string& reason) {
        say(side + ": signaling connection ended: " + reason);
        signaling.closed(reason);
      },
  };
}

}  // namespace orv::stream
