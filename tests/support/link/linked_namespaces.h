// A Host namespace and a Player namespace made by the test and joined only by
// an emulated link: each has its loopback and one TUN device with a private
// address, so traffic between the two addresses crosses the emulator and
// nothing leaves them. Needs root.
//
//   orv::link::DirectionSettings path;
//   path.delay = 20ms;
//   path.rate_bps = 8'000'000;
//   orv::link::LinkedNamespaces network(orv::link::LinkSettings::both(path));
//   ASSERT_TRUE(network.ready()) << network.problem();
//   network.in_player([&] { /* bind to LinkedNamespaces::player_address */ });
//   network.link().set(Direction::host_to_player, slower);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "link_emulator.h"
#include "network_namespace.h"

namespace orv::link {

class LinkedNamespaces {
 public:
  static constexpr const char* host_address = "10.81.0.1";
  static constexpr const char* player_address = "10.81.0.2";

  // Makes both namespaces (named orv-link-host-PID-N, orv-link-player-PID-N)
  // and the link; `ready()` tells whether it worked, `problem()` why not.
  explicit LinkedNamespaces(const LinkSettings& settings = {}, std::uint64_t seed = 1);
  ~LinkedNamespaces();
  LinkedNamespaces(const LinkedNamespaces&) = delete;
  LinkedNamespaces& operator=(const LinkedNamespaces&) = delete;

  bool ready() const { return link_ != nullptr; }
  const std::string& problem() const { return problem_; }

  // Runs `work` on a new thread inside the Host's (or Player's) namespace and
  // waits for it.
  void in_host(const std::function<void()>& work) const { host_->run(work); }
  void in_player(const std::function<void()>& work) const { player_->run(work); }
  const std::string& host_namespace() const { return host_->name(); }
  const std::string& player_namespace() const { return player_->name(); }

  LinkEmulator& link() { return *link_; }

 private:
  // Declared in this order so that the link goes before the namespaces.
  std::unique_ptr<NetworkNamespace> host_;
  std::unique_ptr<NetworkNamespace> player_;
  std::unique_ptr<LinkEmulator> link_;
  std::string problem_;
};

}  // namespace orv::link
