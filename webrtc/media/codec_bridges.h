// The two objects that connect the host's hardware codec with the peer and the
// WebRTC library: EncoderBridge (Host) and DecoderBridge (Player). The peer
// creates one of each, the codec factories and every HardwareEncoder or
// HardwareDecoder share them, and the exports hand the host's results to them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "media/host_call_gate.h"
#include "media/media_permissions.h"
#include "orv/internet/records.h"
#include "orv_webrtc.h"

namespace orv::internet::webrtc {

class HardwareEncoder;
class HardwareDecoder;

// Deliveries of the host's results to a codec's library callback run outside
// the bridge mutex, because they can reach the host's `permitted` and
// `retain`, and no engine lock is held around a host callback. A codec that
// forgets or replaces its callback first clears it, so that no new delivery
// starts, and then waits under the mutex until none is running, so a delivery
// never races a Release and deliveries that keep coming cannot hold it up.
class DeliveriesInFlight {
 public:
  void begin() { ++count_; }  // bridge mutex held
  void end(std::mutex& bridge_mutex) {
    std::lock_guard lock(bridge_mutex);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle(std::unique_lock<std::mutex>& bridge_lock) {
    idle_.wait(bridge_lock, [this] { return count_ == 0; });
  }
  // Ends one delivery begun under the mutex when it goes out of scope.
  class Ending {
   public:
    Ending(DeliveriesInFlight& deliveries, std::mutex& bridge_mutex) : deliveries_(deliveries), mutex_(bridge_mutex) {}
    ~Ending() { deliveries_.end(mutex_); }
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;

   private:
    DeliveriesInFlight& deliveries_;
    std::mutex& mutex_;
  };

 private:
  std::condition_variable idle_;
  int count_ = 0;  // guarded by the bridge mutex
};

// The largest access unit that crosses the C interface, in bytes.
inline constexpr std::uint32_t max_access_unit_bytes = 16777216;

// What both bridges hold: the peer handle passed to the host's encode and
// decode, the peer's permission tests, the session's Media and the media epoch.
class CodecBridge {
 public:
  CodecBridge(const CodecBridge&) = delete;
  CodecBridge& operator=(const CodecBridge&) = delete;

  void* peer() const { return peer_; }
  // The peer's gate for host calls, passed by every backend call but `stop`
  // and by the retain of every picture delivered.
  HostCallGate& gate() const { return *gate_; }

  // Installed by the peer (any thread). Absent or expired answers false.
  void set_permissions(std::weak_ptr<MediaPermissions> permissions);
  // The peer's tests; false when the peer is gone or its test throws. They may
  // reach the host's `permitted`, so no bridge lock is ever held around them.
  bool native_allowed() const;
  bool effects_allowed() const;

  // The session's Media: set from the configuration at construction, replaced
  // by the binding's on the peer thread, read on codec and host threads.
  void set_media(const Media& media);
  Media media() const;
  // Width and height of Media, without copying it (per-frame paths).
  std::pair<std::uint32_t, std::uint32_t> media_size() const;
  // Media::json, compact.
  std::string media_json() const;

  // Starts at 1; incremented by every media pause.
  std::uint32_t epoch() const { return epoch_.load(); }

 protected:
  // `gate`: the peer's (a gate of its own when null).
  CodecBridge(void* peer, const Media& media, std::shared_ptr<HostCallGate> gate);
  ~CodecBridge() = default;
  void advance_epoch() { epoch_.fetch_add(1); }

 private:
  void* const peer_;
  const std::shared_ptr<HostCallGate> gate_;
  std::atomic<std::uint32_t> epoch_{1};
  mutable std::mutex settings_mutex_;  // a leaf lock: nothing is called while it is held
  std::weak_ptr<MediaPermissions> permissions_;  // guarded by settings_mutex_
  std::shared_ptr<const Media> media_;           // guarded by settings_mutex_ (the record itself is immutable)
};

// The Host's side. One HardwareEncoder at a time owns the host encoder (is
// current); the host's results go to that one.
class EncoderBridge final : public CodecBridge {
 public:
  // `backend` is copied; its functions are checked when an encoder starts.
  EncoderBridge(void* peer, const orv_webrtc_video_backend& backend, const Media& media,
                std::shared_ptr<HostCallGate> gate = nullptr);

  // Media pause (peer thread): the next epoch, and the next picture encoded is
  // a key frame.
  void pause();
  // The next picture encoded is a key frame (any thread).
  void request_key_frame() { key_frame_pending_.store(true); }

  // The host's encoded access unit (orv_webrtc_encoded_frame, any thread): true
  // when the current encoder handed it to the library.
  bool encoded_frame(const orv_webrtc_encoded& unit);
  // The host's drop report (orv_webrtc_drop_encoded, any thread): true when the
  // current encoder reported the drop to the library.
  bool drop_encoded(std::uint32_t rtp_timestamp, std::uint32_t epoch);

 private:
  friend class HardwareEncoder;

  const orv_webrtc_video_backend backend_;
  std::atomic<bool> key_frame_pending_{true};
  // Guards current_, every encoder's completion callback, the deliveries in
  // flight and every drop report. Never held around a host call or a
  // permission test.
  std::mutex mutex_;
  HardwareEncoder* current_ = nullptr;  // guarded by mutex_
  DeliveriesInFlight deliveries_;       // counted under mutex_
};

// The Player's side, the same shape for the host decoder.
class DecoderBridge final : public CodecBridge {
 public:
  DecoderBridge(void* peer, const orv_webrtc_decoder_backend& backend, const Media& media,
                std::shared_ptr<HostCallGate> gate = nullptr);

  // Media pause (peer thread): the next epoch, and the decoder waits for a key
  // frame (preceded by the host's `reset`).
  void pause();

  // The host's decoded picture (orv_webrtc_decoded_frame, any thread): true
  // when the current decoder handed it to the library. `retain` is called only
  // for a delivered picture, `release` when the library lets go of it.
  bool decoded_frame(const orv_webrtc_frame& frame);

 private:
  friend class HardwareDecoder;

  const orv_webrtc_decoder_backend backend_;
  std::atomic<bool> waiting_for_key_frame_{true};
  // Guards current_, every decoder's decode-complete callback and the
  // deliveries in flight. Never held around a host call or a permission test.
  std::mutex mutex_;
  HardwareDecoder* current_ = nullptr;  // guarded by mutex_
  DeliveriesInFlight deliveries_;       // counted under mutex_
};

}  // namespace orv::internet::webrtc
