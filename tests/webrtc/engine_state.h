// Reaches a peer in-process. The engine reports its ICE state to the host only
// through events that arrive with statistics; the negotiation tests and the
// benchmark link the engine statically and ask the peer directly, and a test
// stands in for the network thread's answers.
#pragma once

#include <cstdint>
#include <memory>

#include "peer.h"
#include "registry.h"

namespace orv::test {

inline std::shared_ptr<orv::internet::webrtc::Peer> peer_of(void* handle) {
  return orv::internet::webrtc::Registry::instance().find(reinterpret_cast<std::uintptr_t>(handle));
}

inline bool ice_connected(void* handle) {
  const auto peer = peer_of(handle);
  return peer != nullptr && peer->ice_connected();
}

}  // namespace orv::test
