/*
 * Times RTP packets as they leave an interface. A reader thread polls a packet socket, keeps the
 * outgoing media packets and adds each one to a record found by SSRC and RTP timestamp. Callers of
 * frame() look up such a record from another thread, so both maps are touched under mutex_. The
 * clock offset is set before the thread starts and is read without the lock.
 */
#include "frame_wire_times.h"

#include "captured_rtp.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orv::test {
namespace {

std::int64_t clock_us(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// RTP fields are big-endian: the bytes 00 01 5F 90 give 0x00015F90, which is 90000.
std::uint32_t read32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Limit on the RTP timestamps held for one SSRC, not for all streams together.
constexpr std::size_t kept_per_stream = 4096;

}  // namespace

FrameWireTimes::FrameWireTimes(const std::string& interface) {
  socket_ = open_packet_socket(interface, true, problem_);
  // Without a socket no reader starts; frame() then finds nothing and problem_ is left for the
  // caller to read.
  if (socket_ < 0) return;
  // The kernel stamps packets with the real-time clock.
  realtime_to_monotonic_us_ = clock_us(CLOCK_MONOTONIC) - clock_us(CLOCK_REALTIME);
  reader_ = std::thread([this] { run(); });
}

// The reader sees the flag after at most one 50 ms poll. The socket is closed after the join, as
// the reader still uses the descriptor until then.
FrameWireTimes::~FrameWireTimes() {
  running_ = false;
  if (reader_.joinable()) reader_.join();
  if (socket_ >= 0) ::close(socket_);
}

std::optional<FrameOnWire> FrameWireTimes::frame(std::uint32_t rtp_timestamp) const {
  std::lock_guard lock(mutex_);
  // The busiest SSRC is worked out anew on each call, so the answer can move to another stream
  // while few packets have been seen. With counts of 900 and 120 the first one wins.
  std::uint32_t video = 0;
  std::uint64_t most = 0;
  for (const auto& [ssrc, count] : packets_) {
    if (count > most) {
      most = count;
      video = ssrc;
    }
  }
  const auto stream = frames_.find(video);
  if (stream == frames_.end()) return std::nullopt;
  const auto found = stream->second.find(rtp_timestamp);
  if (found == stream->second.end()) return std::nullopt;
  return found->second;
}

void FrameWireTimes::run() {
  std::uint8_t buffer[65536];
  alignas(cmsghdr) char control[256];
  while (running_) {
    pollfd ready{socket_, POLLIN, 0};
    // The timeout bounds how long a quiet interface can delay the destructor; errors and
    // interrupted calls just go round again.
    if (::poll(&ready, 1, 50) <= 0) continue;
    sockaddr_ll from{};
    iovec io{buffer, sizeof buffer};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t size = ::recvmsg(socket_, &message, MSG_DONTWAIT);
    // Loopback shows a packet twice, once leaving and once arriving; counting the outgoing copy
    // alone avoids doubled totals.
    if (size <= 0 || from.sll_pkttype != PACKET_OUTGOING) continue;
    std::int64_t at_us = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        at_us = static_cast<std::int64_t>(stamp.tv_sec) * 1000000 + stamp.tv_nsec / 1000 + realtime_to_monotonic_us_;
      }
    }
    // No kernel stamp came with the packet: the time of reading stands in, later by the delay
    // until this thread ran.
    if (at_us == 0) at_us = clock_us(CLOCK_MONOTONIC);
    const auto payload = captured_rtp(from, buffer, size, 12);
    if (payload.empty() || is_rtcp(payload)) continue;
    const std::uint8_t* rtp = payload.data();
    const auto rtp_size = static_cast<std::uint32_t>(payload.size());
    const std::uint32_t timestamp = read32(rtp + 4);
    const std::uint32_t ssrc = read32(rtp + 8);
    std::lock_guard lock(mutex_);
    ++packets_[ssrc];
    auto& stream = frames_[ssrc];
    // Drops all of this stream's frames at once when a packet finds 4097 timestamps held; other
    // streams keep theirs.
    if (stream.size() > kept_per_stream) stream.clear();  // rare: keeps the map bounded
    auto& frame = stream[timestamp];
    // A new map entry starts with zero packets, which marks this packet as the frame's first.
    if (frame.packets == 0) frame.first_us = at_us;
    frame.last_us = at_us;
    ++frame.packets;
    frame.bytes += rtp_size;
  }
}

}  // namespace orv::test
