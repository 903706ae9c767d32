// The Host's sound when no sound file is given: a stereo tone, one 10 ms block
// of 480 frames at 48 kHz every 10 ms, submitted with orv_webrtc_audio on a
// thread of its own until stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace orv::stream {

class ToneFeed {
 public:
  // For a peer handle the caller keeps alive until `stop`.
  ToneFeed(void* peer, double left_hz, double right_hz);
  ToneFeed(const ToneFeed&) = delete;
  ToneFeed& operator=(const ToneFeed&) = delete;
  ~ToneFeed();  // stops

  void stop();  // joins the feed thread; idempotent
  std::uint32_t accepted() const { return accepted_.load(); }  // blocks the engine accepted

 private:
  void run();  // feed thread

  void* const peer_;
  const double left_, right_;
  std::atomic<bool> running_{true};
  std::atomic<std::uint32_t> accepted_{0};
  std::thread thread_;  // last
};

}  // namespace orv::stream
