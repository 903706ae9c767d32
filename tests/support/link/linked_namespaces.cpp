/*
 * Builds the two namespaces and then the link between them, keeping the text of an exception
 * thrown on the way for problem(), so a caller checks ready() before using anything else.
 */
#include "linked_namespaces.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace orv::link {

LinkedNamespaces::LinkedNamespaces(const LinkSettings& settings, std::uint64_t seed) {
  static std::atomic<int> made{0};
  const auto suffix = std::to_string(::getpid()) + "-" + std::to_string(made++);
  try {
    host_ = std::make_unique<NetworkNamespace>("orv-link-host-" + suffix);
    player_ = std::make_unique<NetworkNamespace>("orv-link-player-" + suffix);
    link_ = std::make_unique<LinkEmulator>(
        LinkEnds{host_->name(), player_->name(), host_address, player_address}, settings, seed);
  } catch (const std::exception& error) {
    // link_ is still null here, which is what ready() tests.
    problem_ = error.what();
  }
}

LinkedNamespaces::~LinkedNamespaces() = default;

}  // namespace orv::link
