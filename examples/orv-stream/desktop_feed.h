// The Host's synthetic desktop: a moving test pattern carrying its frame
// number as a machine-readable stamp (stream_pictures.h), with the time of day
// and the frame counter drawn beside it as figures a person can read. Pictures
// numbered 1, 2, ... are submitted with orv_webrtc_video at a steady frame
// rate from the feed's own thread until it is stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "stream_pictures.h"

namespace orv::stream {

class DesktopFeed {
 public:
  // Called on the feed thread after each accepted picture with its number and
  // capture time (orv_webrtc_now_us).
  using Captured = std::function<void(std::uint32_t number, std::int64_t capture_us)>;

  // `ledger` must outlive every record the engine may still release.
  DesktopFeed(void* peer, PictureLedger& ledger, std::uint32_t width, std::uint32_t height,
              std::uint32_t fps, Captured on_captured);
  DesktopFeed(const DesktopFeed&) = delete;
  DesktopFeed& operator=(const DesktopFeed&) = delete;
  ~DesktopFeed();  // stops

  void stop();  // joins the feed thread; idempotent
  std::uint32_t accepted() const { return accepted_.load(); }
  std::uint32_t refused() const { return refused_.load(); }

 private:
  void run();  // feed thread

  void* const peer_;
  PictureLedger& ledger_;
  const std::uint32_t width_, height_, fps_;
  const Captured on_captured_;
  std::atomic<bool> running_{true};
  std::atomic<std::uint32_t> accepted_{0}, refused_{0};
  std::thread thread_;  // last: starts once every other member is ready
};

}  // namespace orv::stream
