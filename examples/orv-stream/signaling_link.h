// One connection of liborv-signaling as orv-stream holds it: the session's
// room on the signaling service, carrying this side's signals to the other
// and the other's back. Its events are handed to the functions given at
// construction.
//
// Threads: the functions run on the connection's worker thread (they must not
// destroy the link); `open`, `cancel` and the destructor run on the main
// thread; `send_signal` on any thread, also from inside the functions.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "negotiation_relay.h"

namespace orv::stream {

class SignalingLink : public SignalLink {
 public:
  struct Handlers {
    std::function<void()> joined;                              // the room was joined
    std::function<void(const nlohmann::json&)> signal;         // {"type", "payload"} from the other side
    std::function<void()> peer_gone;                           // the other side's connection is gone
    std::function<void(const std::string& reason)> closed;     // the connection ended (last)
  };

  explicit SignalingLink(Handlers handlers) : handlers_(std::move(handlers)) {}
  SignalingLink(const SignalingLink&) = delete;
  SignalingLink& operator=(const SignalingLink&) = delete;
  ~SignalingLink() override;  // destroys the connection, waiting for its worker

  // Starts connecting with the grant's signaling configuration; false when the
  // library refused it (an invalid or expired grant, or one naming another
  // service than the one the library was built for).
  bool open(const nlohmann::json& config);
  // Sends a signal; false before open, after the end, or when refused.
  bool send_signal(const nlohmann::json& signal) override;
  // Stops the connection without a "closed" event.
  void cancel();

 private:
  static void event(void* user, const char* text, size_t len);

  Handlers handlers_;
  std::atomic<void*> handle_{nullptr};  // set by open on the main thread
};

}  // namespace orv::stream
