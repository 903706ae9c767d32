// What the main thread of a side waits for on its signaling connection: the
// room joined, and the end of the connection with its reason. Each change
// wakes the waiters of the side's SessionState.
//
// Threads: `joined` and `closed` run on the connection's worker thread; the
// rest on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "session_state.h"
#include "signaling_link.h"

namespace orv::stream {

class SignalingWatch {
 public:
  explicit SignalingWatch(SessionState& state) : state_(state) {}

  void joined();
  void closed(const std::string& reason);

  // Waits until the room is joined (true), or the connection ends, an
  // interrupt comes or `limit` passes (false).
  bool wait_joined(std::chrono::milliseconds limit);
  bool ended() const { return ended_.load(); }
  // "signaling closed: REASON (what it means)" once ended, else `otherwise`.
  std::string failure(const std::string& otherwise) const;

 private:
  SessionState& state_;
  std::atomic<bool> joined_{false}, ended_{false};
  mutable std::mutex mutex_;
  std::string reason_;  // guarded by mutex_
};

// The handlers of one side's signaling link: the other side's signals go to
// the peer whose handle `peer` holds (nothing while it is null), its "cancel"
// marks it gone in `state`, and the connection's end is said and noted in
// `signaling`. `side` ("host", "player") and `other` ("Host", "Player") name
// the two in the lines said.
SignalingLink::Handlers link_handlers(const std::string& side, const std::string& other, SessionState& state,
                                      SignalingWatch& signaling, std::atomic<void*>& peer);

}  // namespace orv::stream
