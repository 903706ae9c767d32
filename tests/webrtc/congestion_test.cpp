// The Host's bandwidth estimate follows the path's capacity: with the
// Host-to-Player direction of an emulated link limited to 3 Mbit/s (a
// drop-tail queue of a second and a half in front of it), the video target
// the Host reports and the rates its video backend is given settle at or
// below that capacity, without collapsing far beneath it, and no standing
// queue grows: the pictures' glass-to-glass time stays bounded. A sender that
// kept to the sending policy's 8 Mbit/s would fill the queue within a second
// and show every picture over a second late.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media_feeds.h"
#include "media_session.h"
#include "split_network.h"

namespace orv::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double capacity_bps = 3e6;
constexpr std::uint32_t width = 1280, height = 720, fps = 30;

json media_above_capacity() {
  auto media = media_of(h264);
  media["width"] = width;
  media["height"] = height;
  media["fps"] = fps;
  media["bitrate_mbps"] = 8;  // the sending policy alone would allow well above the capacity
  return media;
}

link::LinkSettings limited_link() {
  link::LinkSettings settings;
  settings.host_to_player.rate_bps = static_cast<std::uint64_t>(capacity_bps);
  // 1.5 s of the capacity: room for a standing queue to show in the delay
  // instead of in drops.
  settings.host_to_player.queue_bytes = static_cast<std::size_t>(capacity_bps * 1.5 / 8);
  return settings;
}

// The video target of the Host's latest "stats" event, bit/s (0 when the
// event has none: the encoder is paused); -1 without any event.
double latest_target(HostSide& host) {
  const auto events = host.events();
  for (auto event = events.rbegin(); event != events.rend(); ++event) {
    if (event->value("event", "") != "stats") continue;
    const auto video = event->value("sender", json::object()).value("video", json::object());
    return video.value("targetBitrate", 0.0);
  }
  return -1;
}

// Glass-to-glass times: capture times by picture number from the feed
// thread, the time each is shown from the Player's rendering thread.
class GlassTimes {
 public:
  void captured(std::uint32_t number, std::int64_t us) {
    auto& slot = slots_[number % slots_.size()];
    slot.number.store(0);
    slot.us.store(us);
    slot.number.store(number);
  }
  void shown(std::uint32_t number) {
    const std::int64_t now = orv_webrtc_now_us();
    const auto& slot = slots_[number % slots_.size()];
    const std::int64_t us = slot.us.load();
    if (slot.number.load() != number) return;
    std::lock_guard lock(mutex_);
    glass_us_.push_back(now - us);
  }
  // The times since the last call.
  std::vector<std::int64_t> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(glass_us_, {});
  }

 private:
  struct Slot {
    std::atomic<std::uint32_t> number{0};
    std::atomic<std::int64_t> us{0};
  };
  std::array<Slot, 1024> slots_;
  std::mutex mutex_;
  std::vector<std::int64_t> glass_us_;  // guarded by mutex_
};

struct Sample {
  double target_bps;
  double rates_bps;
  std::size_t shown;
  double glass_p95_ms;  // -1 without a shown picture
};

double p95_ms(std::vector<std::int64_t> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return static_cast<double>(values[std::min(values.size() - 1, values.size() * 95 / 100)]) / 1000.0;
}

std::string describe(const std::vector<Sample>& samples) {
  std::string out;
  for (const auto& sample : samples) {
    char text[96];
    std::snprintf(text, sizeof text, " %.2f/%.2f/%zu/%.0f", sample.target_bps / 1e6, sample.rates_bps / 1e6,
                  sample.shown, sample.glass_p95_ms);
    out += text;
  }
  return "target Mbit/s / rates Mbit/s / pictures shown / glass-to-glass p95 ms, each second:" + out;
}

TEST(Congestion, TargetAndRatesSettleAtTheLinkCapacityWithoutAStandingQueue) {
  SplitNetwork network(limited_link());
  ASSERT_TRUE(network.ready()) << network.problem();
  GlassTimes glass;
  SessionHooks hooks;
  hooks.before_create = [&glass](MediaSession& session) {
    auto inner = session.player.on_video_frame;
    session.player.on_video_frame = [inner, &glass](const orv_webrtc_frame& frame) {
      if (const auto number = read_number(picture_of(frame))) glass.shown(*number);
      inner(frame);
    };
  };
  MediaSession session(h264, 60000, &network, json{{"media", media_above_capacity()}}, hooks);
  ASSERT_TRUE(session.start()) << session.describe_codecs();
  PictureFeed pictures(session.host, session.ledger, width, height, fps,
                       [&glass](std::uint32_t number, std::int64_t capture_us, int result) {
                         if (result == 1) glass.captured(number, capture_us);
                       });
  ToneFeed tone(session.host, 0, 0);

  // Nine seconds, one sample a second; the first four are the estimate's to
  // find the capacity.
  std::vector<Sample> samples;
  const auto start = Clock::now();
  for (int second = 1; second <= 9; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    const auto times = glass.take();
    samples.push_back({latest_target(session.host), static_cast<double>(session.encoder.counters().last_bitrate_bps),
                       times.size(), p95_ms(times)});
  }
  pictures.stop();
  tone.stop();
  ASSERT_GT(session.encoder.counters().rate_calls, 0u) << session.describe_codecs();
  std::printf("%s\n", describe(samples).c_str());

  // The last five seconds: the estimate has had four to find the capacity.
  double target_sum = 0, rates_sum = 0;
  for (std::size_t i = 4; i < samples.size(); ++i) {
    const auto& sample = samples[i];
    ASSERT_GE(sample.target_bps, 0) << "no \"stats\" event from the Host; " << describe(samples);
    target_sum += sample.target_bps;
    rates_sum += sample.rates_bps;
    // Never far above the capacity (the sending policy alone would allow
    // 2.7 times it) and never starved far beneath it.
    EXPECT_LE(sample.target_bps, 1.5 * capacity_bps) << "second " << i + 1 << "; " << describe(samples);
    EXPECT_LE(sample.rates_bps, 1.5 * capacity_bps) << "second " << i + 1 << "; " << describe(samples);
    EXPECT_GE(sample.target_bps, capacity_bps / 4) << "second " << i + 1 << "; " << describe(samples);
    EXPECT_GE(sample.rates_bps, capacity_bps / 4) << "second " << i + 1 << "; " << describe(samples);
    // Pictures keep coming, none of them behind a standing queue (a full
    // queue alone holds a picture 1.5 s).
    EXPECT_GE(sample.shown, fps / 3) << "second " << i + 1 << "; " << describe(samples);
    EXPECT_LE(sample.glass_p95_ms, 500) << "second " << i + 1 << "; " << describe(samples);
  }
  // On average at or below it.
  EXPECT_LE(target_sum / 5, capacity_bps) << describe(samples);
  EXPECT_LE(rates_sum / 5, capacity_bps) << describe(samples);
}

// The first pictures of a session are encoded at the estimate's start (half
// the session's maximum rate), not at the library's initial 300 kbit/s: at
// that rate a 1280x720 key frame comes out too coarse to read, and every
// picture predicted from it too until the next key frame.
TEST(Congestion, TheFirstPicturesAreEncodedAtTheStartRate) {
  struct FirstEncode {
    orv_webrtc_video_backend inner{};
    GstEncoder* encoder = nullptr;
    std::atomic<bool> seen{false};
    std::atomic<std::uint32_t> bitrate_bps{0};  // the rate in effect at the first encode call
    std::atomic<std::uint64_t> rate_calls{0};   // rates calls before it
  } first;
  SessionHooks hooks;
  hooks.before_create = [&first](MediaSession& session) {
    first.inner = session.host.encoder_backend;
    first.encoder = &session.encoder;
    orv_webrtc_video_backend wrapped = first.inner;
    wrapped.user = &first;
    wrapped.start = [](void* user, const char* text, unsigned len) {
      auto& self = *static_cast<FirstEncode*>(user);
      return self.inner.start(self.inner.user, text, len);
    };
    wrapped.encode = [](void* user, void* peer, const orv_webrtc_frame* frame, int keyframe) {
      auto& self = *static_cast<FirstEncode*>(user);
      if (!self.seen.exchange(true)) {
        const auto counters = self.encoder->counters();
        self.rate_calls = counters.rate_calls;
        self.bitrate_bps = counters.last_bitrate_bps;
      }
      return self.inner.encode(self.inner.user, peer, frame, keyframe);
    };
    wrapped.rates = [](void* user, unsigned bitrate, double rate) {
      auto& self = *static_cast<FirstEncode*>(user);
      return self.inner.rates(self.inner.user, bitrate, rate);
    };
    wrapped.stop = [](void* user) {
      auto& self = *static_cast<FirstEncode*>(user);
      self.inner.stop(self.inner.user);
    };
    session.host.encoder_backend = wrapped;
  };
  MediaSession session(h264, 60000, nullptr, json{{"media", media_above_capacity()}}, hooks);
  ASSERT_TRUE(session.start()) << session.describe_codecs();
  PictureFeed pictures(session.host, session.ledger, width, height, fps);
  ToneFeed tone(session.host, 0, 0);
  ASSERT_TRUE(eventually([&] { return first.seen.load(); }, 10s)) << session.describe_codecs();
  pictures.stop();
  tone.stop();
  // The session's maximum is 8 Mbit/s, so its estimate starts at 4 (the
  // video's share of it a little less); the library's own start leaves the
  // video some 0.2.
  EXPECT_GE(first.bitrate_bps.load(), 2'000'000u)
      << "after " << first.rate_calls << " rates calls; " << session.describe_codecs();
}

}  // namespace
}  // namespace orv::test
