// The Host's media sources for the engine tests, the demo and the benchmarks:
// numbered pictures at a steady frame rate and a stereo tone in 10 ms blocks,
// each submitted from its own thread until stopped, as a host application's
// capture would. And the zero-crossing count that tells which tone was played.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>

#include "host_application.h"
#include "orv/media/tone_feed.h"
#include "test_pictures.h"

namespace orv::test {

// Submits pictures numbered 1, 2, ... to `host` with orv_webrtc_video at `fps`
// from its own thread until stopped. Each picture comes from a pool of the
// given size, is given to the engine as a record made by `ledger` (which must
// outlive every record the engine may still release), with timestamp_us the
// capture time (orv_webrtc_now_us just before the call) and rtp_timestamp
// number * 90000 / fps.
class PictureFeed {
 public:
  // What goes into a picture: the stamped number over a moving background
  // (readable after lossy coding), or only the number field (for codecs that
  // never look at pixels).
  enum class Content { stamped, number_only };
  // Called on the feed thread after every orv_webrtc_video call with the
  // picture's number, its capture time and the call's result (1 accepted).
  using Submitted = std::function<void(std::uint32_t number, std::int64_t capture_us, int result)>;

  PictureFeed(HostSide& host, PictureLedger& ledger, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
              Submitted on_submitted = {}, Content content = Content::stamped);
  PictureFeed(const PictureFeed&) = delete;
  PictureFeed& operator=(const PictureFeed&) = delete;
  ~PictureFeed();  // stops

  // Joins the feed thread; no call follows. Idempotent.
  void stop();
  std::uint32_t submitted() const { return submitted_.load(); }   // accepted by the engine
  std::uint32_t refused() const { return refused_.load(); }       // answered anything else
  std::uint32_t last_number() const { return last_number_.load(); }  // 0 before the first

 private:
  void run();  // feed thread

  HostSide& host_;
  PictureLedger& ledger_;
  const std::uint32_t width_, height_, fps_;
  const Submitted on_submitted_;
  const Content content_;
  std::atomic<bool> running_{true};
  std::atomic<std::uint32_t> submitted_{0};
  std::atomic<std::uint32_t> refused_{0};
  std::atomic<std::uint32_t> last_number_{0};
  std::thread thread_;  // last: starts after every other member is ready
};

// The library's stereo tone (orv/media/tone_feed.h), also for a HostSide.
class ToneFeed : public media::ToneFeed {
 public:
  using media::ToneFeed::ToneFeed;
  ToneFeed(HostSide& host, double left_hz, double right_hz)
      : media::ToneFeed([&host] { return host.handle(); }, left_hz, right_hz) {}
};

// Zero crossings per second of one channel (0 left, 1 right) of interleaved
// 48 kHz stereo samples: twice the frequency of a pure tone. 0 when empty.
double crossings_per_second(std::span<const std::int16_t> pcm, int channel);

}  // namespace orv::test
