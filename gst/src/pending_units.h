// The pictures or access units between a codec call and its delivery, found
// again by the sequence number their timestamp stands for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv::gst {

struct PendingUnit {
  std::uint64_t sequence = 0;
  bool used = false;
  void* peer = nullptr;
  std::uint32_t rtp_timestamp = 0;
  std::int64_t timestamp_us = 0;
  std::uint32_t epoch = 0;
  bool keyframe_requested = false;
};

// A ring of `Size` pending units; not thread-safe (its owner locks).
template <std::size_t Size>
class PendingRing {
 public:
  void clear() {
    for (PendingUnit& unit : ring_) unit.used = false;
  }
  PendingUnit& slot(std::uint64_t sequence) { return ring_[sequence % Size]; }
  // The unit still waiting under this sequence, or null.
  PendingUnit* find(std::uint64_t sequence) {
    PendingUnit& unit = slot(sequence);
    return unit.used && unit.sequence == sequence ? &unit : nullptr;
  }

 private:
  PendingUnit ring_[Size];
};

}  // namespace orv::gst
