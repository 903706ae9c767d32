#include "session_state.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace orv::stream {

void SessionState::change(const std::function<void(Snapshot&)>& edit) {
  {
    std::lock_guard lock(mutex_);
    edit(state_);
  }
  changed_.notify_all();
}

std::string SessionState::Snapshot::end_reason(const std::string& other) const {
  return interrupted ? "stopped by the user" : closed ? "session closed: " + closed_reason : "the " + other + " left";
}

std::string SessionState::Snapshot::no_media_details(const std::string& other) const {
  return (closed ? "; closed: " + closed_reason : "") + (other_side_gone ? "; the " + other + " left" : "");
}

void SessionState::note(const nlohmann::json& event) {
  const auto name = event.value("event", "");
  if (name == "media_ready") {
    change([](auto& s) { s.media_ready = true; });
  } else if (name == "closed") {
    change([&](auto& s) {
      s.closed = true;
      s.closed_reason = event.dump();
    });
  }
}

SessionState::Snapshot SessionState::snapshot() {
  std::lock_guard lock(mutex_);
  return state_;
}

SessionState::Snapshot SessionState::wait(const std::function<bool(const Snapshot&)>& done,
                                          std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // `done` may also read what the state does not hold (a way of meeting that
  // ended), so it is asked again at least every 100 ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(state_)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100)));
  }
  return state_;
}

// SIGINT and SIGTERM are blocked in the main thread before any other thread
// starts (so in every thread, including the libraries' own, whatever handlers
// those install) and taken with sigtimedwait by the watcher.
struct InterruptWatch::Inner {
  explicit Inner(SessionState& watched) : state(watched) {}
  SessionState& state;
  StopSignal stop;
  sigset_t signals{};
  sigset_t previous{};
  std::atomic<bool> running{true};
  std::thread thread;
};

InterruptWatch::InterruptWatch(SessionState& state) : inner_(std::make_unique<Inner>(state)) {
  sigemptyset(&inner_->signals);
  sigaddset(&inner_->signals, SIGINT);
  sigaddset(&inner_->signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &inner_->signals, &inner_->previous);
  inner_->thread = std::thread([inner = inner_.get()] {
    const timespec tick{0, 50 * 1000 * 1000};
    while (inner->running.load()) {
      if (sigtimedwait(&inner->signals, nullptr, &tick) > 0) {
        inner->stop.raise();
        inner->state.change([](auto& s) { s.interrupted = true; });
      }
    }
  });
}

const StopSignal& InterruptWatch::stop() const { return inner_->stop; }

InterruptWatch::~InterruptWatch() {
  inner_->running = false;
  inner_->thread.join();
  // A signal that came after the last wait stays pending and takes its usual
  // effect once unblocked.
  pthread_sigmask(SIG_SETMASK, &inner_->previous, nullptr);
}

}  // namespace orv::stream
