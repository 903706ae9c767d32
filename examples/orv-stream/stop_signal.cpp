/*
 * Wraps an eventfd that raise writes to and nothing here reads, so it stays readable after the
 * first raise.
 */
#include "stop_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace orv::stream {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void StopSignal::raise() const {
  const std::uint64_t one = 1;
  if (fd_ >= 0) {
    [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
  }
}

bool StopSignal::raised() const {
  if (fd_ < 0) return false;
  pollfd entry{fd_, POLLIN, 0};
  // A zero timeout makes this a check that does not wait.
  return ::poll(&entry, 1, 0) > 0;
}

}  // namespace orv::stream
