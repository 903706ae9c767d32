// The Player's side of input: opens the two input streams once media is
// ready, sends the window's events (pointer motion on "input", unordered and
// never retransmitted; clicks, wheel and keys on "input-ordered") and measures
// the round trip of the packets the Host returns.
//
// A media recovery closes both streams (the engine lets go of input on the
// Host when the connection is lost); `open` after the recovery opens a new
// pair under new ids.
//
// Threads: `open`, `closed` and `send` run on the main thread, `returned` on
// the peer thread, `take_second` on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "input_packet.h"
#include "stream_peer.h"

namespace orv::stream {

class PlayerInput {
 public:
  explicit PlayerInput(const StreamPeer& peer) : peer_(peer) { round_trips_us_.reserve(1024); }
  PlayerInput(const PlayerInput&) = delete;
  PlayerInput& operator=(const PlayerInput&) = delete;

  // Opens "input" and "input-ordered" (a new pair each call); false when the
  // engine refused.
  bool open();
  // The engine closed the streams; `send` sends nothing until `open`.
  void closed() { open_ = false; }
  // Numbers, stamps and sends one event; false when it was not sent (streams
  // not open yet, or the engine's queue full).
  bool send(InputEvent event);
  // A packet from the Host: a returned one adds a round trip.
  void returned(const std::uint8_t* packet, unsigned len);

  struct Second {
    std::uint64_t sent = 0;             // in total
    std::uint64_t returned = 0;         // in total
    std::int64_t round_trip_median_us = -1;  // over the packets returned since the last call
  };
  Second take_second();


 private:
  const StreamPeer& peer_;
  unsigned generation_ = 0;  // main thread: the openings so far
  std::string ordered_id_;   // main thread: the current "input-ordered" stream
  bool open_ = false;        // main thread
  std::atomic<std::uint64_t> next_sequence_{1};  // written on the main thread
  std::atomic<std::uint64_t> sent_{0}, returned_{0};
  std::mutex mutex_;
  std::vector<std::int64_t> round_trips_us_;  // guarded by mutex_; capacity fixed
};

}  // namespace orv::stream
