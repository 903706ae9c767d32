// "Instant" host codecs for latency measurements, so that what is measured is
// the engine and not a codec: the encoder answers every picture at once with
// a real access unit encoded in advance, the decoder answers every unit at
// once with a ready picture. Both deliver on the calling thread, before their
// encode/decode call returns.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gst_codecs.h"
#include "test_pictures.h"

namespace orv::test {

class InstantEncoder {
 public:
  // Encodes a key frame and a few delta frames of `codec` ("h264", "hevc",
  // "av1") at width x height with GStreamer, now; throws std::runtime_error
  // when that fails.
  InstantEncoder(const std::string& codec, std::uint32_t width, std::uint32_t height,
                 EncodedDelivery deliver = engine_encoded_delivery());
  // Takes the stored units of `units` (GStreamer's units vary from one
  // encoding to the next; comparisons want the same bytes).
  InstantEncoder(const InstantEncoder& units, EncodedDelivery deliver);
  InstantEncoder(const InstantEncoder&) = delete;
  InstantEncoder& operator=(const InstantEncoder&) = delete;

  orv_webrtc_video_backend backend();
  CodecCounters counters() const { return counters_.snapshot(); }

  int start(const char* media_json, unsigned len);  // 1 when the media's codec is this encoder's
  // Delivers the stored key unit (asked for, or the first after start) or the
  // next stored delta unit with the record's rtp_timestamp, timestamp_us and
  // epoch; 1, or 0 while suspended, -1 when not started or the handle is null.
  int encode(void* peer, const orv_webrtc_frame& frame, bool keyframe);
  int rates(unsigned bitrate_bps, double fps);  // 0, 0 suspends
  void stop();

  // The number() of the picture submitted with this RTP timestamp, among the
  // last 4096 submitted.
  std::optional<std::uint32_t> number_for(std::uint32_t rtp_timestamp) const;

  const std::vector<std::uint8_t>& key_unit() const { return key_; }
  std::size_t delta_units() const { return deltas_.size(); }
  const std::vector<std::uint8_t>& delta_unit(std::size_t index) const { return deltas_.at(index); }

 private:
  static int start_cb(void* user, const char* media_json, unsigned len) noexcept;
  static int encode_cb(void* user, void* peer, const orv_webrtc_frame* frame, int keyframe) noexcept;
  static int rates_cb(void* user, unsigned bitrate_bps, double fps) noexcept;
  static void stop_cb(void* user) noexcept;

  struct Submitted {
    std::uint32_t rtp_timestamp = 0;
    std::uint32_t number = 0;
    bool used = false;
  };
  static constexpr std::size_t remembered = 4096;

  const std::string codec_;
  const EncodedDelivery deliver_;
  std::vector<std::uint8_t> key_;                  // fixed after construction
  std::vector<std::vector<std::uint8_t>> deltas_;  // fixed after construction
  CodecCounterSet counters_;

  mutable std::mutex mutex_;
  bool started_ = false;                     // guarded by mutex_
  bool suspended_ = false;                   // guarded by mutex_
  bool key_sent_ = false;                    // guarded by mutex_: since start
  std::size_t next_delta_ = 0;               // guarded by mutex_
  std::array<Submitted, remembered> submitted_{};  // guarded by mutex_
  std::size_t next_submitted_ = 0;           // guarded by mutex_
};

class InstantDecoder {
 public:
  explicit InstantDecoder(PictureLedger& ledger, DecodedDelivery deliver = engine_decoded_delivery());
  InstantDecoder(const InstantDecoder&) = delete;
  InstantDecoder& operator=(const InstantDecoder&) = delete;

  orv_webrtc_decoder_backend backend();
  CodecCounters counters() const { return counters_.snapshot(); }

  int start(const char* media_json, unsigned len);  // 1; makes a picture of the session's size
  // Delivers that picture as a record made by the ledger with the unit's
  // rtp_timestamp, timestamp_us and epoch; 1, -1 when not started.
  int decode(void* peer, const orv_webrtc_encoded& unit);
  void stop();
  int reset();  // 1

 private:
  static int start_cb(void* user, const char* media_json, unsigned len) noexcept;
  static int decode_cb(void* user, void* peer, const orv_webrtc_encoded* unit) noexcept;
  static void stop_cb(void* user) noexcept;
  static int reset_cb(void* user) noexcept;

  PictureLedger& ledger_;
  const DecodedDelivery deliver_;
  CodecCounterSet counters_;

  std::mutex mutex_;
  PictureRef picture_;  // guarded by mutex_; empty while stopped
};

}  // namespace orv::test
