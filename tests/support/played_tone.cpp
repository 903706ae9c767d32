#include "played_tone.h"

#include <cmath>
#include <cstdio>
#include <numbers>

namespace orv::test {
namespace {

constexpr std::size_t window_frames = 4800;  // 100 ms at 48 kHz
// Goertzel runs over 20 ms blocks and their powers are summed: a jitter buffer
// that stretches or shortens the sound by a pitch period shifts the tone's
// phase, which would cancel a single transform over the whole window.
constexpr std::size_t block_frames = 960;

struct Window {
  double share;  // of the window's power at the frequency, 0..1 for a pure tone
  double dbfs;   // RMS level
};

Window judge(std::span<const std::int16_t> pcm, std::size_t first_frame, int channel, double hz) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / 48000.0);
  double tone = 0, energy = 0;
  for (std::size_t block = first_frame; block < first_frame + window_frames; block += block_frames) {
    double previous = 0, before = 0;
    for (std::size_t frame = block; frame < block + block_frames; ++frame) {
      const double sample = pcm[2 * frame + channel];
      energy += sample * sample;
      const double current = sample + coefficient * previous - before;
      before = previous;
      previous = current;
    }
    // A sine of amplitude A over N samples: power (A N / 2)^2, energy A^2 N / 2.
    tone += 2 * (previous * previous + before * before - coefficient * previous * before) / block_frames;
  }
  const double share = energy > 0 ? tone / energy : 0;
  const double rms = std::sqrt(energy / window_frames) / 32768.0;
  return {share, rms > 0 ? 20 * std::log10(rms) : -200};
}

}  // namespace

ToneWindows tone_windows(std::span<const std::int16_t> pcm, int channel, double hz, double min_dbfs) {
  ToneWindows judged;
  const std::size_t frames = pcm.size() / 2;
  for (std::size_t first = 0; first + window_frames <= frames; first += window_frames) {
    ++judged.windows;
    const auto window = judge(pcm, first, channel, hz);
    if (window.share >= 0.5 && window.dbfs >= min_dbfs) {
      ++judged.holding;
    } else if (judged.first_miss.empty()) {
      char text[160];
      std::snprintf(text, sizeof text, "window %zu (from %.1f s): %.0f%% of its power at %.0f Hz, level %.1f dBFS",
                    judged.windows - 1, static_cast<double>(first) / 48000.0, 100 * window.share, hz, window.dbfs);
      judged.first_miss = text;
    }
  }
  return judged;
}

std::string describe(const ToneWindows& judged, int channel, double hz) {
  char text[96];
  std::snprintf(text, sizeof text, "%s %.0f Hz: %zu of %zu windows hold", channel == 0 ? "left" : "right", hz,
                judged.holding, judged.windows);
  return judged.first_miss.empty() ? text : std::string(text) + "; first miss " + judged.first_miss;
}

}  // namespace orv::test
