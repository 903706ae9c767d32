// Holding a peer thread inside a host callback, and filling the peer's queue
// meanwhile.
#pragma once

#include <condition_variable>
#include <mutex>

#include "host_application.h"
#include "orv_webrtc.h"

namespace orv::test {

// Holds the thread that enters it (a peer thread inside a host callback)
// until released; releasing also lets every later entry pass.
class ThreadGate {
 public:
  ~ThreadGate() { release(); }
  void enter() {
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  bool wait_held(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;      // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
};

// Queues tasks that change nothing (closing a stream that does not exist)
// until the peer refuses one; answers how many it took.
inline int fill_queue(void* peer) {
  int queued = 0;
  while (queued < 300 && orv_webrtc_close_stream(peer, "00000000000000000000000000000000") == 1) ++queued;
  return queued;
}

// A Player whose peer thread is held inside the "description" event until
// released, so that everything posted meanwhile stays pending. Its addresses
// match no interface, so no gathered candidate is posted behind the test's back.
class HeldPlayer {
 public:
  HeldPlayer() {
    side.on_event = [this](HostSide&, const json& event) {
      if (event["event"] == "description") gate.enter();
    };
    peer = side.create(local_config("player", "10.77.0.250", "10.77.0.251"));
  }
  ~HeldPlayer() {
    gate.release();
    side.destroy();
  }
  // Makes the offer and waits until the peer thread is held.
  bool hold() { return orv_webrtc_offer(peer, 0) == 1 && gate.wait_held(); }
  int fill() { return fill_queue(peer); }
  void release() { gate.release(); }

  HostSide side;
  void* peer = nullptr;

 private:
  ThreadGate gate;
};

}  // namespace orv::test
