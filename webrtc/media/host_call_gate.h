// The gate every host call of one peer made by the engine passes (a callback,
// a codec backend function, a picture's retain): closing it at destroy stops
// new calls, and the destroying thread waits until the calls still running on
// other threads have returned, so that no host call of the peer follows the
// destroy, whichever thread made it and wherever it stood when the peer closed.
//
// No lock is held across a host call: a call only counts itself in before and
// out after, and the waiting side sleeps on the count.
#pragma once

#include <atomic>

namespace orv::internet::webrtc {

class HostCallGate {
 public:
  // Any thread: counts a host call in; false (and nothing counted) once closed.
  // Counted before the closed flag is read, so a close that finds no call in
  // flight is seen by every call that starts after it.
  bool enter() noexcept {
    in_flight_.fetch_add(1);
    if (!closed_.load()) return true;
    leave();
    return false;
  }
  // Any thread: the counted call returned.
  void leave() noexcept {
    in_flight_.fetch_sub(1);
    if (closed_.load()) in_flight_.notify_all();
  }
  // Any thread, any number of times: no host call enters from now on.
  void close() noexcept { closed_.store(true); }
  bool closed() const noexcept { return closed_.load(); }
  // After close: waits until no more than `own` calls are in flight, the calls
  // the waiting thread itself is inside of (they cannot return before it does).
  void wait_until_idle(int own) noexcept {
    for (int count = in_flight_.load(); count > own; count = in_flight_.load()) in_flight_.wait(count);
  }

 private:
  std::atomic<bool> closed_{false};
  std::atomic<int> in_flight_{0};
};

// Marks the calling thread as inside one of the C interface's functions for
// the lifetime of the scope. A permission question that such a call asks the
// host on the host's own thread (a write, a picture, a sound block) is the
// host's own call: destroy does not wait for it, since the host may hold it
// as long as it likes (even while it destroys the peer from another thread).
class HostExportScope {
 public:
  HostExportScope() noexcept { ++depth_; }
  ~HostExportScope() { --depth_; }
  HostExportScope(const HostExportScope&) = delete;
  HostExportScope& operator=(const HostExportScope&) = delete;

  static bool inside() noexcept { return depth_ > 0; }

 private:
  static inline thread_local int depth_ = 0;  // this thread's
};

}  // namespace orv::internet::webrtc
