// The RTP or RTCP payload of one packet captured on a packet socket: IPv4, or
// IPv6 without extension headers (ICE may pair link-local addresses), UDP,
// and a first byte of RTP version 2 (STUN and DTLS are left out).
#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace orv::test {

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
