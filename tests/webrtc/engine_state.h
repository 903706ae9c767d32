// Reads a peer's ICE state in-process. The engine reports it to the host only
// through events that arrive with statistics; the negotiation tests and the
// benchmark link the engine statically and ask the peer directly.
#pragma once

#include <cstdint>

#include "peer.h"
#include "registry.h"

namespace orv::test {

inline bool ice_connected(void* handle) {
  const auto peer =
      orv::internet::webrtc::Registry::instance().find(reinterpret_cast<std::uintptr_t>(handle));
  return peer != nullptr && peer->ice_connected();
}

}  // namespace orv::test
