/*
 * Keeps one session record behind a mutex for the threads that share it. Edits go in as callbacks
 * run under the lock, and readers get copies, so no reference to the guarded record is handed
 * back. Each edit wakes the waiters, which test their own condition again.
 */
#include "session_state.h"

#include <atomic>
#include <csignal>
#include <thread>

namespace orv::stream {
namespace {

std::atomic<bool> signalled{false};
extern "C" void note_signal(int) { signalled.store(true); }

}  // namespace

void SessionState::change(const std::function<void(Snapshot&)>& edit) {
  {
    std::lock_guard lock(mutex_);
    edit(state_);
  }
  changed_.notify_all();
}

SessionState::Snapshot SessionState::snapshot() {
  std::lock_guard lock(mutex_);
  return state_;
}

SessionState::Snapshot SessionState::wait(const std::function<bool(const Snapshot&)>& done,
                                          std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // A timeout is not reported separately: the caller must look at the returned copy to learn
  // whether its condition holds.
  changed_.wait_for(lock, limit, [&] { return done(state_); });
  return state_;
}

struct InterruptWatch::Inner {
  SessionState& state;
  std::atomic<bool> running{true};
  std::thread thread;  // polls the flag the signal handler sets
};

InterruptWatch::InterruptWatch(SessionState& state) : inner_(new Inner{state, {}, {}}) {  // owned by inner_
  std::signal(SIGINT, note_signal);
  std::signal(SIGTERM, note_signal);
  inner_->thread = std::thread([inner = inner_.get()] {
    while (inner->running.load()) {
      if (signalled.exchange(false)) inner->state.change([](auto& s) { s.interrupted = true; });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

InterruptWatch::~InterruptWatch() {
  inner_->running = false;
  // The thread uses a raw pointer to Inner, so it must have ended before inner_ is freed.
  inner_->thread.join();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

}  // namespace orv::stream
