/*
 * Plays the application's part around a peer: it creates the peer with a set of C callbacks,
 * records what they report and lets a test wait for it. The engine calls the static functions with
 * `user` pointing at the `HostSide`; they run the test's hook first, without the lock, then record
 * under `mutex_` and wake waiters through `changed_`. Hooks and backends must be set before the
 * peer is created. The rest builds matching configurations for two sides, relays signaling between
 * them and polls for conditions.
 */
#include "host_application.h"

#include <thread>

namespace orv::test {

HostSide::~HostSide() {
  destroy();
  std::lock_guard lock(mutex_);  // a callback still recording has finished with this side
}

void* HostSide::create(const json& config) { return create_text(config.dump()); }

// `callbacks()` is evaluated here, so an optional media hook set later is not passed to this peer.
// `handle_` is stored only after the engine returns, so a callback that runs earlier does not see
// the new handle yet.
void* HostSide::create_text(const std::string& text) {
  void* handle = orv_webrtc_create(text.data(), static_cast<unsigned>(text.size()), callbacks(), encoder_backend,
                                   decoder_backend);
  handle_ = handle;
  return handle;
}

// The exchange gives the handle to one caller only; a second or concurrent call finds null and
// does nothing.
void HostSide::destroy() {
  if (void* handle = handle_.exchange(nullptr)) orv_webrtc_destroy(handle);
}

orv_webrtc_callbacks HostSide::callbacks() {
  orv_webrtc_callbacks callbacks{};
  callbacks.user = this;
  callbacks.permitted = &HostSide::permitted;
  callbacks.verify_binding = &HostSide::verify_binding;
  callbacks.on_event = &HostSide::event;
  callbacks.on_stream_data = &HostSide::stream_data;
  callbacks.on_input = &HostSide::input;
  // The optional media functions call their hook without checking it, and an empty `std::function`
  // would throw, so they are registered only when the hook is set.
  if (on_video_frame) callbacks.on_video_frame = &HostSide::video_frame;
  if (on_audio) callbacks.on_audio = &HostSide::audio;
  if (playout_delay_ms) callbacks.playout_delay_ms = &HostSide::playout_delay;
  return callbacks;
}

void HostSide::video_frame(void* user, const orv_webrtc_frame* frame) {
  static_cast<HostSide*>(user)->on_video_frame(*frame);
}

void HostSide::audio(void* user, const std::int16_t* pcm, unsigned frames, std::int64_t timestamp) {
  static_cast<HostSide*>(user)->on_audio(pcm, frames, timestamp);
}

unsigned HostSide::playout_delay(void* user) { return static_cast<HostSide*>(user)->playout_delay_ms(); }

int HostSide::permitted(void* user) {
  auto& side = *static_cast<HostSide*>(user);
  // The hook runs before the answer is read, so it can still change the answer to this very call.
  if (side.on_permitted) side.on_permitted();
  return side.permitted_answer.load();
}

int HostSide::verify_binding(void* user, const char*, unsigned) {
  auto& side = *static_cast<HostSide*>(user);
  if (side.on_verify) side.on_verify();
  return side.verify_answer.load();
}

void HostSide::event(void* user, const char* text, unsigned len) {
  auto& side = *static_cast<HostSide*>(user);
  auto parsed = json::parse(std::string(text, len));
  // Runs without the lock, so the hook may call `events()` or other methods that take `mutex_`.
  if (side.on_event) side.on_event(side, parsed);
  // Notified under the lock: once a waiter sees the event, this call no longer
  // touches the side (a test may end, and free it, right after).
  const bool kept = !side.drop_stats_events || parsed.value("event", "") != "stats";
  std::lock_guard lock(side.mutex_);
  if (kept) side.events_.push_back(std::move(parsed));
  side.changed_.notify_all();
}

void HostSide::stream_data(void* user, const char* id, const void* data, unsigned len) {
  auto& side = *static_cast<HostSide*>(user);
  StreamMessage message{id, std::string(static_cast<const char*>(data), len)};
  if (side.on_stream_message) side.on_stream_message(message);
  std::lock_guard lock(side.mutex_);
  // The count rises even when the message is not kept: after three messages with `count_only`, the
  // count is 3 and the list is empty.
  ++side.message_count_;
  if (!side.count_only) side.messages_.push_back(std::move(message));
  side.changed_.notify_all();
}

void HostSide::input(void* user, const void* packet, unsigned len) {
  auto& side = *static_cast<HostSide*>(user);
  // A hook takes the packet over completely: it is not recorded, and `input_packets()` does not
  // show it.
  if (side.on_input_packet) {
    side.on_input_packet(packet, len);
    return;
  }
  std::lock_guard lock(side.mutex_);
  side.inputs_.emplace_back(static_cast<const char*>(packet), len);
  side.changed_.notify_all();
}

std::vector<std::string> HostSide::input_packets() {
  std::lock_guard lock(mutex_);
  return inputs_;
}

std::vector<HostSide::StreamMessage> HostSide::stream_messages() {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::size_t HostSide::stream_message_count() {
  std::lock_guard lock(mutex_);
  return message_count_;
}

std::vector<json> HostSide::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

// Every wake-up scans again from the first event, so one recorded before the call matches at once,
// and a repeated call finds the same event again. `match` runs with `mutex_` held and must not
// call methods of this side that lock it. Nothing is returned when the limit passes.
std::optional<json> HostSide::wait_for(const std::function<bool(const json&)>& match,
                                       std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<json> found;
  changed_.wait_for(lock, limit, [&] {
    for (const auto& event : events_) {
      if (match(event)) {
        found = event;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<json> HostSide::wait_for_event(const std::string& name, std::chrono::milliseconds limit) {
  return wait_for([&](const json& event) { return event.value("event", "") == name; }, limit);
}

void relay(HostSide& from, HostSide& to) {
  // Keeps a reference to `to`, which must live as long as `from` can report events. The handle is
  // read at each event, so the relay may be installed before `to` has its peer. It carries one
  // direction; a second call with the sides swapped covers the other.
  from.on_event = [&to](HostSide&, const json& event) {
    const auto name = event.value("event", "");
    if (name == "description") {
      orv_webrtc_description(to.handle(), event["type"].get<std::string>().c_str(),
                             event["sdp"].get<std::string>().c_str(), event["negotiation_epoch"].get<int>());
    } else if (name == "candidate") {
      orv_webrtc_candidate(to.handle(), event["mid"].get<std::string>().c_str(), event["mline"].get<int>(),
                           event["candidate"].get<std::string>().c_str(), event["negotiation_epoch"].get<int>());
    }
  };
}

json media_profile() {
  return {{"width", 1920},          {"height", 1080},        {"fps", 60},           {"bitrate_mbps", 20},
          {"codec", "h264"},        {"codec_profile", "high"}, {"fps_mode", "normal"}, {"bit_depth", 8},
          {"chroma", "420"},        {"audio_codec", "opus"}, {"audio_channels", 2}, {"audio_sample_rate", 48000}};
}

namespace {

// Only `role` varies here, so two sides built from this agree on the epoch, the media and the
// formats.
json common(const std::string& role) {
  return {{"role", role},
          {"remaining_ms", 60000},
          {"transport_epoch", 7},
          {"media", media_profile()},
          {"ice_servers", json::array()},
          {"video_formats",
           {{{"name", "H264"},
             {"parameters",
              {{"profile-level-id", "64002a"}, {"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}}}}}}};
}

}  // namespace

json internet_config(const std::string& role) {
  auto config = common(role);
  config["connection_kind"] = "internet";
  config["pairing_generation"] = 3;
  config["access_request_id"] = "123e4567-e89b-12d3-a456-426614174000";
  config["room_id"] = "r0000000000000000000000000000000000000000000";
  config["host_device_id"] = "host-device";
  config["player_device_id"] = "player-device";
  return config;
}

// The identifiers and fingerprints name host and player, not self and peer, so they are the same
// for both roles. Only the addresses depend on the side: the host passes its own address first,
// and the player passes the same two in reverse.
json local_config(const std::string& role, const std::string& own_address, const std::string& peer_address) {
  auto config = common(role);
  config["connection_kind"] = "local";
  config["attempt_id"] = "0123456789abcdef0123456789abcdef";
  config["native_session_id"] = "11111111111111111111111111111111";
  config["native_authorization_generation"] = "22222222222222222222222222222222";
  config["source_generation"] = "33333333333333333333333333333333";
  config["host_native_id"] = "host-native";
  config["player_native_id"] = "player-native";
  config["host_fingerprint"] = std::string(64, 'a');
  config["player_fingerprint"] = std::string(64, 'b');
  config["local_addresses"] = json::array({own_address});
  config["peer_addresses"] = json::array({peer_address});
  return config;
}

// The value is a token to hand to the engine and must not be dereferenced. The braces reject
// narrowing, so a build with smaller pointers fails instead of cutting the value short.
void* unissued_handle() { return reinterpret_cast<void*>(std::uintptr_t{0x7fffffffffffffff}); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::microseconds interval) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a zero limit, and
  // once more after the last sleep. With a limit of 12 ms and an interval of 5 ms, the tests fall
  // at about 0, 5, 10 and 15 ms, so the wait can overrun the limit by about one interval.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace orv::test
