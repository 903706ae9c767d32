#include "player_input.h"

#include <algorithm>
#include <utility>

#include "orv_webrtc.h"

namespace orv::stream {

namespace {

std::string stream_id(char kind, unsigned generation) {
  auto id = std::string("1") + kind + std::string(30, '0');
  const auto number = std::to_string(generation);
  return id.replace(id.size() - number.size(), number.size(), number);
}

}  // namespace

bool PlayerInput::open() {
  ++generation_;
  ordered_id_ = stream_id('b', generation_);
  open_ = orv_webrtc_open(peer_.handle(), "input", stream_id('a', generation_).c_str()) == 1 &&
          orv_webrtc_open(peer_.handle(), "input-ordered", ordered_id_.c_str()) == 1;
  return open_;
}

bool PlayerInput::send(InputEvent event) {
  if (!open_) return false;
  const bool ordered = event.kind != InputEvent::Kind::motion;
  event.marker = ordered ? InputEvent::ordered : InputEvent::to_host;
  event.sequence = next_sequence_.load();
  event.sent_us = orv_webrtc_now_us();
  const auto bytes = event.encode();
  const int answer = ordered ? orv_webrtc_write(peer_.handle(), ordered_id_.c_str(), bytes.data(), static_cast<unsigned>(bytes.size()))
                             : orv_webrtc_input(peer_.handle(), bytes.data(), static_cast<unsigned>(bytes.size()));
  if (answer != 1) return false;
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
    round_trips_us_.reserve(1024);
  }
  if (!samples.empty()) {
    const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    second.round_trip_median_us = *middle;
  }
  return second;
}

}  // namespace orv::stream
