// The seeded chance of an emulated link direction: which packets are lost
// (independently or in Gilbert–Elliott bursts), held back for reordering, and
// the jitter of their delay. Each draws from a generator of its own, so the
// fate of the n-th packet depends only on the seed and on the settings, never
// on the timing.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

#include "link_settings.h"

namespace orv::link {

enum class Fate { kept, lost_randomly, lost_in_burst };

class LossModel {
 public:
  explicit LossModel(std::uint64_t seed) : random_(seed) {}
  // The fate of the next packet.
  Fate next(const DirectionSettings& settings);

 private:
  std::mt19937_64 random_;
  bool bad_ = false;
};

class ReorderModel {
 public:
  explicit ReorderModel(std::uint64_t seed) : random_(seed) {}
  // Whether the next packet is held back.
  bool next(const DirectionSettings& settings);

 private:
  std::mt19937_64 random_;
};

// The jitter as a delay offset that moves smoothly: a new offset is drawn
// from the asked distribution at knots (4 × jitter apart for the uniform
// shape, 8 × for the normal one, at least 20 ms), and the offset goes linearly
// from knot to knot. It then changes by at most 3/4 of the time that passes,
// so a later packet never arrives before an earlier one. The offsets between
// knots are less spread than the knots (a standard deviation about 0.8 of the
// asked one); the README shows the measured spread.
class JitterModel {
 public:
  using Clock = std::chrono::steady_clock;
  explicit JitterModel(std::uint64_t seed) : random_(seed) {}
  // The offset (may be negative) for a packet leaving the queue at `now`.
  std::chrono::nanoseconds offset(Clock::time_point now, const DirectionSettings& settings);
  // Forgets the knots (the settings changed).
  void reset() { started_ = false; }

 private:
  std::chrono::nanoseconds draw(const DirectionSettings& settings);

  std::mt19937_64 random_;
  bool started_ = false;
  Clock::time_point from_time_, to_time_;
  std::chrono::nanoseconds from_{0}, to_{0};
};

}  // namespace orv::link
