// The Host's picture from an X11 screen: GStreamer's ximagesrc grabbing the
// whole screen of `display` at the session's frame rate, scaled to the
// session's size (borders keep its shape), and, only when asked (a
// measurement aid: it covers part of the screen), with the frame number
// stamped in its top-left corner as on the synthetic desktop, so that the
// Player reads it back for frames lost and glass-to-glass time. Pictures
// numbered 1, 2, ... are submitted with orv_webrtc_video from the feed's own
// thread until stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "gst_pipeline.h"
#include "stream_pictures.h"

namespace orv::stream {

class ScreenFeed {
 public:
  using Captured = std::function<void(std::uint32_t number, std::int64_t capture_us)>;

  // Opens the display and grabs a first picture; `problem` set when it cannot.
  // `stamp`: the pictures carry the frame number stamp.
  ScreenFeed(const std::string& display, std::uint32_t width, std::uint32_t height, std::uint32_t fps, bool stamp,
             std::string& problem);
  ScreenFeed(const ScreenFeed&) = delete;
  ScreenFeed& operator=(const ScreenFeed&) = delete;
  ~ScreenFeed();  // stops

  // Starts submitting to `peer` (kept alive by the caller until `stop`);
  // `ledger` must outlive every record the engine may still release.
  void start(void* peer, PictureLedger& ledger, Captured on_captured);
  void stop();  // joins the feed thread; idempotent
  std::uint32_t accepted() const { return accepted_.load(); }
  std::uint32_t refused() const { return refused_.load(); }

 private:
  void run(void* peer, PictureLedger& ledger, const Captured& on_captured);  // feed thread

  const std::uint32_t width_, height_, fps_;
  const bool stamp_;
  std::unique_ptr<GstPipeline> pipeline_;
  GstElement* sink_ = nullptr;  // the appsink, inside pipeline_
  std::atomic<bool> running_{false};
  std::atomic<std::uint32_t> accepted_{0}, refused_{0};
  Captured on_captured_;
  std::thread thread_;
};

}  // namespace orv::stream
