/*
 * Hands out handles from an atomic counter and maps them to shared peers under a mutex. A caller
 * takes a handle first, then inserts the peer under it.
 */
#include "registry.h"

#include <limits>

namespace orv::internet::webrtc {

Registry& Registry::instance() {
  // Never destroyed: peers may still be registered while the process exits.
  static auto* registry = new Registry();
  return *registry;
}

std::optional<std::uint64_t> Registry::take_handle() {
  auto current = next_handle_.load();
  do {
    // Stopping here keeps the counter from wrapping to 0 and repeating handles.
    if (current == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  } while (!next_handle_.compare_exchange_weak(current, current + 1));
  return current;
}

bool Registry::insert(std::uint64_t handle, std::shared_ptr<Peer> peer) {
  std::lock_guard lock(registry_mutex_);
  if (registry_.size() >= capacity) return false;
  // False also for a handle already present, whose peer stays.
  return registry_.emplace(handle, std::move(peer)).second;
}

std::shared_ptr<Peer> Registry::find(std::uint64_t handle) {
  std::lock_guard lock(registry_mutex_);
  const auto it = registry_.find(handle);
  return it == registry_.end() ? nullptr : it->second;
}

std::shared_ptr<Peer> Registry::remove(std::uint64_t handle) {
  std::lock_guard lock(registry_mutex_);
  const auto it = registry_.find(handle);
  if (it == registry_.end()) return nullptr;
  // Moved out so that a last owner is released by the caller, after the lock.
  auto peer = std::move(it->second);
  registry_.erase(it);
  return peer;
}

}  // namespace orv::internet::webrtc
