/*
 * Handles the Player's packets on the peer thread: each is decoded, applied to the screen or
 * described, noted with the engine under its sequence number and echoed with a new marker. One
 * mutex covers the screen, the last motion and the stop flag, so that an ending session can let go
 * of held keys while packets still arrive.
 */
#include "host_input.h"

#include "input_packet.h"
#include "modes.h"
#include "orv_webrtc.h"

namespace orv::stream {

void HostInput::take(const std::uint8_t* packet, unsigned len) {
  if (refused_) {
    if (!refusal_said_.exchange(true)) say("host: input refused (view only)");
    return;
  }
  auto event = InputEvent::decode(packet, len);
  if (!event) {
    say("host: input packet not understood (" + std::to_string(len) + " bytes)");
    return;
  }
  std::string line;
  {
    std::lock_guard lock(mutex_);
    // Tested under the same lock as apply, so no key can go down once stop has set the flag and
    // released what was held.
    if (stopped_) return;
    if (event->kind == InputEvent::Kind::motion) last_motion_ = event->describe();
    if (screen_) {
      if (!screen_->apply(*event)) line = "has no key here: " + event->describe();
    } else if (event->kind != InputEvent::Kind::motion) {
      line = event->describe();
    }
  }
  if (!line.empty()) say("host: input #" + std::to_string(event->sequence) + " " + line);
  // Counts packets the screen had no key for as well, but not refused, undecodable or late ones,
  // which returned above.
  ++packets_;
  orv_webrtc_note_input(peer_.handle(), event->sequence, epoch_.load());
  event->marker = InputEvent::to_player;
  const auto back = event->encode();
  orv_webrtc_input(peer_.handle(), back.data(), static_cast<unsigned>(back.size()));
}

void HostInput::release(const std::string& why) {
  std::size_t released = 0;
  {
    std::lock_guard lock(mutex_);
    if (screen_) released = screen_->release_all();
  }
  if (released > 0) say("host: " + why + ": released " + std::to_string(released) + " held keys and buttons");
}

void HostInput::stop(const std::string& why) {
  {
    // The lock is dropped before release is called, because release takes the same non-recursive
    // mutex.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  release(why);
}

std::string HostInput::summary() const {
  const auto packets = packets_.load();
  if (packets == 0) return {};
  std::lock_guard lock(mutex_);
  return "input " + std::to_string(packets) + " packets" + (screen_ ? " applied" : "") +
         (last_motion_.empty() ? "" : ", last " + last_motion_);
}

}  // namespace orv::stream
