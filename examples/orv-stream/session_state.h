// What one side of orv-stream waits for, set from the peer thread and the
// rendezvous reader and waited on by the main thread: the "ready" event with
// both DTLS digests, "media_ready", "closed", the other side leaving, and an
// interrupt (SIGINT or SIGTERM).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "stop_signal.h"

namespace orv::stream {

class SessionState {
 public:
  struct Snapshot {
    bool ready = false;
    std::string local_dtls, remote_dtls;  // from "ready"
    bool media_ready = false;
    bool closed = false;
    std::string closed_reason;
    bool other_side_gone = false;
    bool interrupted = false;

    // Closed, the other side gone, or interrupted.
    bool over() const { return closed || other_side_gone || interrupted; }
    // Why it is over, `other` naming the other side ("Host", "Player").
    std::string end_reason(const std::string& other) const;
    // What is known when media never came: "; closed: …", "; the Host left".
    std::string no_media_details(const std::string& other) const;
  };

  // Changes the state under its lock and wakes the waiters.
  void change(const std::function<void(Snapshot&)>& edit);
  Snapshot snapshot();
  // Peer thread: notes the events waited for ("media_ready", "closed").
  void note(const nlohmann::json& event);
  // Waits until `done` holds or `limit` passes; returns the last snapshot.
  // `done` is asked on every change and at least every 100 ms (it may read
  // more than the state, e.g. whether the way of meeting ended).
  Snapshot wait(const std::function<bool(const Snapshot&)>& done, std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Snapshot state_;  // guarded by mutex_
};

// Routes SIGINT and SIGTERM to `state` (interrupted) and to `stop()` through a
// watcher thread that lives as long as the returned object.
class InterruptWatch {
 public:
  explicit InterruptWatch(SessionState& state);
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  ~InterruptWatch();

  // Raised with the interrupt: for waits on sockets, which the state cannot wake.
  const StopSignal& stop() const;

 private:
  struct Inner;
  std::unique_ptr<Inner> inner_;
};

}  // namespace orv::stream
