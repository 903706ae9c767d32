/*
 * Sends input over a pair of engine streams and times the packets that come back. open() names a
 * new pair, stream_opened() marks its halves as open, and send() refuses events until both are.
 * send() stamps an event with a sequence number and the time; returned() subtracts that time from
 * the present, and take_second() reduces the gathered samples to a median.
 */
#include "player_input.h"

#include <algorithm>
#include <utility>

#include "orv_webrtc.h"

namespace orv::stream {

namespace {

// Ids have 32 characters, the number overwriting the last zeros: kind 'a' and generation 12 give
// "1a", 28 zeros, "12". A late report about an earlier pair therefore matches neither current id.
std::string stream_id(char kind, unsigned generation) {
  auto id = std::string("1") + kind + std::string(30, '0');
  const auto number = std::to_string(generation);
  return id.replace(id.size() - number.size(), number.size(), number);
}

}  // namespace

bool PlayerInput::open() {
  ++generation_;
  std::lock_guard lock(ids_mutex_);  // the opens only post: no event comes inside them
  input_id_ = stream_id('a', generation_);
  ordered_id_ = stream_id('b', generation_);
  input_open_ = ordered_open_ = false;
  requested_ = orv_webrtc_open(peer_.handle(), "input", input_id_.c_str()) == 1 &&
               orv_webrtc_open(peer_.handle(), "input-ordered", ordered_id_.c_str()) == 1;
  return requested_;
}

void PlayerInput::stream_opened(const std::string& id) {
  std::lock_guard lock(ids_mutex_);
  if (id == input_id_) input_open_ = true;
  if (id == ordered_id_) ordered_open_ = true;
}

bool PlayerInput::ready() {
  std::lock_guard lock(ids_mutex_);
  return requested_ && input_open_ && ordered_open_;
}

void PlayerInput::closed() {
  std::lock_guard lock(ids_mutex_);
  // The open flags may stay true: ready() and send() also ask for requested_, and open() resets
  // them.
  requested_ = false;
}

bool PlayerInput::send(InputEvent event) {
  std::string ordered_id;
  {
    std::lock_guard lock(ids_mutex_);
    if (!requested_ || !input_open_ || !ordered_open_) return false;
    // Copied so that the lock is not held during the engine call.
    ordered_id = ordered_id_;
  }
  const bool ordered = event.kind != InputEvent::Kind::motion;
  event.marker = ordered ? InputEvent::ordered : InputEvent::to_host;
  event.sequence = next_sequence_.load();
  event.sent_us = orv_webrtc_now_us();
  const auto bytes = event.encode();
  const int answer = ordered ? orv_webrtc_write(peer_.handle(), ordered_id.c_str(), bytes.data(), static_cast<unsigned>(bytes.size()))
                             : orv_webrtc_input(peer_.handle(), bytes.data(), static_cast<unsigned>(bytes.size()));
  if (answer != 1) return false;
  // Advanced only once the engine took the event, so a refused one leaves no gap in the numbers.
  ++next_sequence_;
  ++sent_;
  return true;
}

void PlayerInput::returned(const std::uint8_t* packet, unsigned len) {
  const auto event = InputEvent::decode(packet, len);
  // Only a packet of ours counts: a sequence already sent, our clock's time.
  if (!event || event->marker != InputEvent::to_player || event->sequence == 0 ||
      event->sequence >= next_sequence_.load() || event->sent_us <= 0) {
    return;
  }
  const std::int64_t round_trip = orv_webrtc_now_us() - event->sent_us;
  if (round_trip < 0) return;
  ++returned_;
  std::lock_guard lock(mutex_);
  // When the buffer is full the sample is dropped rather than reallocating; returned_ has counted
  // it already.
  if (round_trips_us_.size() < round_trips_us_.capacity()) round_trips_us_.push_back(round_trip);
}

PlayerInput::Second PlayerInput::take_second() {
  Second second;
  second.sent = sent_.load();
  second.returned = returned_.load();
  std::vector<std::int64_t> samples;
  {
    std::lock_guard lock(mutex_);
    samples.swap(round_trips_us_);
    // The swap left a vector without capacity, and returned() stores nothing beyond the capacity.
    round_trips_us_.reserve(1024);
  }
  if (!samples.empty()) {
    // For an even count this is the upper middle: of 10, 20, 30 and 40 it picks 30.
    const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    second.round_trip_median_us = *middle;
  }
  return second;
}

}  // namespace orv::stream
