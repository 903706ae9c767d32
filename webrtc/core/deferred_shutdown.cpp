/*
 * Runs peer shutdowns one after another on a single worker thread, which takes them in order from
 * a mutex-guarded queue that hand_over fills.
 */
#include "deferred_shutdown.h"

#include <pthread.h>

#include "peer.h"

namespace orv::internet::webrtc {

DeferredShutdown& DeferredShutdown::instance() {
  static DeferredShutdown deferred;
  return deferred;
}

void DeferredShutdown::hand_over(std::shared_ptr<Peer> peer) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(peer));
  if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  wake_.notify_one();
}

DeferredShutdown::~DeferredShutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void DeferredShutdown::work() {
  ::pthread_setname_np(::pthread_self(), "orv-shutdown");  // not the name of the thread that started it
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    auto peer = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while the peer stops, so hand_over does not have to wait for a shutdown in
    // progress.
    lock.unlock();
    peer->shutdown();
    // Dropped before relocking, so a Peer destructor that runs here does not hold the mutex.
    peer.reset();
    lock.lock();
  }
}

}  // namespace orv::internet::webrtc
