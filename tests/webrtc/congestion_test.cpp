// The Host's bandwidth estimate follows the path's capacity: with the
// Host-to-Player direction limited by `tbf` (between two network namespaces),
// the video target the Host reports and the rates its video backend is given
// settle at or below that capacity, without collapsing far beneath it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "media_feeds.h"
#include "media_session.h"
#include "split_network.h"

namespace orv::test {
namespace {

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

struct Sample {
  double target_bps;
  double rates_bps;
};

std::string describe(const std::vector<Sample>& samples) {
  std::string out;
  for (const auto& sample : samples) {
    char text[64];
    std::snprintf(text, sizeof text, " %.2f/%.2f", sample.target_bps / 1e6, sample.rates_bps / 1e6);
    out += text;
  }
  return "target/rates each second, Mbit/s:" + out;
}

TEST(Congestion, TargetAndRatesSettleAtTheLinkCapacity) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << network.problem();
  ASSERT_TRUE(network.run_in_host({"tc", "qdisc", "add", "dev", "orvh", "root", "tbf", "rate", "3mbit", "burst",
                                   "3kb", "latency", "150ms"}))
      << network.problem();
  MediaSession session(h264, 60000, &network, json{{"media", media_above_capacity()}});
  ASSERT_TRUE(session.start()) << session.describe_codecs();
  PictureFeed pictures(session.host, session.ledger, width, height, fps);
  ToneFeed tone(session.host, 0, 0);

  // Nine seconds, one sample a second; the first four are the estimate's to
  // find the capacity.
  std::vector<Sample> samples;
  const auto start = std::chrono::steady_clock::now();
  for (int second = 1; second <= 9; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    samples.push_back({latest_target(session.host), static_cast<double>(session.encoder.counters().last_bitrate_bps)});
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
    // Never far above the capacity: the delay-based estimate's sawtooth
    // crosses it before it backs off (seen up to 1.12x within one second, its
    // probe included); the sending policy alone would allow 2.7x...
    EXPECT_LE(sample.target_bps, 1.25 * capacity_bps) << "second " << i + 1 << "; " << describe(samples);
    EXPECT_LE(sample.rates_bps, 1.25 * capacity_bps) << "second " << i + 1 << "; " << describe(samples);
    // ...and never starved far beneath it: the estimate is fed by the video.
    EXPECT_GE(sample.target_bps, capacity_bps / 4) << "second " << i + 1 << "; " << describe(samples);
    EXPECT_GE(sample.rates_bps, capacity_bps / 4) << "second " << i + 1 << "; " << describe(samples);
  }
  // On average at or below it: no standing queue grows behind the limit.
  EXPECT_LE(target_sum / 5, capacity_bps) << describe(samples);
  EXPECT_LE(rates_sum / 5, capacity_bps) << describe(samples);
}

}  // namespace
}  // namespace orv::test
