// Two network namespaces joined by a veth pair, made by the test and removed
// with it: one for the Host, one for the Player, so that taking the link down
// really cuts the two peers apart. A peer's sockets live in the namespace of
// the thread that created it, so peers are created inside `in_host` and
// `in_player`. Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN).
//
// Made with link settings, the two are joined by an emulated link instead
// (link/link_emulator.h: delay, jitter, loss, reordering, a capacity), with the
// same addresses and device names, changeable during the test:
//   orv::link::DirectionSettings path;
//   path.rate_bps = 3'000'000;
//   path.delay = std::chrono::milliseconds(20);
//   SplitNetwork network(orv::link::LinkSettings::both(path));
//   network.link().set(orv::link::Direction::host_to_player, slower);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link_emulator.h"

namespace orv::test {

class SplitNetwork {
 public:
  static constexpr const char* host_address = "10.79.0.1";
  static constexpr const char* player_address = "10.79.0.2";

  // Makes both namespaces and the link (up); `ready()` tells whether it worked.
  SplitNetwork();
  // Both namespaces joined by an emulated link with these settings (seeded).
  explicit SplitNetwork(const link::LinkSettings& settings, std::uint64_t seed = 1);
  ~SplitNetwork();
  SplitNetwork(const SplitNetwork&) = delete;
  SplitNetwork& operator=(const SplitNetwork&) = delete;

  bool ready() const { return ready_; }
  const std::string& problem() const { return problem_; }

  // Runs `work` on a new thread inside the Host's (or Player's) namespace and
  // waits for it; threads it starts stay in that namespace. False, with
  // `work` not run, when the thread cannot enter the namespace.
  bool in_host(const std::function<void()>& work) const;
  bool in_player(const std::function<void()>& work) const;

  // The emulated link; only for a network made with link settings.
  link::LinkEmulator& link() { return *link_; }

  // Takes the link down (both ends lose carrier) or brings it back up.
  bool cut();
  bool restore();

  // Runs a program (no shell) inside the Host's or the Player's namespace and
  // waits for it: true when it exits with 0.
  bool run_in_host(const std::vector<std::string>& command);
  bool run_in_player(const std::vector<std::string>& command);
  // Starts a program inside the Host's namespace without waiting (its output
  // discarded); the caller stops and reaps it. -1 when it cannot start.
  pid_t start_in_host(const std::vector<std::string>& command) const;

 private:
  bool in_namespace(const std::string& name, const std::function<void()>& work) const;
  bool make_namespaces();

  std::string host_namespace_;
  std::string player_namespace_;
  bool ready_ = false;
  std::string problem_;
  std::unique_ptr<link::LinkEmulator> link_;
};

}  // namespace orv::test
