// Shuts peers down on a thread of the engine's own when the host destroys a
// peer from inside one of its callbacks: the peer's threads cannot wait for
// themselves, so the shutdown is handed to this worker instead.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace orv::internet::webrtc {

class Peer;

class DeferredShutdown {
 public:
  static DeferredShutdown& instance();

  // Takes over the last owner of `peer` and shuts it down on the worker.
  void hand_over(std::shared_ptr<Peer> peer);

  ~DeferredShutdown();  // finishes the queued shutdowns and joins the worker

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Peer>> queue_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::thread worker_;                       // started on the first hand-over
};

}  // namespace orv::internet::webrtc
