// One direction of an emulated link, on the clock it is given: packets are
// lost or kept, wait in the drop-tail queue in front of the capacity, are sent
// at the capacity's pace and then delayed (with jitter, and held back when
// reordered) until they are due on the far side. It holds at most
// `max_held_packets` packets and `queue_bytes` bytes in its queue. Owned by
// one thread (not thread-safe).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <queue>
#include <span>
#include <vector>

#include "link_settings.h"
#include "random_models.h"

namespace orv::link {

// What a direction did with the packets it was given.
struct DirectionCounters {
  std::uint64_t arrived = 0;
  std::uint64_t delivered = 0;
  std::uint64_t lost_randomly = 0;
  std::uint64_t lost_in_burst = 0;
  std::uint64_t dropped_by_queue = 0;  // the drop-tail queue was full
  std::uint64_t dropped_over_limit = 0;  // more than max_held_packets held
  std::uint64_t reordered = 0;
  std::uint64_t undeliverable = 0;  // the far device refused it (down)
  std::size_t queue_peak_bytes = 0;
};

class LinkDirection {
 public:
  using Clock = std::chrono::steady_clock;
  using Packet = std::vector<std::uint8_t>;
  static constexpr std::size_t max_held_packets = 8192;

  LinkDirection(std::uint64_t seed, const DirectionSettings& settings);

  // New settings from `now` on. The packet being sent finishes at the old
  // capacity; the queued ones go at the new one.
  void configure(const DirectionSettings& settings);
  const DirectionSettings& settings() const { return settings_; }

  // A packet entering the link at `now`. Call `advance(now, …)` first.
  void arrive(Packet packet, Clock::time_point now);
  // Hands every packet due by `now` to `deliver`, in the order they arrive.
  void advance(Clock::time_point now, const std::function<void(const Packet&)>& deliver);
  // When `advance` has something to do next; nothing while the link is empty.
  std::optional<Clock::time_point> next_due() const;

  DirectionCounters& counters() { return counters_; }
  std::size_t held_packets() const { return waiting_.size() + (sending_ ? 1 : 0) + in_flight_.size(); }

 private:
  struct Flying {
    Clock::time_point due;
    std::uint64_t order;
    Packet packet;
    bool operator>(const Flying& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };

  std::chrono::nanoseconds sending_time(std::size_t bytes) const;
  // The packet has left the queue at `sent`: off it goes on the wire.
  void fly(Packet packet, Clock::time_point sent);

  DirectionSettings settings_;
  LossModel loss_;
  ReorderModel reorder_;
  JitterModel jitter_;
  std::deque<Packet> waiting_;
  std::size_t waiting_bytes_ = 0;
  std::optional<Packet> sending_;
  Clock::time_point sent_at_;  // when `sending_` has been sent
  std::priority_queue<Flying, std::vector<Flying>, std::greater<>> in_flight_;
  std::uint64_t order_ = 0;
  Clock::time_point last_in_order_{};  // the latest due time of a packet not held back
  DirectionCounters counters_;
};

}  // namespace orv::link
