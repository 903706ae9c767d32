/*
 * Runs a reader thread that polls a packet socket and sorts captured packets into one-second
 * slots, sent RTP by payload type and received transport feedback by count and size. The
 * constructor opens the socket, sets the time origin and then starts the thread; a failed open
 * leaves no thread running. Readers and the thread share the slots and the origin under one mutex.
 */
#include "rtp_wire_tap.h"

#include "captured_rtp.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace orv::test {
namespace {

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RtpWireTap::RtpWireTap(const std::string& interface) {
  socket_ = open_packet_socket(interface, false, problem_);
  if (socket_ < 0) return;
  restart();
  reader_ = std::thread([this] { run(); });
}

RtpWireTap::~RtpWireTap() {
  // The reader leaves its loop within about one 50 ms poll of this store. Joining before the close
  // keeps it from using a closed descriptor.
  running_ = false;
  if (reader_.joinable()) reader_.join();
  if (socket_ >= 0) ::close(socket_);
}

void RtpWireTap::restart() {
  std::lock_guard lock(mutex_);
  start_us_ = now_us();
  seconds_.clear();
}

std::vector<WireSecond> RtpWireTap::seconds() const {
  std::lock_guard lock(mutex_);
  return seconds_;
}

void RtpWireTap::run() {
  std::uint8_t buffer[65536];
  while (running_) {
    pollfd ready{socket_, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    sockaddr_ll from{};
    socklen_t from_size = sizeof from;
    const ssize_t size =
        ::recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_size);
    const auto captured = captured_rtp(from, buffer, size, 8);
    if (captured.empty()) continue;
    const std::uint8_t* payload = captured.data();
    const std::size_t payload_size = captured.size();
    const bool outgoing = from.sll_pkttype == PACKET_OUTGOING;
    const bool rtcp = is_rtcp(captured);
    std::lock_guard lock(mutex_);
    // Both times are read under the lock, so a concurrent restart cannot make the difference
    // negative. At 2,300,000 us the index is 2, and skipped seconds become empty slots.
    const auto second = static_cast<std::size_t>((now_us() - start_us_) / 1000000);
    if (seconds_.size() <= second) seconds_.resize(second + 1);
    auto& slot = seconds_[second];
    if (!rtcp && outgoing) {
      // The mask drops the RTP marker bit, so 0xE0 counts as type 96.
      slot.rtp_bytes_by_type[payload[1] & 0x7F] += static_cast<std::uint64_t>(size);
    } else if (rtcp && !outgoing && payload[1] == 205 && (payload[0] & 0x1F) == 15) {
      ++slot.feedback_packets;
      slot.feedback_bytes += payload_size;
    }
  }
}

}  // namespace orv::test
