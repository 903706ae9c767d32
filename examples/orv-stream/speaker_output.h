// The Player's sound through the machine's speakers: an appsrc taking the
// engine's 10 ms blocks into audioconvert, audioresample and the first audio
// sink that opens (pulsesink, then alsasink). GStreamer's autoaudiosink is not
// used: when no device works it quietly plays into a fake sink, and the Player
// must know, to write the sound to a file instead.
//
// Threads: made and destroyed on the main thread; `played` runs on the
// engine's playout thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "gst_pipeline.h"

namespace orv::stream {

class SpeakerOutput {
 public:
  // Null (and `problem` says why) when no audio sink opens.
  static std::unique_ptr<SpeakerOutput> open(std::string& problem);
  SpeakerOutput(const SpeakerOutput&) = delete;
  SpeakerOutput& operator=(const SpeakerOutput&) = delete;

  void played(const std::int16_t* pcm, unsigned frames) noexcept;
  // The sink in use: "pulsesink" or "alsasink".
  const std::string& sink() const { return sink_; }
  double seconds_played() const { return static_cast<double>(frames_.load()) / 48000.0; }

 private:
  SpeakerOutput(std::unique_ptr<GstPipeline> pipeline, std::string sink);
  std::unique_ptr<GstPipeline> pipeline_;
  GstElement* source_ = nullptr;  // the appsrc, inside pipeline_
  const std::string sink_;
  std::atomic<std::uint64_t> frames_{0};
};

}  // namespace orv::stream
