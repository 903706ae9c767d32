/*
 * Plays a steady stereo test signal into a WebRTC peer, one sine frequency per channel.
 * Construction starts a thread that synthesises and submits 10 ms blocks, and stop(), which the
 * destructor also calls, clears running_ and joins it.
 */
#include "orv/media/tone_feed.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "orv_webrtc.h"

namespace orv::media {

ToneFeed::ToneFeed(void* peer, double left_hz, double right_hz)
    : ToneFeed([peer] { return peer; }, left_hz, right_hz) {}

ToneFeed::ToneFeed(std::function<void*()> peer, double left_hz, double right_hz)
    : peer_(std::move(peer)), left_(left_hz), right_(right_hz) {
  thread_ = std::thread([this] { run(); });
}

ToneFeed::~ToneFeed() { stop(); }

void ToneFeed::stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

void ToneFeed::run() {
  constexpr int frames = 480;
  constexpr double amplitude = 12000;
  std::vector<std::int16_t> block(frames * 2);
  // Counts on across blocks, so each sine continues in phase where the last block ended.
  std::uint64_t sample = 0;
  auto next = std::chrono::steady_clock::now();
  while (running_.load()) {
    for (int i = 0; i < frames; ++i, ++sample) {
      const double t = static_cast<double>(sample) / 48000.0;
      block[2 * i] = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * left_ * t));
      block[2 * i + 1] = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * right_ * t));
    }
    if (orv_webrtc_audio(peer_(), block.data(), frames, orv_webrtc_now_us()) == 1) ++accepted_;
    // Deadlines advance from the previous deadline, not from the current time, so synthesis time
    // does not add up as drift.
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
}

}  // namespace orv::media
