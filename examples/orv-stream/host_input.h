// The Host's side of the Player's input: every packet that arrives is shown
// (clicks, wheel and keys one line each; pointer motion counted, the latest
// kept for the status line), noted with orv_webrtc_note_input so that the
// engine's statistics match it to the next sent picture, and returned to the
// Player (direction marker 4) for its round trip.
//
// Threads: `take` and `media_epoch` run on the peer thread, `summary` on the
// main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "stream_peer.h"

namespace orv::stream {

class HostInput {
 public:
  explicit HostInput(const StreamPeer& peer) : peer_(peer) {}
  HostInput(const HostInput&) = delete;
  HostInput& operator=(const HostInput&) = delete;

  // The media epoch of "media_ready" (input is noted in it).
  void media_epoch(std::uint32_t epoch) { epoch_ = epoch; }
  void take(const std::uint8_t* packet, unsigned len);
  // "input 12 packets, last motion at 10,20" or empty before the first.
  std::string summary() const;

 private:
  const StreamPeer& peer_;
  std::atomic<std::uint32_t> epoch_{1};
  std::atomic<std::uint64_t> packets_{0};
  mutable std::mutex mutex_;
  std::string last_motion_;  // guarded by mutex_
};

}  // namespace orv::stream
