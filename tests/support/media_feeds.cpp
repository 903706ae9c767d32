/*
 * Submits numbered pictures to the engine at a steady rate from a thread of its own, and estimates
 * a tone's pitch from its zero crossings. The constructor starts the thread, which loops in run
 * until stop clears running_ and joins it. The counters are atomic so that other threads can read
 * them meanwhile.
 */
#include "media_feeds.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

namespace orv::test {

PictureFeed::PictureFeed(HostSide& host, PictureLedger& ledger, std::uint32_t width, std::uint32_t height,
                         std::uint32_t fps, Submitted on_submitted, Content content)
    : host_(host),
      ledger_(ledger),
      width_(width),
      height_(height),
      fps_(fps),
      on_submitted_(std::move(on_submitted)),
      content_(content) {
  thread_ = std::thread([this] { run(); });
}

PictureFeed::~PictureFeed() { stop(); }

void PictureFeed::stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

void PictureFeed::run() {
  PicturePool pool(width_, height_, 16);
  const auto period = std::chrono::nanoseconds(1000000000 / fps_);
  // Whole ticks per picture: 1500 at 60 fps. fps_ must not be 0, as it divides here and above.
  const std::uint32_t ticks = 90000 / fps_;
  auto next = std::chrono::steady_clock::now();
  for (std::uint32_t number = 1; running_.load(); ++number) {
    auto picture = pool.acquire();
    if (content_ == Content::stamped) {
      draw_numbered(*picture, number);
    } else {
      picture->set_number(number);
    }
    const std::int64_t capture_us = orv_webrtc_now_us();
    const auto frame = ledger_.make_frame(picture, capture_us, number * ticks);
    const int result = orv_webrtc_video(host_.handle(), &frame);
    if (result == 1) {
      ++submitted_;
    } else {
      ++refused_;
    }
    last_number_ = number;
    if (on_submitted_) on_submitted_(number, capture_us, result);
    // Advances the schedule and not the current time, so one slow submission does not shift later
    // pictures.
    next += period;
    std::this_thread::sleep_until(next);
  }
}

double crossings_per_second(std::span<const std::int16_t> pcm, int channel) {
  const std::size_t frames = pcm.size() / 2;
  if (frames == 0) return 0;
  int crossings = 0;
  for (std::size_t i = 1; i < frames; ++i) {
    const auto a = pcm[2 * (i - 1) + channel];
    const auto b = pcm[2 * i + channel];
    // Zero counts as positive, so a sample exactly at zero cannot make one crossing count twice.
    if ((a < 0 && b >= 0) || (a >= 0 && b < 0)) ++crossings;
  }
  return crossings * 48000.0 / static_cast<double>(frames);
}

}  // namespace orv::test
