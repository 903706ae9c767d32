// What the rendezvous and the pairing door share: a socket closed on every
// path, an IPv4 socket address, and one bounded poll that the stop signal
// cuts short.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "stop_signal.h"

namespace orv::stream {

// A file descriptor closed on every path.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
  int release() { return std::exchange(fd, -1); }
};

// `address` as an IPv4 literal with `port`; nothing when it is not one.
std::optional<sockaddr_in> socket_address(const std::string& address, unsigned short port);

enum class Waited { ready, timed_out, stopped };
// Waits until `fd` (none when negative) shows `events`, `end` passes or
// `stop` is raised.
Waited wait_for(int fd, short events, std::chrono::steady_clock::time_point end, const StopSignal& stop);

}  // namespace orv::stream
