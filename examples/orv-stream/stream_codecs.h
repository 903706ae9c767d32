// orv-stream's video codecs: liborv-gst's encoder and decoder
// (<orv/gst_backend.h>), as any host application uses them. The encoder takes
// the Host's `Picture*` handles as they are; the decoder hands its pictures
// straight to the engine, whose on_video_frame then carries a
// `const orv_gst_picture*` handle (see player_screen.h).
//
// Threads: made and destroyed on the main thread; the backend records are
// called on the engine's codec threads; the counters may be read anywhere.
#pragma once

#include <cstdint>
#include <string>

#include "orv/gst_backend.h"

namespace orv::stream {

// What a codec did, for the closing summary.
struct CodecSummary {
  std::uint64_t delivered = 0;  // units (encoder) or pictures (decoder) the engine took
  std::uint64_t errors = 0;     // pipeline errors
  std::uint32_t bitrate_bps = 0;  // encoder: the rate its element was last set to (0: suspended)
};

class HostEncoder {
 public:
  // For `element` (a GStreamer element name, "software" or "auto" with the
  // probe's report text); throws std::runtime_error with the library's
  // reason when it refuses.
  explicit HostEncoder(const std::string& element = "software", const std::string& report = "");
  HostEncoder(const HostEncoder&) = delete;
  HostEncoder& operator=(const HostEncoder&) = delete;
  ~HostEncoder();

  orv_webrtc_video_backend backend() const;
  CodecSummary summary() const;
  std::string last_error() const;
  // Starts and stops the pipeline for `media` (the session's media record) as
  // the engine will: empty when it ran, else the library's reason.
  std::string try_start(const std::string& media);
  // The element the last pipeline used.
  std::string element() const;

 private:
  orv_gst_encoder* encoder_ = nullptr;
};

class PlayerDecoder {
 public:
  explicit PlayerDecoder(const std::string& element = "software", const std::string& report = "");
  PlayerDecoder(const PlayerDecoder&) = delete;
  PlayerDecoder& operator=(const PlayerDecoder&) = delete;
  ~PlayerDecoder();

  orv_webrtc_decoder_backend backend() const;
  CodecSummary summary() const;
  std::string last_error() const;

 private:
  orv_gst_decoder* decoder_ = nullptr;
};

}  // namespace orv::stream
