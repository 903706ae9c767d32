// An emulated link between two network namespaces: a TUN device in each, and
// a thread of this process passing the IP packets from one to the other
// through a LinkDirection each way. Seeded: the same seed and the same packets
// give the same losses and reorderings. Settings may change during a run from
// any thread; they apply to the packets from then on.
//
// The forwarding thread owns both directions; it sleeps on the devices and a
// monotonic timer set to the next packet due (no busy loop).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "link_direction.h"
#include "link_settings.h"
#include "tun_device.h"

namespace orv::link {

enum class Direction { host_to_player, player_to_host };

// Where the link's two ends are: existing named namespaces, the TUN device
// made in each and its IPv4 address (the other end's is its peer).
struct LinkEnds {
  std::string host_namespace;
  std::string player_namespace;
  std::string host_address;
  std::string player_address;
  std::string host_device = "orvh";
  std::string player_device = "orvp";
};

class LinkEmulator {
 public:
  // Makes both devices and starts forwarding. Throws std::runtime_error,
  // saying why (not root, no /dev/net/tun, …), when it cannot.
  LinkEmulator(const LinkEnds& ends, const LinkSettings& settings, std::uint64_t seed = 1);
  // Stops the thread; the devices go with it.
  ~LinkEmulator();
  LinkEmulator(const LinkEmulator&) = delete;
  LinkEmulator& operator=(const LinkEmulator&) = delete;

  void set(Direction direction, const DirectionSettings& settings);
  void set(const LinkSettings& settings);
  DirectionSettings settings(Direction direction) const;
  DirectionCounters counters(Direction direction) const;

 private:
  void run();
  void read_packets(int from, LinkDirection& direction);
  void deliver(int to, LinkDirection& direction, const LinkDirection::Packet& packet);
  void arm_timer();

  TunDevice host_;
  TunDevice player_;
  int epoll_ = -1;
  int timer_ = -1;
  int wake_ = -1;
  // Owned by the forwarding thread.
  LinkDirection host_to_player_;
  LinkDirection player_to_host_;
  // The largest packet a TUN device hands over (its MTU is far below).
  LinkDirection::Packet read_buffer_ = LinkDirection::Packet(65536);

  mutable std::mutex mutex_;
  std::optional<DirectionSettings> pending_[2];  // guarded by mutex_
  DirectionSettings settings_[2];                // guarded by mutex_
  DirectionCounters published_[2];               // guarded by mutex_

  std::atomic<bool> stopping_{false};
  std::thread thread_;  // last: started when everything else is ready
};

}  // namespace orv::link
