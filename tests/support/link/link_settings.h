// What an emulated link does to the packets of one direction, and the text
// form of it that the command-line program and the benchmark scripts use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::link {

// How the jitter is spread around the one-way delay.
enum class JitterShape {
  uniform,  // evenly within ±jitter
  normal,   // a normal distribution of standard deviation `jitter`, cut at ±3 of them
};

struct DirectionSettings {
  // One-way delay and its jitter. The jitter is drawn for each packet on its
  // own (see random_models.h); packets keep their order unless `reorder` asks.
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};
  JitterShape jitter_shape = JitterShape::uniform;
  // Each packet is lost with this chance, independently of the others.
  double loss = 0;
  // Burst loss (Gilbert–Elliott): per packet the link goes bad with
  // `burst_enter` and good again with `burst_leave`; while bad a packet is
  // lost with `burst_loss`. 0 = no burst loss.
  double burst_enter = 0;
  double burst_leave = 1;
  double burst_loss = 1;
  // Each packet is held back `reorder_delay` longer with this chance, so the
  // packets behind it pass it.
  double reorder = 0;
  std::chrono::microseconds reorder_delay{10'000};
  // The capacity in bits per second (0: unlimited) and the drop-tail queue in
  // front of it, in bytes of IP packets waiting.
  std::uint64_t rate_bps = 0;
  std::size_t queue_bytes = 64 * 1024;

  bool operator==(const DirectionSettings&) const = default;
};

// Burst loss of a long-run `ratio` in bursts of `mean_length` packets on
// average (every packet of a burst lost).
void set_burst_loss(DirectionSettings& settings, double ratio, double mean_length);

// Both directions of a link.
struct LinkSettings {
  DirectionSettings host_to_player;
  DirectionSettings player_to_host;
  static LinkSettings both(const DirectionSettings& settings) { return {settings, settings}; }
};

// Reads "key=value" words separated by spaces over `base`:
//   delay=20ms jitter=10ms jitter-shape=uniform|normal loss=1% burst=5%/4
//   (ratio/mean length) burst-enter=0.01 burst-leave=0.25 burst-loss=100%
//   reorder=2% reorder-delay=10ms rate=8mbit|500kbit|1000000 queue=64kb|20000
//   clean (every setting back to none)
// Durations take us, ms or s; ratios a % or a fraction. Nothing, with
// `problem` saying which word is wrong, when a word is not understood.
std::optional<DirectionSettings> parse_settings(std::string_view text, const DirectionSettings& base,
                                                std::string& problem);
// The settings in that same form (the settings that are not none).
std::string describe(const DirectionSettings& settings);

}  // namespace orv::link
