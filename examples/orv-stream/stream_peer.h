// One peer of liborv_webrtc as orv-stream holds it: the callback record the
// engine calls, forwarding to the functions set before `create`, and the
// handle, destroyed with the object.
//
// Threads: `on_event` and `on_input` run on the peer thread, `on_video_frame` on the
// library's rendering thread, `on_audio` on the playout thread. `create` and
// the destructor run on the main thread; the functions must outlive the peer
// (they are members, so they do).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "orv_webrtc.h"

namespace orv::stream {

class StreamPeer {
 public:
  StreamPeer() = default;
  StreamPeer(const StreamPeer&) = delete;
  StreamPeer& operator=(const StreamPeer&) = delete;
  ~StreamPeer();  // destroys the peer

  // Set before create.
  std::function<void(const nlohmann::json&)> on_event;
  std::function<void(const orv_webrtc_frame&)> on_video_frame;
  std::function<void(const std::int16_t*, unsigned)> on_audio;
  // An input packet from the other side (the session grants the input scope).
  std::function<void(const std::uint8_t*, unsigned)> on_input;
  // The bind text this side accepts (verify_binding answers 1 only for it).
  void expect_binding(const std::string& text);

  // False when the engine refused the configuration.
  bool create(const nlohmann::json& config, const orv_webrtc_video_backend& encoder,
              const orv_webrtc_decoder_backend& decoder);
  void* handle() const { return handle_.load(); }

 private:
  static int permitted(void* user);
  static int verify_binding(void* user, const char* text, unsigned len);
  static void event(void* user, const char* text, unsigned len);
  static void stream_data(void* user, const char* id, const void* data, unsigned len);
  static void video_frame(void* user, const orv_webrtc_frame* frame);
  static void audio(void* user, const std::int16_t* pcm, unsigned frames, std::int64_t timestamp);
  static void input(void* user, const void* packet, unsigned len);

  std::atomic<void*> handle_{nullptr};  // written by create, read on the engine's threads
  std::atomic<std::string*> expected_binding_{nullptr};  // set once on the main thread, read on the peer thread
  std::string binding_;
};

}  // namespace orv::stream
