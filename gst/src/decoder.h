// The decoder: one appsrc ! parser ! DECODER ! videoconvert ! appsink
// pipeline per started session; every decoded buffer is lent to the receiver
// as it is (picture_handover.h), with its unit's rtp_timestamp, timestamp_us
// and epoch and the session's size. After a pipeline error it refuses units
// until the next key frame and starts a fresh pipeline with it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <gst/gst.h>
#include <gst/video/video.h>

#include "codec_record.h"
#include "element_choice.h"
#include "media_profile.h"
#include "orv/gst_backend.h"
#include "pending_units.h"

namespace orv::gst {

class DecoderPipeline;

class Decoder {
 public:
  // Throws std::invalid_argument with the reason for a config that can never work.
  explicit Decoder(const orv_gst_decoder_config& config);
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder();  // stops

  orv_webrtc_decoder_backend backend();
  CodecRecord& record() { return record_; }
  const CodecRecord& record() const { return record_; }

  int start(const char* media_json, unsigned len);
  int decode(void* peer, const orv_webrtc_encoded& unit);  // 1 queued (the bitstream is copied)
  void stop();
  int reset();

  // The appsink's streaming thread: a decoded sample.
  void on_sample(DecoderPipeline& pipeline, GstSample* sample);

 private:
  // A playing pipeline for `media` in pipeline_ (the caller holds control_).
  bool build(const MediaProfile& media);

  static constexpr std::size_t ring_size = 64;

  const ElementRequest request_;
  const std::uint32_t format_;
  void* const user_;
  int (*const deliver_)(void*, void*, const orv_webrtc_frame*);
  CodecRecord record_;

  std::mutex control_;                         // serialises start, decode, stop and reset
  std::unique_ptr<DecoderPipeline> pipeline_;  // guarded by control_
  MediaProfile media_;                         // guarded by control_: as started
  bool failed_ = false;                        // guarded by control_: the pipeline refused a unit or erred
  std::uint64_t errors_seen_ = 0;              // guarded by control_: record_.errors at the last check

  std::mutex pending_mutex_;         // taken by decode and the streaming thread
  PendingRing<ring_size> pending_;   // guarded by pending_mutex_
  std::uint64_t next_sequence_ = 0;  // guarded by pending_mutex_
  std::uint32_t fps_ = 0;            // guarded by pending_mutex_
  std::uint32_t width_ = 0;          // guarded by pending_mutex_: the session's size
  std::uint32_t height_ = 0;         // guarded by pending_mutex_
};

}  // namespace orv::gst
