/*
 * Decodes a sound file through a GStreamer pipeline and hands it to the peer as evenly paced
 * blocks. The constructor brings the pipeline to PLAYING and start launches one thread. That
 * thread pulls decoded samples, cuts them into blocks and pushes them until stop clears running_
 * and joins it.
 */
#include "sound_file_feed.h"

#include <gst/app/gstappsink.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "orv_webrtc.h"

namespace orv::stream {
namespace {

constexpr unsigned block_frames = 480;
constexpr unsigned block_samples = block_frames * 2;

}  // namespace

SoundFileFeed::SoundFileFeed(const std::string& path, std::string& problem) {
  // With sync=false the sink does not pace delivery; run does. Decoding gets ahead by up to 16
  // buffers and then waits, as drop=false discards none.
  pipeline_ = std::make_unique<GstPipeline>(
      "filesrc name=file ! decodebin ! audioconvert ! audioresample ! "
      "audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved ! "
      "appsink name=sink sync=false max-buffers=16 drop=false",
      problem);
  if (!*pipeline_) return;
  g_object_set(pipeline_->element("file"), "location", path.c_str(), nullptr);
  sink_ = pipeline_->element("sink");
  if (!pipeline_->reach(GST_STATE_PLAYING, std::chrono::seconds(10), problem)) {
    problem = "cannot play " + path + ": " + problem;
    pipeline_.reset();
  }
}

// The join must come before the members go: the thread uses pipeline_, and destroying a joinable
// std::thread terminates the program.
SoundFileFeed::~SoundFileFeed() { stop(); }

void SoundFileFeed::start(void* peer) {
  if (!pipeline_ || thread_.joinable()) return;
  running_ = true;
  thread_ = std::thread([this, peer] { run(peer); });
}

void SoundFileFeed::stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

void SoundFileFeed::run(void* peer) {
  std::vector<std::int16_t> waiting;  // decoded samples not yet pushed
  std::vector<std::int16_t> block(block_samples);
  auto next = std::chrono::steady_clock::now();
  while (running_.load()) {
    // Fill one block from the file, with up to 20 ms of patience per pull.
    while (waiting.size() < block_samples) {
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 20 * GST_MSECOND);
      if (sample == nullptr) {
        if (gst_app_sink_is_eos(GST_APP_SINK(sink_))) {
          // The end: from the start again (a flushing seek clears the end).
          gst_element_seek_simple(pipeline_->get(), GST_FORMAT_TIME,
                                  static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), 0);
          ++rounds_;
        }
        break;
      }
      GstMapInfo map;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const auto* samples = reinterpret_cast<const std::int16_t*>(map.data);
        waiting.insert(waiting.end(), samples, samples + map.size / 2);
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
    }
    const std::size_t taken = std::min<std::size_t>(waiting.size(), block_samples);
    std::fill(block.begin(), block.end(), 0);
    std::copy_n(waiting.begin(), taken, block.begin());
    // Buffers need not match blocks: 2048 samples waiting give two blocks of 960 and leave 128 to
    // open the third.
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(taken));
    if (orv_webrtc_audio(peer, block.data(), block_frames, orv_webrtc_now_us()) == 1) ++accepted_;
    // Each deadline is counted from the previous one, not from now, so time spent pulling adds no
    // drift; after a delay, overdue blocks go out without sleeping.
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
}

}  // namespace orv::stream
