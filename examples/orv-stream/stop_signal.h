// A one-way "stop now" that blocking waits can poll beside their sockets: an
// eventfd that becomes readable, and stays so, once raised (on SIGINT or
// SIGTERM, by InterruptWatch).
//
// Threads: `raise` from any thread; `fd` and `raised` from any thread.
#pragma once

namespace orv::stream {

class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  ~StopSignal();

  void raise() const;
  bool raised() const;
  // Readable once raised; -1 when no eventfd could be made (then nothing stops early).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace orv::stream
