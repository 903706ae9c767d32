/*
 * Turns a probe's arrivals into samples in sequence order and computes figures from neighbouring
 * delays and short windows of them. Sorting comes first, because the correlation, the overtaking
 * count and the windows all depend on sending order.
 */
#include "delay_series.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace orv::link {
namespace {

struct Sample {
  std::uint64_t sequence;
  double sent_s;  // since the start
  double delay_ms;
};

double ms(ProbeClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Least-squares slope over [begin, end), in ms per second. Delays of 10, 11 and 12 ms sent at 0,
// 0.01 and 0.02 s give 0.02 / 0.0002 = 100. Equal sending times give 0 instead of a division by
// zero.
double slope(const std::vector<Sample>& samples, std::size_t begin, std::size_t end) {
  const double n = static_cast<double>(end - begin);
  double mean_t = 0, mean_d = 0;
  for (auto i = begin; i < end; ++i) {
    mean_t += samples[i].sent_s / n;
    mean_d += samples[i].delay_ms / n;
  }
  double covariance = 0, variance = 0;
  for (auto i = begin; i < end; ++i) {
    covariance += (samples[i].sent_s - mean_t) * (samples[i].delay_ms - mean_d);
    variance += (samples[i].sent_s - mean_t) * (samples[i].sent_s - mean_t);
  }
  return variance > 0 ? covariance / variance : 0;
}

}  // namespace

DelaySeries delay_series(const ProbeResult& result, std::chrono::milliseconds from) {
  std::vector<Sample> samples;
  for (const auto& a : result.arrivals) {
    if (a.sent - result.start < from) continue;
    samples.push_back({a.sequence, std::chrono::duration<double>(a.sent - result.start).count(), ms(a.received - a.sent)});
  }
  std::sort(samples.begin(), samples.end(), [](const Sample& x, const Sample& y) { return x.sequence < y.sequence; });
  DelaySeries figures;
  figures.packets = samples.size();
  // With fewer than three samples only the packet count is filled in.
  if (samples.size() < 3) return figures;
  const double n = static_cast<double>(samples.size());
  for (const auto& s : samples) figures.mean_ms += s.delay_ms / n;
  double variance = 0, covariance = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double d = samples[i].delay_ms - figures.mean_ms;
    variance += d * d;
    if (i > 0) {
      covariance += d * (samples[i - 1].delay_ms - figures.mean_ms);
      // After a delay of 20 ms and a gap of 10 ms, a delay of 5 ms counts as overtaking because it
      // is below 9.95; 12 ms does not.
      const double gap_ms = (samples[i].sent_s - samples[i - 1].sent_s) * 1000;
      // A little slack for the receiver's wake-up.
      if (samples[i].delay_ms < samples[i - 1].delay_ms - gap_ms - 0.05) ++figures.overtaking;
    }
  }
  figures.deviation_ms = std::sqrt(variance / n);
  figures.lag1_correlation = variance > 0 ? covariance / variance : 0;
  std::vector<double> trends;
  std::size_t begin = 0;
  // Runs one step past the last sample to close the final window. A window starts at its first
  // packet, not on a fixed grid, and is left out when it has fewer than three packets.
  for (std::size_t i = 0; i <= samples.size(); ++i) {
    if (i < samples.size() && samples[i].sent_s < samples[begin].sent_s + 0.1) continue;
    if (i - begin >= 3) trends.push_back(std::abs(slope(samples, begin, i)));
    begin = i;
  }
  std::sort(trends.begin(), trends.end());
  figures.trend_p95_ms_per_s = quantile(trends, 0.95);
  return figures;
}

}  // namespace orv::link
