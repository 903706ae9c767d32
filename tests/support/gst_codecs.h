// The test suite's host codecs on GStreamer: liborv-gst's encoder and decoder
// (<orv/gst_backend.h>) with the test pictures and with counters of what the
// engine asked, so engine tests, benchmarks and the demo stream real video.
//
// Pictures crossing in either direction are `Picture`s (test_pictures.h): an
// encoded record's handle must be a `Picture*` of the session's size; decoded
// pictures are copied out of the library's buffers into pooled Pictures.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orv/gst_backend.h"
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

  // From the JSON text given to `start`, as liborv-gst reads it
  // (orv_gst_media_read); nothing when it is not a JSON object with a known
  // codec and an even, nonzero size.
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

// liborv-gst's encoder (the software element of the session's codec unless
// another is named) taking `Picture*` handles as they are.
class GstEncoder {
 public:
  explicit GstEncoder(EncodedDelivery deliver = engine_encoded_delivery(), const std::string& element = "software");
  GstEncoder(const GstEncoder&) = delete;
  GstEncoder& operator=(const GstEncoder&) = delete;
  ~GstEncoder();  // stops

  // The C record, user = this.
  orv_webrtc_video_backend backend();
  CodecCounters counters() const;
  // The library's last error message, empty when none.
  std::string last_error() const;

  // The backend's operations (thread-safe).
  int start(const char* media_json, unsigned len);
  int encode(void* peer, const orv_webrtc_frame& frame, bool keyframe);
  int rates(unsigned bitrate_bps, double fps);
  void stop();

 private:
  static int start_cb(void* user, const char* media_json, unsigned len) noexcept;
  static int encode_cb(void* user, void* peer, const orv_webrtc_frame* frame, int keyframe) noexcept;
  static int rates_cb(void* user, unsigned bitrate_bps, double fps) noexcept;
  static void stop_cb(void* user) noexcept;
  static int hold_cb(void* user, void* handle, orv_gst_picture* picture) noexcept;
  static int deliver_cb(void* user, void* peer, const orv_webrtc_encoded* unit) noexcept;

  const EncodedDelivery deliver_;
  CodecCounterSet counters_;
  orv_gst_encoder* encoder_ = nullptr;  // set at construction
  orv_webrtc_video_backend library_{};  // the library's record
};

// liborv-gst's decoder (the software element unless another is named); every
// picture is copied into a pooled Picture and delivered as a record made by
// `ledger`, with the unit's rtp_timestamp, timestamp_us and epoch.
class GstDecoder {
 public:
  explicit GstDecoder(PictureLedger& ledger, DecodedDelivery deliver = engine_decoded_delivery(),
                      const std::string& element = "software");
  GstDecoder(const GstDecoder&) = delete;
  GstDecoder& operator=(const GstDecoder&) = delete;
  ~GstDecoder();  // stops

  orv_webrtc_decoder_backend backend();
  CodecCounters counters() const;
  std::string last_error() const;

  int start(const char* media_json, unsigned len);        // 1 started
  int decode(void* peer, const orv_webrtc_encoded& unit);  // 1 queued (the bitstream is copied)
  void stop();
  int reset();  // 1

 private:
  static int start_cb(void* user, const char* media_json, unsigned len) noexcept;
  static int decode_cb(void* user, void* peer, const orv_webrtc_encoded* unit) noexcept;
  static void stop_cb(void* user) noexcept;
  static int reset_cb(void* user) noexcept;
  static int deliver_cb(void* user, void* peer, const orv_webrtc_frame* frame) noexcept;

  PictureLedger& ledger_;
  const DecodedDelivery deliver_;
  CodecCounterSet counters_;
  orv_gst_decoder* decoder_ = nullptr;
  orv_webrtc_decoder_backend library_{};

  std::mutex pool_mutex_;
  std::unique_ptr<PicturePool> pool_;  // guarded by pool_mutex_: of the started session's size
};

}  // namespace orv::test
