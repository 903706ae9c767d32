// The Host's sound from a file: anything GStreamer decodes (decodebin),
// converted to 48 kHz stereo 16-bit and pushed with orv_webrtc_audio in 10 ms
// blocks from the feed's own thread, from the start again at the end of the
// file, until stopped. Silence fills a block the file could not (so that the
// media epoch always has audio).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "gst_pipeline.h"

namespace orv::stream {

class SoundFileFeed {
 public:
  // Opens and prerolls the file; `problem` set (and nothing started) when it
  // cannot be decoded.
  SoundFileFeed(const std::string& path, std::string& problem);
  SoundFileFeed(const SoundFileFeed&) = delete;
  SoundFileFeed& operator=(const SoundFileFeed&) = delete;
  ~SoundFileFeed();  // stops

  // Starts pushing to `peer`, which the caller keeps alive until `stop`.
  void start(void* peer);
  void stop();  // joins the feed thread; idempotent
  std::uint32_t accepted() const { return accepted_.load(); }
  std::uint32_t rounds() const { return rounds_.load(); }  // times the file started again

 private:
  void run(void* peer);  // feed thread

  std::unique_ptr<GstPipeline> pipeline_;
  GstElement* sink_ = nullptr;  // the appsink, inside pipeline_
  std::atomic<bool> running_{false};
  std::atomic<std::uint32_t> accepted_{0}, rounds_{0};
  std::thread thread_;
};

}  // namespace orv::stream
