// The encoder: one appsrc ! videoconvert ! ENCODER ! parser ! appsink
// pipeline per started session, fed with the host's pictures as they are and
// delivering one access unit (AV1: one temporal unit) per picture with the
// submitted record's rtp_timestamp, timestamp_us and epoch.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "codec_record.h"
#include "element_choice.h"
#include "media_profile.h"
#include "orv/gst_backend.h"
#include "pending_units.h"

namespace orv::gst {

class EncoderPipeline;

class Encoder {
 public:
  // Throws std::invalid_argument with the reason for a config that can never
  // work (no hold callback, unknown format, a missing element).
  explicit Encoder(const orv_gst_encoder_config& config);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder();  // stops

  orv_webrtc_video_backend backend();
  CodecRecord& record() { return record_; }
  const CodecRecord& record() const { return record_; }

  // The backend's operations, as orv_webrtc_video_backend describes them.
  int start(const char* media_json, unsigned len);
  int encode(void* peer, const orv_webrtc_frame& frame, bool keyframe);
  int rates(unsigned bitrate_bps, double fps);
  // Tears the pipeline down before returning (waits for a delivery in
  // progress).
  void stop();

  // The appsink's streaming thread.
  void on_unit(const std::uint8_t* data, std::size_t size, std::uint64_t pts, bool keyframe);

 private:
  // A playing pipeline for `media` at `units` of the element's rate property
  // (the caller holds control_).
  std::unique_ptr<EncoderPipeline> build(const MediaProfile& media, std::uint32_t start_kbps);
  // Replaces the pipeline (pictures in flight finish first); the next picture
  // is a key frame.
  bool rebuild(std::uint32_t kbps);
  // The element's rate for these targets, in kbit/s.
  std::uint32_t target_kbps(unsigned bitrate_bps, double fps) const;

  static constexpr std::size_t ring_size = 32;
  static constexpr std::uint64_t max_in_flight = 16;

  const ElementRequest request_;
  const std::uint32_t format_;
  void* const user_;
  int (*const hold_)(void*, void*, orv_gst_picture*);
  int (*const deliver_)(void*, void*, const orv_webrtc_encoded*);
  CodecRecord record_;

  std::mutex control_;                         // serialises start, encode, rates and stop
  std::unique_ptr<EncoderPipeline> pipeline_;  // guarded by control_
  bool suspended_ = false;                     // guarded by control_
  double fps_target_ = 0;                      // guarded by control_
  std::int64_t last_taken_us_ = 0;             // guarded by control_: capture time of the last picture taken
  bool restart_for_key_frames_ = false;        // guarded by control_: the element ignores forced key units

  std::mutex pending_mutex_;                  // taken by encode and the streaming thread
  std::condition_variable finished_changed_;  // with pending_mutex_
  PendingRing<ring_size> pending_;            // guarded by pending_mutex_
  std::uint64_t next_sequence_ = 0;           // guarded by pending_mutex_
  std::uint64_t finished_ = 0;                // guarded by pending_mutex_: sequences below are done
  std::uint32_t fps_ = 0;                     // guarded by pending_mutex_
  bool key_request_ignored_ = false;          // guarded by pending_mutex_: a requested key frame came out delta
};

}  // namespace orv::gst
