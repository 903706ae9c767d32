// The process-wide registry of live peers, keyed by their handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace orv::internet::webrtc {

class Peer;

class Registry {
 public:
  static constexpr std::size_t capacity = 16;

  static Registry& instance();

  // The next handle: 1, 2, 3, ... in creation order, never reused; none once
  // the counter holds the largest 64-bit value.
  std::optional<std::uint64_t> take_handle();

  // Inserts the peer unless 16 are registered already.
  bool insert(std::uint64_t handle, std::shared_ptr<Peer> peer);

  // A shared owner of the peer, so it stays alive for the caller's call.
  std::shared_ptr<Peer> find(std::uint64_t handle);

  // Removes the handle; returns the owner it held (or null).
  std::shared_ptr<Peer> remove(std::uint64_t handle);

 private:
  std::atomic<std::uint64_t> next_handle_{1};
  std::mutex registry_mutex_;
  std::map<std::uint64_t, std::shared_ptr<Peer>> registry_;  // guarded by registry_mutex_
};

}  // namespace orv::internet::webrtc
