// The media fence: which media belongs to the current media epoch.
//
// One MediaFence exists per peer, shared by the peer, the outbound frame gate
// (FencedFrames) and the SRTP filter (AuthorizedSrtp). At the start of every
// epoch the fence is shut. The Host lets nothing out until its boundary (the
// first video key frame and first audio frame of the epoch) is acknowledged,
// then only frames and RTP packets of the current epoch. The Player lets in
// only RTP packets at or after the boundary it accepted. The fence also keeps
// the data for two latency readings: the input event a sent video frame
// reflects, and when a received frame was presented.
//
// Threads: the encoder and packetiser threads (frame), the network thread
// (packet), the host's threads (note_input), the render thread (submitted) and
// the peer thread (everything else). All state is guarded by mutex_; the two
// callables are installed once before use and are then only read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "api/frame_transformer_interface.h"
#include "api/rtp_parameters.h"

namespace orv::internet::webrtc {

// The first video key frame and first audio frame of a media epoch.
struct Boundary {
  std::uint32_t epoch = 0;
  std::uint32_t video_payload = 0;
  std::uint32_t video_timestamp = 0;
  std::uint32_t audio_payload = 0;
  std::uint32_t audio_timestamp = 0;

  friend bool operator==(const Boundary&, const Boundary&) = default;
};

// An input event the host reported (Host).
struct Correlation {
  std::uint64_t sequence = 0;    // chosen by the host
  std::int64_t observed_us = 0;  // engine clock, when the host reported it
  std::uint32_t epoch = 0;
};

// The latest sent video frame matched to an input event (Host).
struct InputFrame {
  std::uint64_t sequence = 0;
  std::int64_t observed_us = 0;
  std::int64_t capture_us = 0;
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t epoch = 0;
};

// The latest frame shown to the host (Player).
struct Presentation {
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t epoch = 0;
  std::int64_t presented_us = 0;
};

// Where an inbound stream starts in the accepted epoch (Player).
struct RtpEpochWindow {
  std::uint32_t start = 0;       // RTP timestamp of the boundary
  std::uint32_t clock_rate = 0;  // Hz
};

class MediaFence {
 public:
  static constexpr std::size_t max_records = 4096;
  static constexpr std::size_t max_correlations = 32;
  static constexpr std::uint32_t video_clock_rate = 90000;
  static constexpr std::uint32_t audio_clock_rate = 48000;

  using Clock = std::function<std::int64_t()>;

  // `now_us` is the engine's monotonic clock in µs (rtc::TimeMicros, the
  // clock behind orv_webrtc_now_us); tests give their own.
  explicit MediaFence(Clock now_us = {});
  MediaFence(const MediaFence&) = delete;
  MediaFence& operator=(const MediaFence&) = delete;

  // Installed once, before any other call. The permission predicate is the
  // peer's effects test (an expired peer answers false); the boundary callback
  // only posts to the peer thread and is called after mutex_ is released.
  void set_permission(std::function<bool()> permission);
  void set_boundary_callback(std::function<void(const Boundary&)> callback);
  // Asks the encoder for a key frame (installed once before use; called outside
  // the lock). The fence asks while its gate is shut and no key frame of the
  // epoch has been seen yet, for every video frame that cannot start the
  // epoch: a first key frame captured before the resume time would otherwise
  // leave only delta frames, and the epoch would never begin.
  void set_key_frame_request(std::function<void()> request);

  // Starts a media epoch: shuts the gate and forgets every epoch's data; the
  // codec tables stay (peer thread).
  void begin(std::uint32_t epoch);
  // Media became active: frames captured from now on may be sent (peer thread).
  void resume();
  // The Host's acknowledgement of the reported boundary arrived: opens the gate
  // when it equals the reported boundary (true); a repeated match changes
  // nothing (peer thread).
  bool acknowledge(const Boundary& boundary);

  // Codec tables from the negotiated codecs: video H264/H265/AV1 and their rtx
  // repair codecs, audio opus. Other codecs are ignored (peer thread).
  void clear_codecs();
  void codecs(const std::vector<::webrtc::RtpCodecParameters>& list, bool video);

  // Outbound encoded frame: true to send it (encoder threads). `frame` must be
  // a TransformableVideoFrameInterface for a video frame to count as a key frame.
  bool frame(const ::webrtc::TransformableFrameInterface& frame, bool video);
  // RTP packet (header readable, protected or not): true to let it pass
  // (network thread). Never allocates.
  bool packet(const std::uint8_t* data, std::size_t size, bool outbound);
  // The Player's acceptance of an announced boundary (peer thread).
  bool receive_boundary(const Boundary& boundary);
  // An input event of the host (host threads): true when recorded.
  bool note_input(std::uint64_t sequence, std::uint32_t epoch);
  // A received frame was presented (render thread).
  void submitted(std::uint32_t rtp, std::uint32_t epoch);

  // Readings (any thread).
  std::uint32_t epoch() const;
  bool gate_open() const;
  std::optional<Boundary> reported() const;
  std::optional<Boundary> accepted() const;
  std::optional<InputFrame> input_frame() const;
  std::optional<Presentation> presentation() const;
  // The codec tables: the primary payload type of `payload` (itself for a
  // media codec, the repaired codec for rtx), and whether a primary payload
  // type is video (true) or audio (false).
  std::optional<std::uint8_t> primary_payload(std::uint8_t payload) const;
  std::optional<bool> payload_kind(std::uint8_t payload) const;

 private:
  static constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();
  struct Candidate {
    std::uint8_t payload = 0;
    std::uint32_t timestamp = 0;
  };

  bool permitted() const;
  // Records an admitted frame, reusing the oldest record's node when full.
  void record(std::uint8_t payload, std::uint32_t rtp);  // mutex_ held
  void match_input(std::int64_t capture_us, std::uint32_t rtp);  // mutex_ held
  bool admit_inbound(std::uint8_t primary, std::uint32_t rtp) const;  // mutex_ held
  void clear_epoch_state();  // mutex_ held

  const Clock now_us_;
  std::function<bool()> permission_;                    // installed once before use
  std::function<void(const Boundary&)> on_boundary_;   // installed once before use
  std::function<void()> request_key_frame_;           // installed once before use

  mutable std::mutex mutex_;
  std::uint32_t epoch_ = 1;                                  // guarded by mutex_
  std::int64_t resume_ms_ = never;                           // guarded by mutex_
  bool gate_open_ = false;                                   // guarded by mutex_
  bool video_key_seen_ = false;                              // guarded by mutex_
  std::optional<Candidate> video_candidate_;                 // guarded by mutex_
  std::optional<Candidate> audio_candidate_;                 // guarded by mutex_
  std::optional<Boundary> reported_;                         // guarded by mutex_
  std::optional<Boundary> accepted_;                         // guarded by mutex_
  std::int64_t accepted_us_ = 0;                             // guarded by mutex_
  std::map<std::uint8_t, RtpEpochWindow> windows_;           // guarded by mutex_
  // Payload type -> primary payload type, and primary -> video (true).
  std::array<std::optional<std::uint8_t>, 128> primary_{};   // guarded by mutex_
  std::array<std::optional<bool>, 128> kind_{};              // guarded by mutex_
  // (payload type << 32 | RTP timestamp) -> epoch, with the keys in
  // insertion order in a ring of max_records entries.
  std::map<std::uint64_t, std::uint32_t> records_;           // guarded by mutex_
  std::array<std::uint64_t, max_records> record_order_{};    // guarded by mutex_
  std::size_t record_front_ = 0;                             // guarded by mutex_
  // Correlations, oldest first, in a ring of max_correlations entries.
  std::array<Correlation, max_correlations> correlations_{};  // guarded by mutex_
  std::size_t correlation_front_ = 0;                        // guarded by mutex_
  std::size_t correlation_count_ = 0;                        // guarded by mutex_
  std::optional<InputFrame> input_frame_;                    // guarded by mutex_
  std::optional<Presentation> presentation_;                 // guarded by mutex_
};

}  // namespace orv::internet::webrtc
