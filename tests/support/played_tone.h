// Whether played sound holds a tone all along: one channel of interleaved
// 48 kHz stereo samples judged in consecutive 100 ms windows, each by the
// tone's share of the window's power (Goertzel) and the window's level. Sound
// that stops, or is concealed into something else, fails its windows; a count
// of zero crossings or one transform over the whole span would not notice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace orv::test {

struct ToneWindows {
  std::size_t windows = 0;  // whole 100 ms windows judged
  std::size_t holding = 0;  // windows that hold the tone
  std::string first_miss;   // the first window that does not, described; empty when none

  bool all_hold() const { return windows > 0 && holding == windows; }
};

// A window holds the tone at `hz` when at least half its power is at that
// frequency and its level is at least `min_dbfs` (RMS, relative to full scale).
ToneWindows tone_windows(std::span<const std::int16_t> pcm, int channel, double hz, double min_dbfs = -30);

// "left 1000 Hz: 20 of 20 windows hold" and the first miss, for messages.
std::string describe(const ToneWindows& judged, int channel, double hz);

}  // namespace orv::test
