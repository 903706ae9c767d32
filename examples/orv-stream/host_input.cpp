#include "host_input.h"

#include "input_packet.h"
#include "modes.h"
#include "orv_webrtc.h"

namespace orv::stream {

void HostInput::take(const std::uint8_t* packet, unsigned len) {
  auto event = InputEvent::decode(packet, len);
  if (!event) {
    say("host: input packet not understood (" + std::to_string(len) + " bytes)");
    return;
  }
  ++packets_;
  if (event->kind == InputEvent::Kind::motion) {
    std::lock_guard lock(mutex_);
    last_motion_ = event->describe();
  } else {
    say("host: input #" + std::to_string(event->sequence) + " " + event->describe());
  }
  orv_webrtc_note_input(peer_.handle(), event->sequence, epoch_.load());
  event->marker = InputEvent::to_player;
  const auto back = event->encode();
  orv_webrtc_input(peer_.handle(), back.data(), static_cast<unsigned>(back.size()));
}

std::string HostInput::summary() const {
  const auto packets = packets_.load();
  if (packets == 0) return {};
  std::lock_guard lock(mutex_);
  return "input " + std::to_string(packets) + " packets" + (last_motion_.empty() ? "" : ", last " + last_motion_);
}

}  // namespace orv::stream
