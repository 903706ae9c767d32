/*
 * Builds IPv4 addresses and waits on a socket and the stop signal in one poll call, so raising the
 * signal ends a wait even with no socket activity.
 */
#include "socket_wait.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orv::stream {

Descriptor::~Descriptor() {
  if (fd >= 0) ::close(fd);
}

std::optional<sockaddr_in> socket_address(const std::string& address, unsigned short port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &result.sin_addr) != 1) return std::nullopt;
  return result;
}

Waited wait_for(int fd, short events, std::chrono::steady_clock::time_point end, const StopSignal& stop) {
  while (true) {
    pollfd entries[2] = {{stop.fd(), POLLIN, 0}, {fd, events, 0}};
    const auto now = std::chrono::steady_clock::now();
    int timeout = -1;
    if (end != std::chrono::steady_clock::time_point::max()) {
      if (now >= end) return Waited::timed_out;
      // Rounded up: 0.4 ms left becomes 1, where 0 would make poll return at once and the loop
      // spin until the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
      timeout = static_cast<int>(std::min<long long>(left, 60'000));
    }
    const int result = ::poll(entries, 2, timeout);
    if (result < 0 && errno != EINTR) return Waited::timed_out;
    // The signal is checked first, so it wins when both descriptors are ready.
    if (entries[0].revents != 0) return Waited::stopped;
    if (entries[1].revents != 0) return Waited::ready;
  }
}

}  // namespace orv::stream
