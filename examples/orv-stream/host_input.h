// The Host's side of the Player's input. Every packet that arrives is noted
// with orv_webrtc_note_input, so that the engine's statistics match it to the
// next sent picture, and returned to the Player (direction marker 4) for its
// round trip. On a grabbed X screen it is made on that display (screen_input.h);
// on the synthetic desktop it is shown (clicks, wheel and keys one line each,
// pointer motion counted, the latest kept for the status line). A view-only
// Host refuses it all.
//
// Threads: `take` and `media_epoch` run on the peer thread, `summary` on the
// main thread, `release` and `stop` on either.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "screen_input.h"
#include "stream_peer.h"

namespace orv::stream {

class HostInput {
 public:
  explicit HostInput(const StreamPeer& peer) : peer_(peer) {}
  HostInput(const HostInput&) = delete;
  HostInput& operator=(const HostInput&) = delete;

  // Before the peer is created: input is made on this screen, or refused.
  void apply_to(std::unique_ptr<ScreenInput> screen) { screen_ = std::move(screen); }
  void refuse() { refused_ = true; }

  // The media epoch of "media_ready" (input is noted in it).
  void media_epoch(std::uint32_t epoch) { epoch_ = epoch; }
  void take(const std::uint8_t* packet, unsigned len);
  // Lets go of every key and button the Player holds on the screen, saying so
  // with `why` when there were any.
  void release(const std::string& why);
  // The same, and no input is taken after it (the session ends).
  void stop(const std::string& why);
  // "input 12 packets, last motion at 10,20" or empty before the first.
  std::string summary() const;

 private:
  const StreamPeer& peer_;
  bool refused_ = false;  // set before the peer exists
  std::atomic<std::uint32_t> epoch_{1};
  std::atomic<std::uint64_t> packets_{0};
  std::atomic<bool> refusal_said_{false};
  mutable std::mutex mutex_;
  std::string last_motion_;              // guarded by mutex_
  std::unique_ptr<ScreenInput> screen_;  // guarded by mutex_ once the peer exists
  bool stopped_ = false;                 // guarded by mutex_
};

}  // namespace orv::stream
