// The test suite's stand-in for the host application: the callbacks it gives
// a peer, the events it saw, the configurations it writes, and the relay of
// "description" and "candidate" events that the signaling path would carry.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orv_webrtc.h"

namespace orv::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// One side's host application.
class HostSide {
 public:
  HostSide() = default;
  HostSide(const HostSide&) = delete;
  HostSide& operator=(const HostSide&) = delete;
  ~HostSide();  // destroys the peer if it still exists

  // Creates the peer; null when the engine refused.
  void* create(const json& config);
  void* create_text(const std::string& text);
  void destroy();
  void* handle() const { return handle_.load(); }

  // Runs on the peer thread for every event, before it is recorded. Set it
  // before create.
  std::function<void(HostSide&, const json&)> on_event;

  // The answer of the `permitted` callback, and what runs inside it first (on
  // the calling thread; set before create).
  std::atomic<int> permitted_answer{1};
  std::function<void()> on_permitted;
  // The answer of the `verify_binding` callback, and what runs inside it first
  // (on the peer thread; set before binding).
  std::atomic<int> verify_answer{1};
  std::function<void()> on_verify;

  // Every event so far, in order.
  std::vector<json> events();
  // The first event satisfying `match`, waiting for it up to `limit`.
  std::optional<json> wait_for(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit = 30s);
  std::optional<json> wait_for_event(const std::string& name, std::chrono::milliseconds limit = 30s);

  // Messages delivered through `on_stream_data`, in arrival order.
  struct StreamMessage {
    std::string id;
    std::string bytes;
  };
  std::vector<StreamMessage> stream_messages();
  std::size_t stream_message_count();
  // Runs on the peer thread for every stream message, before it is recorded.
  // Set it before create.
  std::function<void(const StreamMessage&)> on_stream_message;
  // Packets delivered through `on_input`, in arrival order.
  std::vector<std::string> input_packets();
  // Runs on the peer thread for every input packet. Set it before create.
  std::function<void(const void*, unsigned)> on_input_packet;
  // Record only the count, not the bytes (for long runs).
  bool count_only = false;
  // Keep no "stats" event (one a second per side) among the events (long
  // runs); waiters are still woken. Set before create.
  bool drop_stats_events = false;

  // Media. Set before create: the codec backends given to the peer, and the
  // optional media callbacks (each is given to the peer only when set).
  orv_webrtc_video_backend encoder_backend{};
  orv_webrtc_decoder_backend decoder_backend{};
  std::function<void(const orv_webrtc_frame&)> on_video_frame;            // render thread
  std::function<void(const std::int16_t*, unsigned, std::int64_t)> on_audio;  // playout thread
  std::function<unsigned()> playout_delay_ms;

  orv_webrtc_callbacks callbacks();

 private:
  static int permitted(void* user);
  static int verify_binding(void* user, const char* json, unsigned len);
  static void event(void* user, const char* json, unsigned len);
  static void stream_data(void* user, const char* id, const void* data, unsigned len);
  static void input(void* user, const void* packet, unsigned len);
  static void video_frame(void* user, const orv_webrtc_frame* frame);
  static void audio(void* user, const std::int16_t* pcm, unsigned frames, std::int64_t timestamp);
  static unsigned playout_delay(void* user);

  std::atomic<void*> handle_{nullptr};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> events_;  // guarded by mutex_
  std::vector<StreamMessage> messages_;  // guarded by mutex_
  std::size_t message_count_ = 0;        // guarded by mutex_
  std::vector<std::string> inputs_;      // guarded by mutex_
};

// Forwards `from`'s "description" and "candidate" events to `to`'s peer, as the
// signaling path would. Installs `from.on_event`.
void relay(HostSide& from, HostSide& to);

// Configurations. `role` is "host" or "player".
json media_profile();
json internet_config(const std::string& role);
json local_config(const std::string& role, const std::string& own_address, const std::string& peer_address);

// A handle that was never issued by the engine.
void* unissued_handle();

// Waits until `condition` holds, up to `limit`, testing it every `interval`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s,
                std::chrono::microseconds interval = 5ms);

}  // namespace orv::test
