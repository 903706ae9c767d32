// Marks the calling thread as inside a call to the host made for one peer (a
// callback, a codec backend function, a picture's retain or release) for the
// lifetime of the scope. Whatever thread the engine or the WebRTC library
// calls the host on, a peer destroyed from inside such a call is recognised:
// its shutdown would wait for work that cannot finish before the call
// returns, so it is handed to another thread instead.
//
// The marks of one thread form a chain through the scopes on its stack, so a
// host call of one peer made inside a host call of another keeps both.
#pragma once

namespace orv::internet::webrtc {

class HostCallScope {
 public:
  // `peer` is the peer's handle as the host sees it (null marks nothing).
  explicit HostCallScope(const void* peer) noexcept : peer_(peer), outer_(innermost_) { innermost_ = this; }
  ~HostCallScope() { innermost_ = outer_; }
  HostCallScope(const HostCallScope&) = delete;
  HostCallScope& operator=(const HostCallScope&) = delete;

  // Whether the calling thread is inside a host call made for `peer`.
  static bool inside(const void* peer) noexcept {
    if (peer == nullptr) return false;
    for (const HostCallScope* scope = innermost_; scope != nullptr; scope = scope->outer_) {
      if (scope->peer_ == peer) return true;
    }
    return false;
  }

 private:
  const void* const peer_;
  const HostCallScope* const outer_;
  static inline thread_local const HostCallScope* innermost_ = nullptr;  // this thread's
};

}  // namespace orv::internet::webrtc
