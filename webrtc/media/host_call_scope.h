// Marks the calling thread as inside a call to the host made for one peer (a
// callback, a codec backend function, a picture's retain or release) for the
// lifetime of the scope. Whatever thread the engine or the WebRTC library
// calls the host on, a peer destroyed from inside such a call is recognised:
// its shutdown would wait for work that cannot finish before the call
// returns, so it is handed to another thread instead.
//
// A scope given the peer's HostCallGate also passes the gate for its lifetime:
// the call is made only when the scope is admitted(). The calls that balance
// earlier ones after the destroy (a codec's stop, a picture's release) are
// marked without the gate.
//
// The marks of one thread form a chain through the scopes on its stack, so a
// host call of one peer made inside a host call of another keeps both.
#pragma once

#include "media/host_call_gate.h"

namespace orv::internet::webrtc {

class HostCallScope {
 public:
  // `peer` is the peer's handle as the host sees it (null marks nothing).
  // Marks only: always admitted.
  explicit HostCallScope(const void* peer) noexcept : peer_(peer), gate_(nullptr), admitted_(true), outer_(innermost_) {
    innermost_ = this;
  }
  // Marks and passes `gate`; admitted unless the gate is closed.
  HostCallScope(const void* peer, HostCallGate& gate) noexcept
      : peer_(peer), gate_(gate.enter() ? &gate : nullptr), admitted_(gate_ != nullptr), outer_(innermost_) {
    innermost_ = this;
  }
  ~HostCallScope() {
    innermost_ = outer_;
    if (gate_ != nullptr) gate_->leave();
  }
  HostCallScope(const HostCallScope&) = delete;
  HostCallScope& operator=(const HostCallScope&) = delete;

  // Whether the host may be called (the gate let this call in).
  bool admitted() const noexcept { return admitted_; }

  // Whether the calling thread is inside a host call made for `peer`.
  static bool inside(const void* peer) noexcept {
    if (peer == nullptr) return false;
    for (const HostCallScope* scope = innermost_; scope != nullptr; scope = scope->outer_) {
      if (scope->peer_ == peer) return true;
    }
    return false;
  }

  // How many calls the calling thread is inside of that passed `gate`.
  static int admitted_here(const HostCallGate& gate) noexcept {
    int count = 0;
    for (const HostCallScope* scope = innermost_; scope != nullptr; scope = scope->outer_) {
      count += scope->gate_ == &gate;
    }
    return count;
  }

 private:
  const void* const peer_;
  HostCallGate* const gate_;  // the gate passed, null when marked only or refused
  const bool admitted_;
  const HostCallScope* const outer_;
  static inline thread_local const HostCallScope* innermost_ = nullptr;  // this thread's
};

}  // namespace orv::internet::webrtc
