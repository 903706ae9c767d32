// How the one-way delay moves from packet to packet, read from a probe's own
// timestamps: whether the jitter is independent per packet (as on real paths)
// or a slowly moving offset (which a delay-based bandwidth estimator reads as
// a queue that grows and drains).
#pragma once

#include <chrono>

#include "udp_probe.h"

namespace orv::link {

struct DelaySeries {
  std::size_t packets = 0;  // packets counted (sent at or after `from`, in sequence order)
  double mean_ms = 0;
  double deviation_ms = 0;  // standard deviation of the delay
  // Correlation of the delays of consecutive packets: near 0 for independent
  // jitter, near 1 for an offset that moves slowly.
  double lag1_correlation = 0;
  // Least-squares slope of delay against sending time within consecutive
  // 100 ms windows (ms of delay per s): its 95th percentile of magnitude.
  double trend_p95_ms_per_s = 0;
  // Packets whose delay fell by more than the time since the previous one
  // was sent (a packet that overtook the one before it): 0 with order kept.
  std::size_t overtaking = 0;
};

DelaySeries delay_series(const ProbeResult& result, std::chrono::milliseconds from = {});

}  // namespace orv::link
