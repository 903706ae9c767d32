// The Player's side of input: opens the two input streams once media is
// ready, sends the window's events (pointer motion on "input", unordered and
// never retransmitted; clicks, wheel and keys on "input-ordered") and measures
// the round trip of the packets the Host returns.
//
// A media recovery closes both streams (the engine lets go of input on the
// Host when the connection is lost); `open` after the recovery opens a new
// pair under new ids. Events are sent only once the engine has reported both
// streams of the current pair open: until then the engine would refuse them.
//
// Threads: `open`, `closed`, `ready` and `send` run on the main thread,
// `stream_opened` and `returned` on the peer thread, `take_second` on the
// main thread.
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

  // Asks for "input" and "input-ordered" (a new pair each call); false when
  // the engine refused.
  bool open();
  // The engine reported stream `id` open ("stream_open").
  void stream_opened(const std::string& id);
  // Both streams of the current pair are open.
  bool ready();
  // The engine closed the streams; `send` sends nothing until `open`.
  void closed();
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
  std::mutex ids_mutex_;
  std::string input_id_, ordered_id_;  // guarded by ids_mutex_: the current pair
  bool requested_ = false;             // guarded by ids_mutex_: the engine took both opens
  bool input_open_ = false, ordered_open_ = false;  // guarded by ids_mutex_: reported open
  std::atomic<std::uint64_t> next_sequence_{1};  // written on the main thread
  std::atomic<std::uint64_t> sent_{0}, returned_{0};
  std::mutex mutex_;
  std::vector<std::int64_t> round_trips_us_;  // guarded by mutex_; capacity fixed
};

}  // namespace orv::stream
