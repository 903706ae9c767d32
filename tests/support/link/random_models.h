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

// The jitter: an offset drawn for each packet on its own from the asked
// distribution (uniform within ±jitter, or normal with that standard
// deviation, cut at ±3), as on a real path where packets meet queues of their
// own. The link keeps the order, so a packet that drew less than the one ahead
// of it minus the time between them arrives right behind that one; this lifts
// the delays of packets close together. A bias learnt slowly from the offsets
// really applied (`applied`) takes the lift back, so the mean delay stays the
// asked one; the README shows the measured spread.
class JitterModel {
 public:
  explicit JitterModel(std::uint64_t seed) : random_(seed) {}
  // The offset (may be negative) for the next packet.
  std::chrono::nanoseconds next(const DirectionSettings& settings);
  // The offset the packet got once the order was kept.
  void applied(std::chrono::nanoseconds offset, const DirectionSettings& settings);
  // Forgets the bias (the settings changed).
  void reset() { bias_ns_ = 0; }

 private:
  std::mt19937_64 random_;
  double bias_ns_ = 0;
};

}  // namespace orv::link
