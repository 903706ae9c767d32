// A Host's made-up sound: a stereo sine (left `left_hz`, right `right_hz`,
// peak -8.7 dBFS), one 10 ms block of 480 frames at 48 kHz every 10 ms,
// submitted with orv_webrtc_audio on a thread of its own until stopped. A
// channel at 0 Hz is silent, so a tone of 0, 0 feeds silence.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace orv::media {

class ToneFeed {
 public:
  // For a peer handle the caller keeps alive until `stop`.
  ToneFeed(void* peer, double left_hz, double right_hz);
  // For the peer handle `peer` answers on the feed thread at each block.
  ToneFeed(std::function<void*()> peer, double left_hz, double right_hz);
  ToneFeed(const ToneFeed&) = delete;
  ToneFeed& operator=(const ToneFeed&) = delete;
  ~ToneFeed();  // stops

  void stop();  // joins the feed thread; idempotent
  std::uint32_t accepted() const { return accepted_.load(); }  // blocks the engine accepted

 private:
  void run();  // feed thread

  const std::function<void*()> peer_;  // read on the feed thread
  const double left_, right_;
  std::atomic<bool> running_{true};
  std::atomic<std::uint32_t> accepted_{0};
  std::thread thread_;  // last
};

}  // namespace orv::media
