/*
 * Connects the engine's C callbacks to std::function members. create passes this object as the
 * user pointer; the forwarding callbacks cast it back and call the matching member, cancelling the
 * session if it throws. The members have to be set before create, which decides from them which
 * callbacks to register.
 */
#include "stream_peer.h"

namespace orv::stream {

// This body runs before the members are destroyed, so callbacks arriving during the destroy still
// find their functions and the binding text.
StreamPeer::~StreamPeer() {
  if (void* handle = handle_.load()) orv_webrtc_destroy(handle);
}

void StreamPeer::expect_binding(const std::string& text) {
  binding_ = text;
  // The address is published after the text is stored, so a thread that loads the pointer sees the
  // finished string.
  expected_binding_.store(&binding_);
}

bool StreamPeer::create(const nlohmann::json& config, const orv_webrtc_video_backend& encoder,
                        const orv_webrtc_decoder_backend& decoder) {
  orv_webrtc_callbacks callbacks{};
  callbacks.user = this;
  callbacks.permitted = &StreamPeer::permitted;
  callbacks.verify_binding = &StreamPeer::verify_binding;
  callbacks.on_event = &StreamPeer::event;
  callbacks.on_stream_data = &StreamPeer::stream_data;
  // Left null when no function is set, which is why video_frame, audio and input call theirs
  // without checking.
  if (on_video_frame) callbacks.on_video_frame = &StreamPeer::video_frame;
  if (on_audio) callbacks.on_audio = &StreamPeer::audio;
  if (on_input) callbacks.on_input = &StreamPeer::input;
  const auto text = config.dump();
  handle_ = orv_webrtc_create(text.data(), static_cast<unsigned>(text.size()), callbacks, encoder, decoder);
  return handle_.load() != nullptr;
}

int StreamPeer::permitted(void*) { return 1; }

int StreamPeer::verify_binding(void* user, const char* text, unsigned len) {
  const auto* expected = static_cast<StreamPeer*>(user)->expected_binding_.load();
  // Answers 0 until expect_binding has run; after that the whole text must match.
  return expected != nullptr && *expected == std::string_view(text, len) ? 1 : 0;
}

// No exception goes back into the engine: a failing handler cancels the
// session, as the engine itself would.
void StreamPeer::event(void* user, const char* text, unsigned len) {
  auto& self = *static_cast<StreamPeer*>(user);
  if (!self.on_event) return;
  try {
    // With exceptions off, malformed text gives a discarded value that is not an object, so it is
    // ignored instead of cancelling the session.
    const auto event = nlohmann::json::parse(text, text + len, nullptr, false);
    if (event.is_object()) self.on_event(event);
  } catch (...) {
    orv_webrtc_cancel(self.handle_.load());
  }
}

void StreamPeer::stream_data(void*, const char*, const void*, unsigned) {}

void StreamPeer::video_frame(void* user, const orv_webrtc_frame* frame) {
  auto& self = *static_cast<StreamPeer*>(user);
  try {
    self.on_video_frame(*frame);
  } catch (...) {
    orv_webrtc_cancel(self.handle_.load());
  }
}

void StreamPeer::audio(void* user, const std::int16_t* pcm, unsigned frames, std::int64_t) {
  auto& self = *static_cast<StreamPeer*>(user);
  try {
    self.on_audio(pcm, frames);
  } catch (...) {
    orv_webrtc_cancel(self.handle_.load());
  }
}

void StreamPeer::input(void* user, const void* packet, unsigned len) {
  auto& self = *static_cast<StreamPeer*>(user);
  try {
    self.on_input(static_cast<const std::uint8_t*>(packet), len);
  } catch (...) {
    orv_webrtc_cancel(self.handle_.load());
  }
}

}  // namespace orv::stream
