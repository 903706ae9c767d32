/*
 * Forwards packets between two devices on a single thread, passing each through the LinkDirection
 * for its way. That thread sleeps in epoll until a device has packets, the timer reaches the next
 * due time or the event signals new settings or the end. After construction only this thread
 * touches the two directions. Other threads exchange settings and counters with it through copies
 * guarded by mutex_.
 */
#include "link_emulator.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "network_namespace.h"
#include "thread_priority.h"

namespace orv::link {
namespace {

int checked(int fd, const char* what) {
  if (fd < 0) throw std::runtime_error(std::string("cannot make the link's ") + what + ": " + std::strerror(errno));
  return fd;
}

// Watched level-triggered, so a descriptor that still has data is reported again on the next wait.
// The limit on reads per turn depends on this.
void watch(int epoll, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    throw std::runtime_error(std::string("cannot watch the link's devices: ") + std::strerror(errno));
  }
}

// The same numbering is used directly in run(): slot 0 is host to player, slot 1 player to host.
std::size_t index(Direction direction) { return direction == Direction::host_to_player ? 0 : 1; }

// Packets read from one device before the other gets its turn.
constexpr int reads_per_turn = 64;

}  // namespace

// The comma expression runs check_privileges() before host_ is built. The two directions get
// different seeds: 7 becomes 14 and 15.
LinkEmulator::LinkEmulator(const LinkEnds& ends, const LinkSettings& settings, std::uint64_t seed)
    : host_((check_privileges(), ends.host_namespace), ends.host_device, ends.host_address, ends.player_address),
      player_(ends.player_namespace, ends.player_device, ends.player_address, ends.host_address),
      host_to_player_(seed * 2, settings.host_to_player),
      player_to_host_(seed * 2 + 1, settings.player_to_host),
      settings_{settings.host_to_player, settings.player_to_host} {
  // The destructor does not run when a constructor throws, so the descriptors made so far are
  // closed here.
  try {
    epoll_ = checked(::epoll_create1(EPOLL_CLOEXEC), "event poll");
    timer_ = checked(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timer");
    wake_ = checked(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "wake-up event");
    for (const int fd : {host_.fd(), player_.fd(), timer_, wake_}) watch(epoll_, fd);
  } catch (...) {
    for (const int fd : {epoll_, timer_, wake_}) {
      if (fd >= 0) ::close(fd);
    }
    throw;
  }
  // Started last, because run() uses the descriptors and both directions at once.
  thread_ = std::thread([this] { run(); });
}

LinkEmulator::~LinkEmulator() {
  // Set before the wake-up is written, so the thread sees it when it wakes. The join has to come
  // before the closes, as the thread uses these descriptors until it ends.
  stopping_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
  thread_.join();
  for (const int fd : {epoll_, timer_, wake_}) ::close(fd);
}

void LinkEmulator::set(Direction direction, const DirectionSettings& settings) {
  {
    std::lock_guard lock(mutex_);
    // Only the latest settings are kept: two calls before the thread wakes apply just the second.
    // settings() reports the new values at once, even if the link has not taken them up yet.
    pending_[index(direction)] = settings;
    settings_[index(direction)] = settings;
  }
  const std::uint64_t one = 1;
  // The result can be ignored: this write would fail on a full event counter, and then a wake-up
  // is already pending.
  [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
}

void LinkEmulator::set(const LinkSettings& settings) {
  set(Direction::host_to_player, settings.host_to_player);
  set(Direction::player_to_host, settings.player_to_host);
}

DirectionSettings LinkEmulator::settings(Direction direction) const {
  std::lock_guard lock(mutex_);
  return settings_[index(direction)];
}

DirectionCounters LinkEmulator::counters(Direction direction) const {
  std::lock_guard lock(mutex_);
  // A snapshot from the end of the thread's last turn, not a live count.
  return published_[index(direction)];
}

void LinkEmulator::deliver(int to, LinkDirection& direction, const LinkDirection::Packet& packet) {
  // A TUN write takes the whole packet or fails (EIO while the device is down).
  if (::write(to, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size())) {
    // advance() has already counted this packet as delivered, so it appears in both counters.
    ++direction.counters().undeliverable;
  }
}

void LinkEmulator::read_packets(int from, LinkDirection& direction) {
  const int to = from == host_.fd() ? player_.fd() : host_.fd();
  auto& buffer = read_buffer_;
  // After 64 packets the other descriptors get their turn; what is left is picked up on the next
  // wait.
  for (int i = 0; i < reads_per_turn; ++i) {
    const auto got = ::read(from, buffer.data(), buffer.size());
    if (got <= 0) return;  // EAGAIN: nothing more for now
    const auto now = LinkDirection::Clock::now();
    // Packets already sent by now leave the queue first, so the newcomer is not dropped for space
    // that has become free.
    direction.advance(now, [&](const LinkDirection::Packet& packet) { deliver(to, direction, packet); });
    direction.arrive(LinkDirection::Packet(buffer.begin(), buffer.begin() + got), now);
  }
}

// Arms one timer for the earlier due time of both directions. With nothing due, the zeroed spec
// disarms it.
void LinkEmulator::arm_timer() {
  std::optional<LinkDirection::Clock::time_point> due = host_to_player_.next_due();
  const auto other = player_to_host_.next_due();
  if (other && (!due || *other < *due)) due = other;
  itimerspec spec{};
  if (due) {
    // The steady clock's time serves as an absolute time for the monotonic timer, so a due time
    // already past fires at once. For example, 5'250'000'000 ns becomes 5 s and 250'000'000 ns.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due->time_since_epoch()).count();
    // A zero time would disarm the timer: a due time at the clock's start is
    // long past anyway.
    spec.it_value.tv_sec = ns / 1'000'000'000;
    spec.it_value.tv_nsec = ns % 1'000'000'000;
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  }
  ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void LinkEmulator::run() {
  prefer_real_time();
  epoll_event events[4];
  while (!stopping_) {
    // There is no timeout, so anything that needs the thread must come through one of the four
    // watched descriptors.
    const int count = ::epoll_wait(epoll_, events, 4, -1);
    // An interrupted wait gives a count of -1, which skips the event loop below, and the rest of
    // the turn runs as usual.
    if (count < 0 && errno != EINTR) {
      std::fprintf(stderr, "link emulator: epoll_wait failed (%s); the link stops forwarding\n", std::strerror(errno));
      break;
    }
    {
      std::lock_guard lock(mutex_);
      // Applied before any reading, so packets read in this turn already meet the new settings.
      if (pending_[0]) host_to_player_.configure(*pending_[0]);
      if (pending_[1]) player_to_host_.configure(*pending_[1]);
      pending_[0].reset();
      pending_[1].reset();
    }
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      if (fd == host_.fd()) read_packets(fd, host_to_player_);
      if (fd == player_.fd()) read_packets(fd, player_to_host_);
      if (fd == timer_ || fd == wake_) {
        // The read clears the timer or event. Otherwise epoll would report it again immediately
        // and the thread would spin.
        std::uint64_t ignored = 0;
        [[maybe_unused]] const auto got = ::read(fd, &ignored, sizeof ignored);
      }
    }
    // Both directions advance on every turn, whichever descriptor woke the thread, so packets that
    // came due during the reads go out too.
    const auto now = LinkDirection::Clock::now();
    host_to_player_.advance(now, [&](const auto& packet) { deliver(player_.fd(), host_to_player_, packet); });
    player_to_host_.advance(now, [&](const auto& packet) { deliver(host_.fd(), player_to_host_, packet); });
    // Comes after both advances, because they change what is due next.
    arm_timer();
    // Taken only now, so set() and counters() do not wait for device reads and writes.
    std::lock_guard lock(mutex_);
    published_[0] = host_to_player_.counters();
    published_[1] = player_to_host_.counters();
  }
}

}  // namespace orv::link
