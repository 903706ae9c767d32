/*
 * Sends numbered, time-stamped UDP packets between two bound sockets and turns what arrives into
 * loss, reordering, delay and rate figures. run_probe shares one ProbeResult between two threads:
 * the sending thread writes start and sent, the listening thread writes arrivals, and both are
 * joined before it is returned. The figure functions only read that result. loss_ratio and
 * mean_loss_run build on lost_sequences, and quantile needs sorted input such as delays_ms
 * returns.
 */
#include "udp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "network_namespace.h"
#include "thread_priority.h"

namespace orv::link {
namespace {

// Eight bytes of sequence number, then eight of send time, both in host byte order since the same
// process reads them back.
constexpr std::size_t header_bytes = 16;
// 20 bytes of IPv4 header without options plus 8 of UDP.
constexpr std::size_t udp_ip_headers = 28;

sockaddr_in socket_address(const std::string& address, std::uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  return where;
}

std::int64_t since_epoch(ProbeClock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

}  // namespace

UdpSocket::UdpSocket(const std::string& namespace_name, const std::string& address, std::uint16_t port) {
  // A socket stays in the namespace it was created in, so the descriptor can be used from any
  // thread later. The swap leaves -1 in `here`, whose destructor then closes nothing.
  run_in_namespace(namespace_name, [&] { UdpSocket here(address, port); std::swap(fd_, here.fd_); });
}

UdpSocket::UdpSocket(const std::string& address, std::uint16_t port) {
  // Parsed before the socket exists, so a bad address throws with nothing to close.
  const auto where = socket_address(address, port);
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("cannot make a UDP socket: ") + std::strerror(errno));
  const int buffer = 8 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    // close may overwrite errno. It is called by hand because the destructor does not run when a
    // constructor throws.
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("cannot bind a UDP socket to " + address + ":" + std::to_string(port) + ": " +
                             std::strerror(error));
  }
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

ProbeResult run_probe(const UdpSocket& sender, const UdpSocket& receiver, const std::string& destination,
                      std::uint16_t port, const ProbePlan& plan) {
  const auto to = socket_address(destination, port);
  // A smaller payload is raised to 16 bytes, or the header copies below would run past the packet.
  const std::size_t size = std::max(plan.payload_bytes, header_bytes);
  ProbeResult result;
  result.ip_packet_bytes = size + udp_ip_headers;
  // 200 packets per second for 2 s gives 400. Reserving a little more keeps reallocation out of
  // the listener's timing.
  const auto expected = static_cast<std::size_t>(plan.packets_per_second * std::chrono::duration<double>(plan.duration).count());
  result.arrivals.reserve(expected + 16);

  std::atomic<bool> sending_done{false};
  std::atomic<std::int64_t> stop_at{0};  // ns since the clock's epoch; 0: not yet known
  std::thread listener([&] {
    prefer_real_time();
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
      const auto got = ::recv(receiver.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      // Taken straight after recv, so that parsing and storing do not count as delay.
      const auto now = ProbeClock::now();
      if (got >= static_cast<ssize_t>(header_bytes)) {
        std::uint64_t sequence = 0;
        std::int64_t sent = 0;
        std::memcpy(&sequence, buffer.data(), 8);
        std::memcpy(&sent, buffer.data() + 8, 8);
        // The result's vector is this thread's until it is joined.
        result.arrivals.push_back({sequence, ProbeClock::time_point(std::chrono::nanoseconds(sent)), now});
        // Goes back for the next packet without looking at the deadline, so packets already queued
        // are still recorded.
        continue;
      }
      // Reached when nothing was waiting or the datagram was shorter than the header. sending_done
      // is read first: once it is true, stop_at holds the real deadline and no longer 0.
      if (sending_done && since_epoch(now) >= stop_at) return;
      // The 20 ms limit wakes the loop on a silent link, so that it still notices the deadline.
      pollfd wait{receiver.fd(), POLLIN, 0};
      ::poll(&wait, 1, 20);
    }
  });

  std::thread sender_thread([&] {
    prefer_real_time();
    std::vector<std::uint8_t> packet(size, 0x5a);
    std::size_t next_step = 0;
    result.start = ProbeClock::now();
    const auto end = result.start + plan.duration;
    for (std::uint64_t i = 0;; ++i) {
      // Computed from i and not from the previous send, so oversleeping does not add up; a late
      // sender catches up by sending at once. At 200 per second packet 3 is due at 15 ms, and a 2
      // s run ends at i = 400, which is due exactly at the end.
      const auto due = result.start + std::chrono::duration_cast<ProbeClock::duration>(std::chrono::duration<double>(
                                          static_cast<double>(i) / plan.packets_per_second));
      if (due >= end) break;
      std::this_thread::sleep_until(due);
      // Steps are looked at only when a packet is due and run in list order, so the list must be
      // sorted by time.
      while (next_step < plan.steps.size() && ProbeClock::now() >= result.start + plan.steps[next_step].at) {
        plan.steps[next_step++].work();
      }
      // Read after the steps, so the time their work takes is not measured as packet delay.
      const std::int64_t sent = since_epoch(ProbeClock::now());
      // Numbered by result.sent and not by i: if try 5 is refused, try 6 goes out as number 5 and
      // the sequence has no gap.
      std::memcpy(packet.data(), &result.sent, 8);
      std::memcpy(packet.data() + 8, &sent, 8);
      // A packet the local stack refused (a full device queue) keeps its
      // number for the next try: the far end would never have seen it.
      if (::sendto(sender.fd(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
          static_cast<ssize_t>(packet.size())) {
        ++result.sent;
      }
    }
  });
  sender_thread.join();
  // The deadline must be stored before the flag, or the listener could see the flag with stop_at
  // still 0 and leave without draining.
  stop_at = since_epoch(ProbeClock::now() + plan.drain);
  sending_done = true;
  listener.join();
  return result;
}

double loss_ratio(const ProbeResult& result) {
  if (result.sent == 0) return 0;
  return static_cast<double>(lost_sequences(result).size()) / static_cast<double>(result.sent);
}

// Duplicates mark the same entry, and numbers at or above sent are skipped because they would
// index past the end. The result is ascending, which mean_loss_run relies on.
std::vector<std::uint64_t> lost_sequences(const ProbeResult& result) {
  std::vector<bool> seen(result.sent, false);
  for (const auto& arrival : result.arrivals) {
    if (arrival.sequence < result.sent) seen[arrival.sequence] = true;
  }
  std::vector<std::uint64_t> lost;
  for (std::uint64_t i = 0; i < result.sent; ++i) {
    if (!seen[i]) lost.push_back(i);
  }
  return lost;
}

double mean_loss_run(const ProbeResult& result) {
  const auto lost = lost_sequences(result);
  if (lost.empty()) return 0;
  std::size_t runs = 1;
  // A new run starts wherever a number does not follow its predecessor: 3, 4, 5, 9 makes two runs,
  // a mean of 2.
  for (std::size_t i = 1; i < lost.size(); ++i) runs += lost[i] != lost[i - 1] + 1;
  return static_cast<double>(lost.size()) / static_cast<double>(runs);
}

std::size_t late_arrivals(const ProbeResult& result) {
  std::size_t late = 0;
  std::uint64_t highest = 0;
  bool any = false;
  for (const auto& arrival : result.arrivals) {
    // For 1, 2, 5, 3, 4, 6 the count is 2, for 3 and 4. A repeat of the highest number is not
    // late.
    if (any && arrival.sequence < highest) ++late;
    highest = any ? std::max(highest, arrival.sequence) : arrival.sequence;
    any = true;
  }
  return late;
}

std::vector<double> delays_ms(const ProbeResult& result, std::chrono::milliseconds from, std::chrono::milliseconds to) {
  std::vector<double> delays;
  for (const auto& arrival : result.arrivals) {
    // Selected by send time, whereas received_bps selects by arrival time.
    if (arrival.sent < result.start + from || arrival.sent >= result.start + to) continue;
    delays.push_back(std::chrono::duration<double, std::milli>(arrival.received - arrival.sent).count());
  }
  std::sort(delays.begin(), delays.end());
  return delays;
}

double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  // Nearest rank without interpolation: with 5 values, q = 0.95 gives 3.8, rounded to index 4.
  const auto at = static_cast<std::size_t>(std::llround(q * static_cast<double>(sorted.size() - 1)));
  return sorted[std::min(at, sorted.size() - 1)];
}

double received_bps(const ProbeResult& result, std::chrono::milliseconds from, std::chrono::milliseconds to) {
  std::size_t count = 0;
  for (const auto& arrival : result.arrivals) {
    count += arrival.received >= result.start + from && arrival.received < result.start + to;
  }
  // 100 arrivals of 228 bytes within 1 s give 182400. `to` must lie after `from`, as their
  // difference divides.
  return static_cast<double>(count * result.ip_packet_bytes * 8) / std::chrono::duration<double>(to - from).count();
}

}  // namespace orv::link
