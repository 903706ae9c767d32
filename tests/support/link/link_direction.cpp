/*
 * Takes a packet through loss, the held-packet limit and the queue into a single sending slot, and
 * from there into a heap ordered by due time. Calls to advance() move packets along using their
 * computed times, so a late call does not shift the schedule.
 */
#include "link_direction.h"

#include <algorithm>

namespace orv::link {

// Gives each model its own seed: a seed of 5 yields 16, 17 and 18, and a seed of 6 starts at 19.
LinkDirection::LinkDirection(std::uint64_t seed, const DirectionSettings& settings)
    : settings_(settings), loss_(seed * 3 + 1), reorder_(seed * 3 + 2), jitter_(seed * 3 + 3) {}

void LinkDirection::configure(const DirectionSettings& settings) {
  // The jitter model keeps its state when only other settings change.
  if (settings.jitter != settings_.jitter || settings.jitter_shape != settings_.jitter_shape) jitter_.reset();
  settings_ = settings;
}

// A rate of zero means no limit and takes no time. At 10 Mbit/s, 1250 bytes take 1 ms.
std::chrono::nanoseconds LinkDirection::sending_time(std::size_t bytes) const {
  if (settings_.rate_bps == 0) return {};
  return std::chrono::nanoseconds(static_cast<std::int64_t>(bytes * 8 * 1'000'000'000ull / settings_.rate_bps));
}

void LinkDirection::arrive(Packet packet, Clock::time_point now) {
  ++counters_.arrived;
  switch (loss_.next(settings_)) {
    case Fate::lost_randomly:
      ++counters_.lost_randomly;
      return;
    case Fate::lost_in_burst:
      ++counters_.lost_in_burst;
      return;
    case Fate::kept:
      break;
  }
  if (held_packets() >= max_held_packets) {
    ++counters_.dropped_over_limit;
    return;
  }
  // If the limit is lifted while a packet is being sent, newcomers still queue behind it, which
  // keeps the order.
  if (settings_.rate_bps == 0 && !sending_) {
    fly(std::move(packet), now);
    return;
  }
  if (!sending_) {
    sent_at_ = now + sending_time(packet.size());
    sending_ = std::move(packet);
    return;
  }
  // The packet being sent does not count towards queue_bytes.
  if (waiting_bytes_ + packet.size() > settings_.queue_bytes) {
    ++counters_.dropped_by_queue;
    return;
  }
  waiting_bytes_ += packet.size();
  counters_.queue_peak_bytes = std::max(counters_.queue_peak_bytes, waiting_bytes_);
  waiting_.push_back(std::move(packet));
}

void LinkDirection::fly(Packet packet, Clock::time_point sent) {
  // Negative jitter cannot make a packet due before it was sent.
  auto due = std::max(sent + settings_.delay + jitter_.next(settings_), sent);
  if (reorder_.next(settings_)) {
    ++counters_.reordered;
    // The model is told the offset without the reorder delay, and last_in_order_ stays as it was,
    // so later packets can pass this one.
    jitter_.applied(due - sent - settings_.delay, settings_);
    due += settings_.reorder_delay;
  } else {
    // Never before the packet ahead of it.
    due = std::max(due, last_in_order_);
    last_in_order_ = due;
    jitter_.applied(due - sent - settings_.delay, settings_);
  }
  in_flight_.push(Flying{due, order_++, std::move(packet)});
}

void LinkDirection::advance(Clock::time_point now, const std::function<void(const Packet&)>& deliver) {
  // Runs before the delivery loop, so a packet sent late in this call can still be delivered in
  // it. With 1 ms per packet and a call 5 ms in, three packets leave at 1, 2 and 3 ms.
  while (sending_ && sent_at_ <= now) {
    const auto sent = sent_at_;
    fly(std::move(*sending_), sent);
    sending_.reset();
    if (!waiting_.empty()) {
      // The next packet started when this one was sent, not when we looked.
      waiting_bytes_ -= waiting_.front().size();
      sent_at_ = sent + sending_time(waiting_.front().size());
      sending_ = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }
  while (!in_flight_.empty() && in_flight_.top().due <= now) {
    // The heap's top is const; its packet is moved out just before the pop.
    auto& top = const_cast<Flying&>(in_flight_.top());
    // The heap compares only due and order, so taking the bytes out does not disturb the pop.
    const Packet packet = std::move(top.packet);
    in_flight_.pop();
    ++counters_.delivered;
    deliver(packet);
  }
}

std::optional<LinkDirection::Clock::time_point> LinkDirection::next_due() const {
  std::optional<Clock::time_point> due;
  if (sending_) due = sent_at_;
  if (!in_flight_.empty() && (!due || in_flight_.top().due < *due)) due = in_flight_.top().due;
  return due;
}

}  // namespace orv::link
