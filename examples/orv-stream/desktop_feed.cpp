/*
 * Runs one thread that draws, stamps and submits pictures at a fixed pace. The constructor starts
 * it, and stop clears a flag that run reads once per picture, then joins.
 */
#include "desktop_feed.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "clock_face.h"
#include "orv_webrtc.h"

namespace orv::stream {

DesktopFeed::DesktopFeed(void* peer, PictureLedger& ledger, std::uint32_t width, std::uint32_t height,
                         std::uint32_t fps, Captured on_captured)
    : peer_(peer), ledger_(ledger), width_(width), height_(height), fps_(fps), on_captured_(std::move(on_captured)) {
  thread_ = std::thread([this] { run(); });
}

DesktopFeed::~DesktopFeed() { stop(); }

void DesktopFeed::stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

void DesktopFeed::run() {
  PicturePool pool(width_, height_, 16);
  const auto period = std::chrono::nanoseconds(1000000000 / fps_);
  // At 60 fps a step is 1500, so picture 3 carries 4500; `fps_` must not be 0.
  const std::uint32_t ticks = 90000 / fps_;
  auto next = std::chrono::steady_clock::now();
  for (std::uint32_t number = 1; running_.load(); ++number) {
    auto picture = pool.acquire();
    draw_desktop(*picture, number);
    const std::int64_t capture_us = orv_webrtc_now_us();
    const auto frame = ledger_.make_frame(picture, capture_us, number * ticks);
    if (orv_webrtc_video(peer_, &frame) == 1) {
      ++accepted_;
      if (on_captured_) on_captured_(number, capture_us);
    } else {
      ++refused_;
    }
    // Advancing from the last due time, not from now, keeps drawing time from adding up as drift.
    next += period;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace orv::stream
