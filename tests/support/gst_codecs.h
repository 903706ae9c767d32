// The test suite's host codecs on GStreamer: an encoder and a decoder that
// implement the host side of `orv_webrtc_video_backend` and
// `orv_webrtc_decoder_backend` with software codecs (x264/x265/libaom,
// libav/libaom), so engine tests, benchmarks and the demo stream real video.
//
// Pictures crossing in either direction are `Picture`s (test_pictures.h): an
// encoded record's handle must be a `Picture*` of the session's size.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orv_webrtc.h"
#include "test_pictures.h"

namespace orv::test {

// Where finished work goes. The defaults hand it to the engine
// (`orv_webrtc_encoded_frame`, `orv_webrtc_decoded_frame`); a test may wire an
// encoder straight to a decoder instead. Called on a GStreamer streaming
// thread (or, for the instant codecs, on the caller's thread); the result is
// the engine's: 1 delivered, anything else refused.
using EncodedDelivery = std::function<int(void* peer, const orv_webrtc_encoded& unit)>;
using DecodedDelivery = std::function<int(void* peer, const orv_webrtc_frame& frame)>;
EncodedDelivery engine_encoded_delivery();
DecodedDelivery engine_decoded_delivery();

// The members of the session's media record a codec needs.
struct CodecMedia {
  std::string codec;          // "h264", "hevc" or "av1"
  std::string codec_profile;  // e.g. "constrained-baseline", "main"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 30;
  std::uint32_t bitrate_mbps = 3;

  // From the JSON text given to `start`; nothing when it is not a JSON object
  // with a known codec and an even, nonzero size.
  static std::optional<CodecMedia> parse(const char* text, unsigned len);
  // The JSON text of a whole media record with these values (fps_mode
  // "normal", 8-bit 4:2:0, stereo Opus at 48 kHz).
  std::string json() const;
};

// What a harness codec was asked and did (a snapshot).
struct CodecCounters {
  std::uint64_t started = 0;        // successful start calls
  std::uint64_t stopped = 0;        // stop calls
  std::uint64_t calls = 0;          // encode or decode calls
  std::uint64_t keyframes = 0;      // encode calls asking for a key frame; key units given to decode
  std::uint64_t dropped = 0;        // encode calls answered 0 (suspended or too many in flight)
  std::uint64_t delivered = 0;      // deliveries answered 1
  std::uint64_t refused = 0;        // deliveries answered anything else
  std::uint64_t resets = 0;         // decoder reset calls
  std::uint64_t errors = 0;         // pipeline errors, unmatched or malformed output
  std::uint64_t rate_calls = 0;     // rates calls
  std::uint32_t last_bitrate_bps = 0;
  double last_fps = 0;
};

// The counters behind CodecCounters, updated from any thread.
class CodecCounterSet {
 public:
  std::atomic<std::uint64_t> started{0}, stopped{0}, calls{0}, keyframes{0}, dropped{0}, delivered{0}, refused{0},
      resets{0}, errors{0}, rate_calls{0};
  std::atomic<std::uint32_t> last_bitrate_bps{0};
  std::atomic<double> last_fps{0};

  CodecCounters snapshot() const;
  // Counts one delivery's result.
  void count_delivery(int result);
  // Counts an error and keeps its text.
  void note_error(const std::string& text);
  std::string last_error() const;

 private:
  mutable std::mutex error_mutex_;
  std::string last_error_;  // guarded by error_mutex_
};

// Calls gst_init once per process.
void ensure_gstreamer();

struct EncoderPipeline;
struct DecoderPipeline;

// One picture or access unit between a codec call and its delivery, found
// again by its PTS.
struct PendingUnit {
  std::uint64_t sequence = 0;
  bool used = false;
  void* peer = nullptr;
  std::uint32_t rtp_timestamp = 0;
  std::int64_t timestamp_us = 0;
  std::uint32_t epoch = 0;
};

// appsrc -> x264enc | x265enc | av1enc (no B-frames, no lookahead, no periodic
// key frames) -> h264parse | h265parse | av1parse -> appsink delivering one
// Annex-B access unit (AV1: one OBU-stream temporal unit) per picture, with
// the submitted record's rtp_timestamp, timestamp_us and epoch.
// Key frames on request are forced key units; av1enc of GStreamer 1.22
// ignores those, so an AV1 request after the first picture replaces the
// pipeline (pictures in flight finish first). x265enc restarts itself on a bit
// rate change, so HEVC keeps the session's bit rate.
class GstEncoder {
 public:
  explicit GstEncoder(EncodedDelivery deliver = engine_encoded_delivery());
  GstEncoder(const GstEncoder&) = delete;
  GstEncoder& operator=(const GstEncoder&) = delete;
  ~GstEncoder();  // stops

  // The C record, user = this.
  orv_webrtc_video_backend backend();
  CodecCounters counters() const { return counters_.snapshot(); }
  // The last GStreamer error message, empty when none.
  std::string last_error() const { return counters_.last_error(); }

  // The backend's operations (thread-safe; the engine calls them from its
  // encoder queue).
  int start(const char* media_json, unsigned len);  // 1 started; 0 bad media or pipeline
  // 1 queued, 0 dropped (suspended, or 16 pictures already in flight),
  // -1 not started or not a picture of the session's size. The picture is
  // held by its own reference until the encoder is done with it.
  int encode(void* peer, const orv_webrtc_frame& frame, bool keyframe);
  int rates(unsigned bitrate_bps, double fps);  // 0 bit/s suspends; 1 applied (0 when not started)
  // Tears the pipeline down before returning; waits for a delivery in
  // progress, so it must not be called while the delivery is blocked on the
  // caller.
  void stop();

  // Called by the appsink on its streaming thread.
  void on_unit(const std::uint8_t* data, std::size_t size, std::uint64_t pts, bool keyframe);

 private:
  // A playing pipeline for `media` (the caller holds control_).
  std::unique_ptr<EncoderPipeline> build(const CodecMedia& media, std::uint32_t kbps);
  // Replaces the AV1 pipeline so that the next picture is a key frame.
  bool restart_for_key_frame();

  static int start_cb(void* user, const char* media_json, unsigned len) noexcept;
  static int encode_cb(void* user, void* peer, const orv_webrtc_frame* frame, int keyframe) noexcept;
  static int rates_cb(void* user, unsigned bitrate_bps, double fps) noexcept;
  static void stop_cb(void* user) noexcept;

  using Pending = PendingUnit;
  static constexpr std::size_t ring_size = 32;
  static constexpr std::uint64_t max_in_flight = 16;

  const EncodedDelivery deliver_;
  CodecCounterSet counters_;

  std::mutex control_;                        // serialises start, encode, rates and stop
  std::unique_ptr<EncoderPipeline> pipeline_;  // guarded by control_
  bool suspended_ = false;                    // guarded by control_

  std::mutex pending_mutex_;                  // taken by encode and the streaming thread
  std::condition_variable finished_changed_;  // with pending_mutex_
  Pending ring_[ring_size];                   // guarded by pending_mutex_
  std::uint64_t next_sequence_ = 0;           // guarded by pending_mutex_
  std::uint64_t finished_ = 0;                // guarded by pending_mutex_: sequences below are done
  std::uint32_t fps_ = 0;                     // guarded by pending_mutex_
};

// appsrc -> h264parse | h265parse | av1parse -> avdec_h264 | avdec_h265 or
// libde265dec | dav1ddec or av1dec -> videoconvert (I420) -> appsink; every picture is
// copied into a pooled Picture and delivered as a record made by `ledger`,
// with the unit's rtp_timestamp, timestamp_us and epoch and the session's size.
class GstDecoder {
 public:
  explicit GstDecoder(PictureLedger& ledger, DecodedDelivery deliver = engine_decoded_delivery());
  GstDecoder(const GstDecoder&) = delete;
  GstDecoder& operator=(const GstDecoder&) = delete;
  ~GstDecoder();  // stops

  orv_webrtc_decoder_backend backend();
  CodecCounters counters() const { return counters_.snapshot(); }
  std::string last_error() const { return counters_.last_error(); }

  int start(const char* media_json, unsigned len);        // 1 started
  int decode(void* peer, const orv_webrtc_encoded& unit);  // 1 queued (the bitstream is copied)
  void stop();  // as GstEncoder::stop
  int reset();  // 1

  // Called by the appsink on its streaming thread.
  void on_picture(const PictureRef& picture, std::uint64_t pts);

 private:
  // A playing pipeline for `media` in pipeline_ (the caller holds control_).
  bool build(const CodecMedia& media);

  static int start_cb(void* user, const char* media_json, unsigned len) noexcept;
  static int decode_cb(void* user, void* peer, const orv_webrtc_encoded* unit) noexcept;
  static void stop_cb(void* user) noexcept;
  static int reset_cb(void* user) noexcept;

  using Pending = PendingUnit;
  static constexpr std::size_t ring_size = 64;

  PictureLedger& ledger_;
  const DecodedDelivery deliver_;
  CodecCounterSet counters_;

  std::mutex control_;                        // serialises start, decode, stop and reset
  std::unique_ptr<DecoderPipeline> pipeline_;  // guarded by control_
  CodecMedia media_;                           // guarded by control_: as started
  bool failed_ = false;                        // guarded by control_: the pipeline refused a unit or erred
  std::uint64_t errors_seen_ = 0;              // guarded by control_: counters_.errors at the last check

  std::mutex pending_mutex_;             // taken by decode and the streaming thread
  Pending ring_[ring_size];              // guarded by pending_mutex_
  std::uint64_t next_sequence_ = 0;      // guarded by pending_mutex_
  std::uint32_t fps_ = 0;                // guarded by pending_mutex_
  std::uint32_t width_ = 0;              // guarded by pending_mutex_: the session's size
  std::uint32_t height_ = 0;             // guarded by pending_mutex_
};

}  // namespace orv::test
