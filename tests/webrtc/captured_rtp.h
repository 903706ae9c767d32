// Capturing RTP on one network interface: the packet socket that sees what the
// interface sends and receives, and the RTP or RTCP payload of one captured
// packet (IPv4, or IPv6 without extension headers, as ICE may pair link-local
// addresses; UDP; a first byte of RTP version 2, so STUN and DTLS are left
// out). Needs CAP_NET_RAW.
#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace orv::test {

// A packet socket bound to `interface` (only a socket of every protocol sees
// the packets the interface sends), with the kernel's receive time stamps
// when `timestamps`; -1 with `problem` set when it cannot be had.
inline int open_packet_socket(const std::string& interface, bool timestamps, std::string& problem) {
  const unsigned index = ::if_nametoindex(interface.c_str());
  if (index == 0) {
    problem = "no interface " + interface;
    return -1;
  }
  const int socket = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (socket < 0) {
    problem = std::string("packet socket: ") + std::strerror(errno);
    return -1;
  }
  const int on = 1;
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(index);
  if ((timestamps && ::setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) ||
      ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    problem = std::string("timestamps or bind: ") + std::strerror(errno);
    ::close(socket);
    return -1;
  }
  return socket;
}

// Empty unless the packet carries RTP or RTCP of at least `least` bytes.
inline std::span<const std::uint8_t> captured_rtp(const sockaddr_ll& from, const std::uint8_t* packet,
                                                  std::ptrdiff_t size, std::size_t least) {
  std::size_t header = 0;
  if (from.sll_protocol == htons(ETH_P_IP) && size >= static_cast<std::ptrdiff_t>(sizeof(iphdr))) {
    const auto* ip = reinterpret_cast<const iphdr*>(packet);
    if (ip->protocol != IPPROTO_UDP) return {};
    header = ip->ihl * 4u;
  } else if (from.sll_protocol == htons(ETH_P_IPV6) && size >= 40) {
    if (packet[6] != IPPROTO_UDP) return {};
    header = 40;
  } else {
    return {};
  }
  if (static_cast<std::size_t>(size) < header + sizeof(udphdr) + least) return {};
  const std::span<const std::uint8_t> payload(packet + header + sizeof(udphdr),
                                              static_cast<std::size_t>(size) - header - sizeof(udphdr));
  if (payload[0] < 128 || payload[0] > 191) return {};
  return payload;
}

// RTCP (payload types 192..223 in the second byte) rather than RTP.
inline bool is_rtcp(std::span<const std::uint8_t> payload) { return payload[1] >= 192 && payload[1] <= 223; }

}  // namespace orv::test
