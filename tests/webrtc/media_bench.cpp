// Media figures of a bound, media-ready Host/Player pair in one process
// (relayed like the signaling path would, inside the private network
// namespace):
//
//   memory    resident set size before the peers, and at chosen seconds
//             (--memory-at=, default 30 s and 60 s) of 1920x1080 60 fps video
//             (instant codecs) plus audio, each reading with its growth from
//             the first and the heap glibc's allocator reports in use;
//   memory-plain  the same for the baseline's two plain WebRTC library peers
//             (below) with the same stored units, their frames holding host
//             pictures of the same size from a pool of the same kind as the
//             engine Host's (so both pay for the pictures the library keeps;
//             each figure is also given without them); only when asked for, and
//             best in a process of its own, since memory freed by an earlier
//             session of the process would be counted as the pair's;
//   instant   glass-to-glass video with the instant codecs at 1280x720 and
//             1920x1080, 60 fps: from just before the Host's orv_webrtc_video
//             to the entry of the Player's on_video_frame;
//   baseline  the same pictures between two peer connections made directly
//             with the WebRTC library (plain_video_pair.h: no media fence, no
//             codec bridges, no PCM device; silent audio alongside from the
//             library's test audio device, as the engine carries silence):
//             from just before the sender's source
//             is given the picture to the entry of the receiver's track sink,
//             with the same stored access units, tag, matching and
//             statistics; its rounds alternate with the instant figure's
//             (engine, baseline, baseline, engine, ...) and the two are
//             printed with their ratios engine/baseline;
//   gst       the same with the GStreamer H.264 codecs at 1280x720 60 fps
//             (encode and decode time included);
//   audio     orv_webrtc_audio -> on_audio latency of a marked block;
//   pairs     --pairs=N media-ready Host/Player pairs in this process, each with
//             1280x720 30 fps video (instant codecs, the same stored units)
//             and silent audio: the process's CPU time and resident set per
//             pair over a window, and the glass-to-glass figure of all pairs'
//             pictures; pairs-plain the same for N plain library pairs (their
//             senders' frames hold pooled pictures and their receivers'
//             decoders a standing picture, as the engine's Hosts and instant
//             decoders do). Each best in a process of its own (the memory
//             figure); not in the default.
//
// Each figure is printed with its count, median, p99, max and the frames (or
// markers) lost: pictures accepted in the measured window that never reached
// the display callback. A video figure is followed by its median stages
// (submission -> the sender's encoder's encode call -> the receiver's decoder's
// decode call -> display), how many pictures never reached the encoder or the
// decoder, the library's last encoder target and, for the engine, the
// library's own timing statistics over the window (the sender's mean packet
// send delay, packetizer to socket, is the pacer's queue). An instant figure
// is then split into stages frame by frame (a table of medians, p99 and the
// mean of the slowest 1% of frames, engine beside baseline): the encode call,
// the unit handed to the library by the encoder bridge, the first and the last
// of the frame's packets sent (the kernel's stamps on the loopback interface,
// FrameWireTimes, matched to the frame by the RTP timestamp the receiver's
// decoder saw), the decode call and the display; with the slowest frames'
// sizes on the wire, since the stored units are uneven (at 1280x720 one of
// the four deltas is three to four times the mean; the units' mean rate is
// about 4.7 Mbit/s, well under the 20 Mbit/s the figure's profile allows,
// while the library's estimate on this path is mostly 3 to 6 Mbit/s). Each
// engine round also prints the encoder's target second by second.
// `--library-trials=` runs the engine's peers with other library field
// trials (empty: the library's defaults, the "before" of the engine's own).
// `--quick` makes a short run; `--parts=` chooses parts; see usage(). Not run
// by ctest.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>

#include "binding_documents.h"
#include "frame_tag.h"
#include "frame_wire_times.h"
#include "gst_codecs.h"
#include "host_application.h"
#include "instant_codecs.h"
#include "isolated_network.h"
#include "media/library_trials.h"
#include "turn_server.h"
#include "orv_webrtc.h"
#include "plain_video_pair.h"
#include "test_pictures.h"

namespace orv::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* control_id = "c0000000000000000000000000000001";

// --- Options -------------------------------------------------------------------

struct Options {
  bool memory_plain = false;  // only when named in --parts=
  bool pairs = false, pairs_plain = false;  // likewise
  int pair_count = 1;        // pairs and pairs-plain
  int pairs_seconds = 10;    // their measured window, after the warm-up
  bool memory = true, instant720 = true, instant1080 = true, baseline720 = true, baseline1080 = true, gst = true,
       audio = true, relay = true;
  int frames = 600;          // measured frames per video figure
  int warmup_ms = 3000;      // after the first shown picture
  std::vector<int> memory_at{30, 60};  // seconds after the feed started at which RSS is read
  int memory_stall_s = 0;    // memory: the encoder's thread held once this many seconds in, for
  int memory_stall_ms = 0;   // this long (0: never)
  int markers = 50;          // audio markers
  int rounds = 2;            // alternating rounds of the instant figure and its baseline
  bool baseline_audio = true;  // the baseline carries silent audio alongside
  // The engine's peers run with these library field trials instead of the
  // engine's own ("": the library's defaults, as the plain peers run).
  std::optional<std::string> library_trials;
};

void usage() {
  std::fprintf(stderr,
               "usage: webrtc_media_bench [--quick] [--parts=memory,memory-plain,instant,baseline,gst,audio,relay]\n"
               "                          [--frames=N]\n"
               "                          [--warmup-ms=N] [--memory-seconds=N | --memory-at=S,S,...]\n"
               "                          [--memory-stall=S:MS]\n"
               "                          [--markers=N] [--rounds=N]\n"
               "                          [--baseline-without-audio] [--pairs=N] [--pairs-seconds=N]\n"
               "  parts: memory, memory-plain (the same for two plain WebRTC library peers; not in the default),\n"
               "         instant (= instant720,instant1080), baseline (= baseline720,baseline1080;\n"
               "         each also measures the instant figure of its size, for the ratios), gst, audio,\n"
               "         relay (instant 720p through a TURN server beside the direct path, alternating rounds),\n"
               "         pairs, pairs-plain (N media-ready pairs or plain library pairs at once, instant 720p\n"
               "         30 fps: CPU and memory per pair, glass-to-glass; --pairs=N, default 1; not in the default)\n"
               "  --memory-seconds=N: RSS read after N s and 2N s; --memory-at=: after each of these seconds\n"
               "           (increasing), each reading with its growth from the first\n"
               "  --memory-stall=S:MS: in the memory part, the encoder's thread is held MS ms once, S s in\n"
               "  default: every part, 600 frames, 3000 ms warm-up, RSS at 30 s and 60 s, 50 markers,\n"
               "           2 rounds (an instant figure with its baseline: engine, baseline, baseline, engine,\n"
               "           each round a share of the frames)\n"
               "  --quick: 120 frames, 1000 ms warm-up, RSS at 5 s and 10 s, 10 markers\n"
               "  --baseline-without-audio: the baseline's peers carry video only\n"
               "  --library-trials=TEXT: the engine's peers run with the library field trials TEXT\n"
               "                  (\"Name/value/...\"; empty: the library's defaults) instead of the engine's own\n");
}

std::optional<int> number_option(std::string_view arg, std::string_view name, int min, int max) {
  if (!arg.starts_with(name)) return std::nullopt;
  const int value = std::atoi(std::string(arg.substr(name.size())).c_str());
  if (value < min || value > max) return std::nullopt;
  return value;
}

// "S,S,..." as strictly increasing whole seconds within [min, max].
std::optional<std::vector<int>> seconds_list(std::string_view text, int min, int max) {
  std::vector<int> values;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string item(text.substr(0, comma));
    char* end = nullptr;
    const long value = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || value < min || value > max) return std::nullopt;
    if (!values.empty() && value <= values.back()) return std::nullopt;
    values.push_back(static_cast<int>(value));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  if (values.empty()) return std::nullopt;
  return values;
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--library-trials=")) {
      options.library_trials = std::string(arg.substr(17));
    } else if (arg == "--baseline-without-audio") {
      options.baseline_audio = false;
    } else if (arg == "--quick") {
      options.frames = 120;
      options.warmup_ms = 1000;
      options.memory_at = {5, 10};
      options.markers = 10;
    } else if (arg.starts_with("--parts=")) {
      options.memory = options.instant720 = options.instant1080 = options.baseline720 = options.baseline1080 =
          options.gst = options.audio = options.relay = false;
      std::string_view parts = arg.substr(8);
      while (!parts.empty()) {
        const auto comma = parts.find(',');
        const auto part = parts.substr(0, comma);
        if (part == "memory") {
          options.memory = true;
        } else if (part == "memory-plain") {
          options.memory_plain = true;
        } else if (part == "instant") {
          options.instant720 = options.instant1080 = true;
        } else if (part == "instant720") {
          options.instant720 = true;
        } else if (part == "instant1080") {
          options.instant1080 = true;
        } else if (part == "baseline") {
          options.baseline720 = options.baseline1080 = true;
        } else if (part == "baseline720") {
          options.baseline720 = true;
        } else if (part == "baseline1080") {
          options.baseline1080 = true;
        } else if (part == "gst") {
          options.gst = true;
        } else if (part == "audio") {
          options.audio = true;
        } else if (part == "relay") {
          options.relay = true;
        } else if (part == "pairs") {
          options.pairs = true;
        } else if (part == "pairs-plain") {
          options.pairs_plain = true;
        } else {
          return std::nullopt;
        }
        parts = comma == std::string_view::npos ? std::string_view() : parts.substr(comma + 1);
      }
    } else if (const auto frames = number_option(arg, "--frames=", 10, 100000)) {
      options.frames = *frames;
    } else if (const auto warmup = number_option(arg, "--warmup-ms=", 0, 60000)) {
      options.warmup_ms = *warmup;
    } else if (const auto seconds = number_option(arg, "--memory-seconds=", 1, 3600)) {
      options.memory_at = {*seconds, 2 * *seconds};
    } else if (arg.starts_with("--memory-stall=")) {
      // SECONDS:MS
      const std::string value(arg.substr(15));
      int seconds = 0, ms = 0;
      char extra = 0;
      if (std::sscanf(value.c_str(), "%d:%d%c", &seconds, &ms, &extra) != 2 || seconds < 1 || ms < 1 || ms > 10000) {
        return std::nullopt;
      }
      options.memory_stall_s = seconds;
      options.memory_stall_ms = ms;
    } else if (arg.starts_with("--memory-at=")) {
      const auto readings = seconds_list(arg.substr(12), 1, 7200);
      if (!readings) return std::nullopt;
      options.memory_at = *readings;
    } else if (const auto markers = number_option(arg, "--markers=", 1, 1000)) {
      options.markers = *markers;
    } else if (const auto rounds = number_option(arg, "--rounds=", 1, 20)) {
      options.rounds = *rounds;
    } else if (const auto count = number_option(arg, "--pairs=", 1, 32)) {
      options.pair_count = *count;
    } else if (const auto seconds = number_option(arg, "--pairs-seconds=", 1, 600)) {
      options.pairs_seconds = *seconds;
    } else {
      return std::nullopt;
    }
  }
  if (options.frames / options.rounds < 10) return std::nullopt;
  return options;
}

// --- Figures -------------------------------------------------------------------

struct Summary {
  std::size_t count = 0;
  double median = 0, p99 = 0, max = 0;  // ms
  std::size_t lost = 0;
};

// Count, median, p99 (nearest rank) and max of `values` (ms).
Summary summarize(std::vector<double> values, std::size_t lost) {
  std::sort(values.begin(), values.end());
  Summary summary;
  summary.lost = lost;
  const auto n = values.size();
  summary.count = n;
  if (n == 0) return summary;
  summary.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  const auto p99_rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n)));
  summary.p99 = values[std::max<std::size_t>(p99_rank, 1) - 1];
  summary.max = values.back();
  return summary;
}

void print_figure(const char* label, const Summary& summary, const char* unit) {
  if (summary.count == 0) {
    std::printf("%s: no %s arrived, %zu lost\n", label, unit, summary.lost);
  } else {
    std::printf("%s: %zu %s, median %.1f ms, p99 %.1f ms, max %.1f ms, lost %zu\n", label, summary.count, unit,
                summary.median, summary.p99, summary.max, summary.lost);
  }
  std::fflush(stdout);
}

// A field of /proc/self/status in KiB ("VmRSS:"), 0 when unreadable.
long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return 0;
}

// VmRSS of this process in KiB, 0 when unreadable.
long resident_kib() { return status_kib("VmRSS:"); }

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// What glibc's allocator reports (every arena), KiB: in use (allocated chunks
// and mapped blocks) and held from the system (arenas and mapped blocks).
struct HeapReading {
  long in_use_kib = 0;
  long held_kib = 0;
};

HeapReading heap_reading() {
  const struct mallinfo2 info = ::mallinfo2();
  return {static_cast<long>((info.uordblks + info.hblkhd) / 1024), static_cast<long>((info.arena + info.hblkhd) / 1024)};
}

// One reading of the memory parts, `at_s` seconds after the feed started.
struct MemoryReading {
  int at_s = 0;
  long rss_kib = 0;
  long anon_kib = 0;  // of it anonymous pages (heap, stacks)
  long file_kib = 0;  // of it file pages (the program's and libraries' code and data touched)
  HeapReading heap;
  std::uint64_t shown = 0;
  long long pictures = 0;       // the engine's: the host's pictures alive
  std::uint64_t records = 0;    // the engine's: the test ledger's records made
  std::uint64_t held = 0;       // the engine's: records it retained and has not released
};

// Sleeps until each of `at` seconds after `started` and reads then, with
// `fill` adding the part's own counts.
std::vector<MemoryReading> read_memory_at(Clock::time_point started, const std::vector<int>& at,
                                          const std::function<void(MemoryReading&)>& fill) {
  std::vector<MemoryReading> readings;
  for (const int seconds : at) {
    std::this_thread::sleep_until(started + std::chrono::seconds(seconds));
    MemoryReading reading;
    reading.at_s = seconds;
    reading.rss_kib = resident_kib();
    reading.anon_kib = status_kib("RssAnon:");
    reading.file_kib = status_kib("RssFile:");
    reading.heap = heap_reading();
    fill(reading);
    readings.push_back(reading);
  }
  return readings;
}

// --- Frame identity through the instant codecs ------------------------------------
//
// The instant codecs send the same few stored access units again and again,
// and the RTP timestamp the Player sees is the Host's plus the sender's random
// offset. So the Host's delivery tags every unit with the picture's number
// (frame_tag.h), and the Player's decoder wrapper reads it back and keeps it by
// the unit's RTP timestamp, which is the timestamp of the frame the decoder
// then shows. The baseline's peers do the same (plain_video_pair.h).

// What the Player's decoder was given, by RTP timestamp: the picture number
// read from the tag (instant codecs) and when the decode call came. Written on
// the Player's decoding thread, read on its render thread.
class DecodeRecord {
 public:
  struct Entry {
    std::uint32_t rtp_timestamp = 0;
    std::optional<std::uint32_t> number;
    std::int64_t decode_us = 0;
    bool used = false;
  };
  void put(const Entry& entry) {
    std::lock_guard lock(mutex_);
    entries_[next_ % entries_.size()] = entry;
    ++next_;
  }
  std::optional<Entry> find(std::uint32_t rtp_timestamp) const {
    std::lock_guard lock(mutex_);
    for (std::size_t back = 1; back <= entries_.size() && back <= next_; ++back) {
      const auto& entry = entries_[(next_ - back) % entries_.size()];
      if (entry.used && entry.rtp_timestamp == rtp_timestamp) return entry;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::array<Entry, 256> entries_{};  // guarded by mutex_
  std::size_t next_ = 0;              // guarded by mutex_
};

// The instant encoder whose deliveries carry the number tag; its stored units
// are encoded now, or taken from `units` when given.
class TaggedInstantEncoder {
 public:
  // `handed` is told each tagged picture's number just before its unit is
  // handed to the engine.
  TaggedInstantEncoder(std::uint32_t width, std::uint32_t height, const InstantEncoder* units,
                       std::function<void(std::uint32_t)> handed = {})
      : handed_(std::move(handed)),
        encoder_(units != nullptr ? InstantEncoder(*units, delivery())
                                  : InstantEncoder("h264", width, height, delivery())) {
    scratch_.resize(encoder_.key_unit().size() + tag_size + 64);
  }
  orv_webrtc_video_backend backend() { return encoder_.backend(); }
  std::uint64_t untagged() const { return untagged_.load(); }
  const InstantEncoder& units() const { return encoder_; }

 private:
  // The engine's encoder thread (the encode call delivers before returning).
  int tag(void* peer, const orv_webrtc_encoded& unit) {
    const auto number = encoder_.number_for(unit.rtp_timestamp);
    if (!number || unit.size + tag_size > scratch_.size()) {
      ++untagged_;
      return orv_webrtc_encoded_frame(peer, &unit);
    }
    orv_webrtc_encoded tagged = unit;
    tagged.data = scratch_.data();
    tagged.size = static_cast<std::uint32_t>(
        write_tagged(static_cast<const std::uint8_t*>(unit.data), unit.size, *number, scratch_.data()));
    if (handed_) handed_(*number);
    return orv_webrtc_encoded_frame(peer, &tagged);  // the engine copies the bitstream
  }

  EncodedDelivery delivery() {
    return [this](void* peer, const orv_webrtc_encoded& unit) { return tag(peer, unit); };
  }

  const std::function<void(std::uint32_t)> handed_;  // called on the encoder thread
  std::vector<std::uint8_t> scratch_;  // the encoder thread; sized once
  std::atomic<std::uint64_t> untagged_{0};
  InstantEncoder encoder_;  // last: its delivery uses the members above
};

// --- Timings by picture number ------------------------------------------------------

// When picture 1..size-1 was submitted (t0), reached the sender's encoder,
// reached the receiver's decoder and was shown (t1), in µs of
// orv_webrtc_now_us; 0 = never. Written by the feed, encoder, decoding and
// render threads.
class Timings {
 public:
  // handed: the encoder's unit handed to the library; on_wire, off_wire: the
  // frame's first and last packet sent (FrameWireTimes, filled in after the
  // window).
  enum Stage { submitted, encoding, handed, on_wire, off_wire, decoding, shown, stages };

  explicit Timings(std::size_t size) : rtp_(size), wire_bytes_(size) {
    for (auto& times : times_) times = std::vector<std::atomic<std::int64_t>>(size);
  }
  // The RTP timestamp the receiver saw for picture `number` (decoding thread),
  // and the frame's bytes on the wire.
  void note_rtp(std::uint32_t number, std::uint32_t rtp_timestamp) {
    if (number < rtp_.size()) rtp_[number].store(std::uint64_t{rtp_timestamp} | (std::uint64_t{1} << 32));
  }
  std::optional<std::uint32_t> rtp(std::uint32_t number) const {
    if (number >= rtp_.size()) return std::nullopt;
    const auto value = rtp_[number].load();
    if (value == 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  void note_wire_bytes(std::uint32_t number, std::uint32_t bytes) {
    if (number < wire_bytes_.size()) wire_bytes_[number].store(bytes);
  }
  std::uint32_t wire_bytes(std::uint32_t number) const {
    return number < wire_bytes_.size() ? wire_bytes_[number].load() : 0;
  }
  // The first time counts.
  void note(Stage stage, std::uint32_t number, std::int64_t us) {
    if (number >= times_[stage].size()) return;
    std::int64_t none = 0;
    times_[stage][number].compare_exchange_strong(none, us);
    if (stage == shown) last_shown_.store(number);
  }
  std::int64_t at(Stage stage, std::uint32_t number) const {
    return number < times_[stage].size() ? times_[stage][number].load() : 0;
  }
  std::size_t slots() const { return times_[submitted].size(); }
  // Any identified picture shown, also beyond the slots.
  void counted() { count_.fetch_add(1); }
  std::uint64_t count() const { return count_.load(); }
  std::uint32_t last_shown() const { return last_shown_.load(); }

  // Times (ms) from stage `from` to stage `to` of the pictures in [first, end)
  // that reached both, and how many pictures submitted in the window never
  // reached `to`.
  std::pair<std::vector<double>, std::size_t> between(Stage from, Stage to, std::uint32_t first,
                                                      std::uint32_t end) const {
    std::vector<double> values;
    std::size_t missing = 0;
    for (std::uint32_t n = first; n < end; ++n) {
      if (at(submitted, n) == 0) continue;  // refused: not submitted
      const auto a = at(from, n);
      const auto b = at(to, n);
      if (b == 0) ++missing;
      if (a != 0 && b != 0) values.push_back(static_cast<double>(b - a) / 1000.0);
    }
    return {std::move(values), missing};
  }

 private:
  std::array<std::vector<std::atomic<std::int64_t>>, stages> times_;
  std::vector<std::atomic<std::uint64_t>> rtp_;         // 1 << 32 | timestamp; 0 = unknown
  std::vector<std::atomic<std::uint32_t>> wire_bytes_;
  std::atomic<std::uint32_t> last_shown_{0};
  std::atomic<std::uint64_t> count_{0};
};

// A picture shown by the Player (or the baseline's receiver) at t1: identified
// by `number`, with its decode call from `decoded` when known. Render thread.
void note_shown(Timings& timings, std::atomic<std::uint64_t>& unidentified,
                const std::optional<DecodeRecord::Entry>& decoded, std::optional<std::uint32_t> number,
                std::int64_t t1) {
  if (!number) {
    ++unidentified;
    return;
  }
  timings.counted();
  if (decoded) {
    timings.note(Timings::decoding, *number, decoded->decode_us);
    timings.note_rtp(*number, decoded->rtp_timestamp);
  }
  timings.note(Timings::shown, *number, t1);
}

// Wraps the Host's encoder backend: notes when each picture reaches it.
class EncoderProbe {
 public:
  EncoderProbe(orv_webrtc_video_backend inner, Timings& timings) : inner_(inner), timings_(timings) {}
  orv_webrtc_video_backend backend() {
    orv_webrtc_video_backend wrapped = inner_;
    wrapped.user = this;
    wrapped.start = [](void* user, const char* json, unsigned len) {
      auto& self = *static_cast<EncoderProbe*>(user);
      return self.inner_.start(self.inner_.user, json, len);
    };
    wrapped.encode = [](void* user, void* peer, const orv_webrtc_frame* frame, int keyframe) {
      auto& self = *static_cast<EncoderProbe*>(user);
      if (frame != nullptr && frame->handle != nullptr) {
        const auto number = picture_of(*frame).number();
        self.timings_.note(Timings::encoding, number, orv_webrtc_now_us());
        if (self.stall_number_ != 0 && number >= self.stall_number_ && !self.stalled_.exchange(true)) {
          std::this_thread::sleep_for(self.stall_);
        }
      }
      return self.inner_.encode(self.inner_.user, peer, frame, keyframe);
    };
    wrapped.rates = [](void* user, unsigned bitrate_bps, double fps) {
      auto& self = *static_cast<EncoderProbe*>(user);
      self.last_bitrate_bps_.store(bitrate_bps);
      {
        std::lock_guard lock(self.history_mutex_);
        if (self.history_.size() < 100000) self.history_.emplace_back(orv_webrtc_now_us(), bitrate_bps);
      }
      return self.inner_.rates(self.inner_.user, bitrate_bps, fps);
    };
    wrapped.stop = [](void* user) {
      auto& self = *static_cast<EncoderProbe*>(user);
      self.inner_.stop(self.inner_.user);
    };
    return wrapped;
  }
  // The library's latest target for the encoder.
  unsigned last_bitrate_bps() const { return last_bitrate_bps_.load(); }
  // The encode call of the first picture numbered `number` or later waits
  // `stall` (once), as a busy machine may hold the encoder's thread; before
  // the session starts.
  void stall_once(std::uint32_t number, std::chrono::milliseconds stall) {
    stall_number_ = number;
    stall_ = stall;
  }
  // The target at each whole second since the first rate given, Mbit/s.
  std::string target_history() const {
    std::lock_guard lock(history_mutex_);
    std::string text;
    if (history_.empty()) return text;
    const auto start = history_.front().first;
    std::size_t at = 0;
    for (std::int64_t second = 0; at < history_.size(); ++second) {
      while (at + 1 < history_.size() && history_[at + 1].first <= start + second * 1000000) ++at;
      char cell[32];
      std::snprintf(cell, sizeof cell, " %.2f", history_[at].second / 1e6);
      text += cell;
      if (history_[at].first > start + second * 1000000 || at + 1 == history_.size()) break;
    }
    return text;
  }

 private:
  mutable std::mutex history_mutex_;
  std::vector<std::pair<std::int64_t, unsigned>> history_;  // guarded by history_mutex_
  const orv_webrtc_video_backend inner_;
  Timings& timings_;
  std::atomic<unsigned> last_bitrate_bps_{0};
  std::uint32_t stall_number_ = 0;  // set before the session starts
  std::chrono::milliseconds stall_{0};
  std::atomic<bool> stalled_{false};  // the encoder's thread
};

// Wraps the Player's decoder backend: notes each unit's decode call and, for
// the instant codecs, the number its tag carries.
class DecoderProbe {
 public:
  DecoderProbe(orv_webrtc_decoder_backend inner, bool tagged) : inner_(inner), tagged_(tagged) {}
  orv_webrtc_decoder_backend backend() {
    orv_webrtc_decoder_backend wrapped = inner_;
    wrapped.user = this;
    wrapped.start = [](void* user, const char* json, unsigned len) {
      auto& self = *static_cast<DecoderProbe*>(user);
      return self.inner_.start(self.inner_.user, json, len);
    };
    wrapped.decode = [](void* user, void* peer, const orv_webrtc_encoded* unit) {
      auto& self = *static_cast<DecoderProbe*>(user);
      if (unit != nullptr && unit->data != nullptr) {
        DecodeRecord::Entry entry{unit->rtp_timestamp, std::nullopt, orv_webrtc_now_us(), true};
        if (self.tagged_) entry.number = read_tag(static_cast<const std::uint8_t*>(unit->data), unit->size);
        self.record_.put(entry);
      }
      return self.inner_.decode(self.inner_.user, peer, unit);
    };
    wrapped.stop = [](void* user) {
      auto& self = *static_cast<DecoderProbe*>(user);
      self.inner_.stop(self.inner_.user);
    };
    wrapped.reset = [](void* user) {
      auto& self = *static_cast<DecoderProbe*>(user);
      return self.inner_.reset(self.inner_.user);
    };
    return wrapped;
  }
  std::optional<DecodeRecord::Entry> find(std::uint32_t rtp_timestamp) const { return record_.find(rtp_timestamp); }

 private:
  const orv_webrtc_decoder_backend inner_;
  const bool tagged_;
  DecodeRecord record_;
};

// --- A session -----------------------------------------------------------------------

enum class Codecs { instant, gstreamer };

struct Setup {
  Codecs codecs = Codecs::instant;
  std::uint32_t width = 1280, height = 720, fps = 60, bitrate_mbps = 20;
  json relay = nullptr;  // a TURN server's "ice_servers" entry: both peers relay only through it
};

json media_of(const Setup& setup) {
  auto media = media_profile();  // H.264 "high", 8-bit 4:2:0, stereo Opus
  media["width"] = setup.width;
  media["height"] = setup.height;
  media["fps"] = setup.fps;
  media["bitrate_mbps"] = setup.bitrate_mbps;
  return media;
}

json config_of(const std::string& role, const Setup& setup) {
  auto config = bindable_config(role);  // its format is High: profile-level-id 64002a
  config["media"] = media_of(setup);
  config["remaining_ms"] = 60000;
  if (!setup.relay.is_null()) {
    config["ice_servers"] = json::array({setup.relay});
    config["relay_only"] = true;
  }
  return config;
}

// A Host and a Player with the chosen codecs behind probes; the Player notes
// the arrival of every shown picture in `timings`. The instant codecs send the
// stored units of `units` when given.
class Session {
 public:
  Session(const Setup& setup, std::size_t timing_slots, const InstantEncoder* units = nullptr)
      : setup_(setup), pool_(setup.width, setup.height, 16), timings(timing_slots) {
    relay(host, player);
    relay(player, host);
    const bool instant = setup.codecs == Codecs::instant;
    orv_webrtc_video_backend encoder;
    orv_webrtc_decoder_backend decoder;
    if (instant) {
      instant_encoder_ = std::make_unique<TaggedInstantEncoder>(
          setup.width, setup.height, units,
          [this](std::uint32_t number) { timings.note(Timings::handed, number, orv_webrtc_now_us()); });
      instant_decoder_ = std::make_unique<InstantDecoder>(ledger);
      encoder = instant_encoder_->backend();
      decoder = instant_decoder_->backend();
    } else {
      gst_encoder_ = std::make_unique<GstEncoder>();
      gst_decoder_ = std::make_unique<GstDecoder>(ledger);
      encoder = gst_encoder_->backend();
      decoder = gst_decoder_->backend();
    }
    encoder_probe_ = std::make_unique<EncoderProbe>(encoder, timings);
    decoder_probe_ = std::make_unique<DecoderProbe>(decoder, instant);
    host.encoder_backend = encoder_probe_->backend();
    player.decoder_backend = decoder_probe_->backend();
    player.on_video_frame = [this, instant](const orv_webrtc_frame& frame) {
      const std::int64_t t1 = orv_webrtc_now_us();
      const auto decoded = decoder_probe_->find(frame.rtp_timestamp);
      const auto number = instant ? (decoded ? decoded->number : std::nullopt) : read_number(picture_of(frame));
      note_shown(timings, unidentified, decoded, number, t1);
    };
    player.on_audio = [this](const std::int16_t* pcm, unsigned frames, std::int64_t) {
      if (on_audio) on_audio(pcm, frames);
    };
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    player.destroy();
    host.destroy();
  }

  // Creates both peers, negotiates, binds and waits for "media_ready" on both.
  bool start() {
    if (host.create(config_of("host", setup_)) == nullptr || player.create(config_of("player", setup_)) == nullptr) {
      std::fprintf(stderr, "a peer was refused\n");
      return false;
    }
    if (orv_webrtc_offer(player.handle(), 0) != 1 || orv_webrtc_open(player.handle(), "control", control_id) != 1) {
      return false;
    }
    const auto opened = [](HostSide& side) {
      return side.wait_for([](const json& e) { return e.value("event", "") == "stream_open" && e["id"] == control_id; });
    };
    if (!opened(host) || !opened(player)) return false;
    const auto offer = player.wait_for_event("description");
    const auto answer = host.wait_for_event("description");
    if (!offer || !answer) return false;
    auto binding = binding_for((*answer)["dtls_sha256"], (*offer)["dtls_sha256"], json{"screen", "audio"});
    binding["media"] = media_of(setup_);
    const auto text = bind_text(binding);
    if (bind_peer(host, text) != 1 || bind_peer(player, text) != 1) return false;
    if (host.wait_for_event("media_ready") && player.wait_for_event("media_ready")) return true;
    for (auto* side : {&host, &player}) {
      for (const auto& event : side->events()) {
        const auto name = event.value("event", "");
        if (name != "description" && name != "candidate") std::fprintf(stderr, "%s\n", event.dump().c_str());
      }
    }
    return false;
  }

  const Setup& setup() const { return setup_; }
  bool instant() const { return instant_encoder_ != nullptr; }
  unsigned encoder_target_bps() const { return encoder_probe_->last_bitrate_bps(); }
  EncoderProbe& encoder_probe() { return *encoder_probe_; }
  std::string encoder_target_history() const { return encoder_probe_->target_history(); }
  // The instant encoder's stored units; instant codecs only.
  const InstantEncoder& instant_units() const { return instant_encoder_->units(); }

  // The feed thread: numbers (instant codecs) or draws a picture and hands it
  // to orv_webrtc_video; its t0, taken just before the call and also its
  // timestamp, or nothing when it was refused.
  std::optional<std::int64_t> submit(std::uint32_t number) {
    auto picture = pool_.acquire();
    if (instant()) {
      picture->set_number(number);  // the instant codecs need only the number
    } else {
      draw_numbered(*picture, number);
    }
    const std::int64_t t0 = orv_webrtc_now_us();
    const auto frame = ledger.make_frame(picture, t0, number * (90000 / setup_.fps));
    if (orv_webrtc_video(host.handle(), &frame) != 1) return std::nullopt;
    return t0;
  }

 private:
  const Setup setup_;
  PicturePool pool_;  // thread-safe

 public:
  HostSide host, player;
  PictureLedger ledger;  // outlives the peers: they are destroyed first, in ~Session
  Timings timings;
  std::atomic<std::uint64_t> unidentified{0};
  // The playout thread's audio consumer; set before the session starts.
  std::function<void(const std::int16_t*, unsigned)> on_audio;

 private:
  std::unique_ptr<TaggedInstantEncoder> instant_encoder_;
  std::unique_ptr<InstantDecoder> instant_decoder_;
  std::unique_ptr<GstEncoder> gst_encoder_;
  std::unique_ptr<GstDecoder> gst_decoder_;
  std::unique_ptr<EncoderProbe> encoder_probe_;
  std::unique_ptr<DecoderProbe> decoder_probe_;
};

// Submits pictures numbered 1, 2, ... at `fps` from its own thread until
// stopped. `submit` hands a picture over and answers its t0, or nothing when
// it was refused; accepted pictures are noted as submitted in `timings`.
class PictureFeed {
 public:
  using Submit = std::function<std::optional<std::int64_t>(std::uint32_t number)>;
  PictureFeed(std::uint32_t fps, Timings& timings, Submit submit)
      : fps_(fps), timings_(timings), submit_(std::move(submit)) {
    thread_ = std::thread([this] { run(); });
  }
  PictureFeed(const PictureFeed&) = delete;
  PictureFeed& operator=(const PictureFeed&) = delete;
  ~PictureFeed() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::uint32_t last_number() const { return last_number_.load(); }
  std::uint64_t refused() const { return refused_.load(); }

 private:
  void run() {
    const auto period = std::chrono::nanoseconds(1000000000 / fps_);
    auto next = Clock::now();
    for (std::uint32_t number = 1; running_.load(); ++number) {
      if (const auto t0 = submit_(number)) {
        timings_.note(Timings::submitted, number, *t0);
      } else {
        ++refused_;
      }
      last_number_.store(number);
      next += period;
      std::this_thread::sleep_until(next);
    }
  }

  const std::uint32_t fps_;
  Timings& timings_;
  const Submit submit_;  // the feed thread
  std::atomic<bool> running_{true};
  std::atomic<std::uint32_t> last_number_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::thread thread_;
};

// Pushes 10 ms stereo blocks from its own thread: silence, except every
// `marker_every` blocks (when nonzero) a block that starts with a 5 ms 1 kHz
// burst at about -3 dBFS; marker i's t0 (just before orv_webrtc_audio) is kept.
class AudioFeed {
 public:
  AudioFeed(HostSide& host, int marker_every, std::size_t markers)
      : host_(host), marker_every_(marker_every), sent_(markers) {
    thread_ = std::thread([this] { run(); });
  }
  AudioFeed(const AudioFeed&) = delete;
  AudioFeed& operator=(const AudioFeed&) = delete;
  ~AudioFeed() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t markers_sent() const { return markers_sent_.load(); }
  std::int64_t marker_time(std::size_t i) const { return sent_[i].load(); }
  std::uint64_t accepted() const { return accepted_.load(); }

 private:
  void run() {
    std::vector<std::int16_t> silence(480 * 2, 0);
    std::vector<std::int16_t> marker(480 * 2, 0);
    for (int i = 0; i < 240; ++i) {  // 5 ms
      const auto v = static_cast<std::int16_t>(23000 * std::sin(2 * std::numbers::pi * 1000.0 * i / 48000.0));
      marker[2 * i] = marker[2 * i + 1] = v;
    }
    auto next = Clock::now();
    for (std::uint64_t block = 1; running_.load(); ++block) {
      const bool mark = marker_every_ > 0 && block % static_cast<std::uint64_t>(marker_every_) == 0 &&
                        markers_sent_.load() < sent_.size();
      const std::int64_t t0 = orv_webrtc_now_us();
      if (orv_webrtc_audio(host_.handle(), mark ? marker.data() : silence.data(), 480, t0) == 1) {
        ++accepted_;
        if (mark) sent_[markers_sent_.fetch_add(1)].store(t0);
      }
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }

  HostSide& host_;
  const int marker_every_;
  std::vector<std::atomic<std::int64_t>> sent_;
  std::atomic<std::size_t> markers_sent_{0};  // written by the feed thread only
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// --- Video figures ------------------------------------------------------------------

std::string describe(const Setup& setup) {
  char text[96];
  std::snprintf(text, sizeof text, "%s codecs, H.264 %ux%u %u fps %u Mbit/s",
                setup.codecs == Codecs::instant ? "instant" : "GStreamer", setup.width, setup.height, setup.fps,
                setup.bitrate_mbps);
  return text;
}

// One shown picture of a window, stage by stage (ms; NaN where a stage was
// not seen): submission -> encode call -> unit handed to the library -> first
// packet on the wire -> last packet on the wire -> decode call -> display.
constexpr std::size_t step_count = 6;
constexpr std::array<const char*, step_count> step_names{
    "submission -> encode call",
    "encode call -> unit handed to the library (encoder bridge)",
    "handed -> first packet sent (packetizer, pacer, network thread, socket)",
    "first -> last packet sent (the pacer's spreading)",
    "last packet -> decode call (receive, packet buffer, assembly, decode queue)",
    "decode call -> display (decode, render hand-off)"};
struct FrameRow {
  double total = 0;                          // submission -> display
  std::array<double, step_count> steps{};    // NaN: not seen
  std::uint32_t wire_bytes = 0;              // 0: not seen
};

// What one or more video rounds measured in their windows.
struct VideoSamples {
  std::vector<FrameRow> rows;
  std::vector<double> latency;                      // submission -> shown, ms
  std::vector<double> to_encode, to_decode, to_show;  // the stages, ms
  std::size_t lost = 0, never_encoded = 0, never_decoded = 0;
  std::uint64_t unidentified = 0, untagged = 0, refused = 0;
  unsigned target_bps = 0;  // the last round's
  std::size_t key_bytes = 0, delta_bytes = 0;  // the stored units (instant codecs): key, mean delta
  int rounds = 0;
  // The library's own timing statistics over the windows (engine rounds):
  // sums and counts of the sender's packet send delay (packetizer to socket,
  // per packet), the receiver's "jitterBufferDelay" (in this library version
  // the sum of its jitter target per frame, not a measured wait) and decode
  // time.
  double send_delay_s = 0, jitter_delay_s = 0, decode_s = 0;
  double packets_sent = 0, frames_emitted = 0, frames_decoded = 0, frames_sent = 0, bytes_sent = 0;

  void add(const VideoSamples& round) {
    rows.insert(rows.end(), round.rows.begin(), round.rows.end());
    for (auto [to, from] : {std::pair{&latency, &round.latency}, std::pair{&to_encode, &round.to_encode},
                            std::pair{&to_decode, &round.to_decode}, std::pair{&to_show, &round.to_show}}) {
      to->insert(to->end(), from->begin(), from->end());
    }
    lost += round.lost;
    never_encoded += round.never_encoded;
    never_decoded += round.never_decoded;
    unidentified += round.unidentified;
    untagged += round.untagged;
    refused += round.refused;
    target_bps = round.target_bps;
    key_bytes = round.key_bytes;
    delta_bytes = round.delta_bytes;
    rounds += round.rounds;
    send_delay_s += round.send_delay_s;
    jitter_delay_s += round.jitter_delay_s;
    decode_s += round.decode_s;
    packets_sent += round.packets_sent;
    frames_emitted += round.frames_emitted;
    frames_decoded += round.frames_decoded;
    frames_sent += round.frames_sent;
    bytes_sent += round.bytes_sent;
  }
};

void note_units(VideoSamples& samples, const InstantEncoder& units) {
  samples.key_bytes = units.key_unit().size();
  std::size_t total = 0;
  for (std::size_t i = 0; i < units.delta_units(); ++i) total += units.delta_unit(i).size();
  samples.delta_bytes = units.delta_units() == 0 ? 0 : total / units.delta_units();
}

// Runs the window of one video round: waits for the first shown picture, lets
// the warm-up pass, waits until `frames` more pictures were submitted and (up
// to a second) for the last of them to be shown, stops the feed and collects
// the window's samples.
std::optional<VideoSamples> measure(const std::string& what, Timings& timings, PictureFeed& feed, std::uint32_t fps,
                                    const Options& options, int frames, const FrameWireTimes* wire,
                                    const std::function<void()>& at_window_start = {},
                                    const std::function<void()>& at_window_end = {}) {
  if (!eventually([&] { return timings.last_shown() > 0; }, 20s)) {
    std::fprintf(stderr, "%s: no picture shown in 20 s (%llu refused)\n", what.c_str(),
                 static_cast<unsigned long long>(feed.refused()));
    return std::nullopt;
  }
  const auto warmup_frames = static_cast<std::uint32_t>(options.warmup_ms * static_cast<int>(fps) / 1000);
  const std::uint32_t first = timings.last_shown() + warmup_frames + 1;
  const std::uint32_t end = first + static_cast<std::uint32_t>(frames);
  if (end + fps >= timings.slots()) return std::nullopt;
  const auto remaining = static_cast<std::int64_t>(end) - static_cast<std::int64_t>(feed.last_number());
  const auto submission_time = std::chrono::milliseconds(std::max<std::int64_t>(remaining, 0) * 1000 / fps);
  if (at_window_start) {
    const auto until_first = std::chrono::milliseconds(
        std::max<std::int64_t>(static_cast<std::int64_t>(first) - feed.last_number(), 0) * 1000 / fps);
    eventually([&] { return feed.last_number() >= first; }, until_first + 10s, 1ms);
    at_window_start();
  }
  if (!eventually([&] { return feed.last_number() >= end; }, submission_time + 10s)) {
    std::fprintf(stderr, "%s: the feed stalled\n", what.c_str());
    return std::nullopt;
  }
  // Stragglers: up to a second for the last picture of the window.
  eventually([&] { return timings.at(Timings::shown, end - 1) != 0; }, 1s, 1ms);
  if (at_window_end) at_window_end();
  feed.stop();

  VideoSamples samples;
  samples.rounds = 1;
  std::tie(samples.latency, samples.lost) = timings.between(Timings::submitted, Timings::shown, first, end);
  std::tie(samples.to_encode, samples.never_encoded) =
      timings.between(Timings::submitted, Timings::encoding, first, end);
  samples.to_decode = timings.between(Timings::encoding, Timings::decoding, first, end).first;
  samples.never_decoded = timings.between(Timings::submitted, Timings::decoding, first, end).second;
  samples.to_show = timings.between(Timings::decoding, Timings::shown, first, end).first;
  samples.refused = feed.refused();
  // The wire's view of each frame, then the frame's stages.
  if (wire != nullptr) {
    std::this_thread::sleep_for(100ms);  // the tap's reader catches up
    for (std::uint32_t n = first; n < end; ++n) {
      const auto rtp = timings.rtp(n);
      if (!rtp) continue;
      if (const auto frame = wire->frame(*rtp)) {
        timings.note(Timings::on_wire, n, frame->first_us);
        timings.note(Timings::off_wire, n, frame->last_us);
        timings.note_wire_bytes(n, frame->bytes);
      }
    }
  }
  for (std::uint32_t n = first; n < end; ++n) {
    const auto t0 = timings.at(Timings::submitted, n);
    const auto t1 = timings.at(Timings::shown, n);
    if (t0 == 0 || t1 == 0) continue;
    FrameRow row;
    row.total = static_cast<double>(t1 - t0) / 1000.0;
    for (std::size_t i = 0; i < step_count; ++i) {
      const auto a = timings.at(static_cast<Timings::Stage>(i), n);
      const auto b = timings.at(static_cast<Timings::Stage>(i + 1), n);
      row.steps[i] = a != 0 && b != 0 ? static_cast<double>(b - a) / 1000.0 : std::nan("");
    }
    row.wire_bytes = timings.wire_bytes(n);
    samples.rows.push_back(row);
  }
  return samples;
}

// The library's cumulative video timing statistics from the latest "stats"
// events of the Host (its sender) and the Player (its receiver); zeros when a
// side has reported none.
struct LibraryTimes {
  std::int64_t sampled_us = 0;  // the Host's report
  double send_delay_s = 0, packets_sent = 0, frames_sent = 0, bytes_sent = 0;
  double jitter_delay_s = 0, frames_emitted = 0, decode_s = 0, frames_decoded = 0;
};

LibraryTimes library_times(HostSide& host, HostSide& player) {
  const auto latest = [](HostSide& side, const char* member) {
    const auto events = side.events();
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
      if (event->value("event", "") != "stats") continue;
      const auto found = event->find(member);
      if (found == event->end() || !found->is_object() || !found->contains("video")) continue;
      return json{{"sampled_us", found->value("sampled_us", std::int64_t{0})}, {"video", (*found)["video"]}};
    }
    return json::object();
  };
  const auto number = [](const json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_number() ? found->get<double>() : 0.0;
  };
  LibraryTimes times;
  const auto sender = latest(host, "sender");
  const auto receiver = latest(player, "receiver");
  if (sender.contains("video")) {
    const auto& video = sender["video"];
    times.sampled_us = sender.value("sampled_us", std::int64_t{0});
    times.send_delay_s = number(video, "totalPacketSendDelay");
    times.packets_sent = number(video, "packetsSent");
    times.frames_sent = number(video, "framesSent");
    times.bytes_sent = number(video, "bytesSent");
  }
  if (receiver.contains("video")) {
    const auto& video = receiver["video"];
    times.jitter_delay_s = number(video, "jitterBufferDelay");
    times.frames_emitted = number(video, "jitterBufferEmittedCount");
    times.decode_s = number(video, "totalDecodeTime");
    times.frames_decoded = number(video, "framesDecoded");
  }
  return times;
}

// The tap when it could be opened (else said once on stderr).
const FrameWireTimes* wire_or_none(const FrameWireTimes& wire) {
  static std::once_flag said;
  if (wire.ready()) return &wire;
  std::call_once(said, [&] { std::fprintf(stderr, "no wire times: %s\n", wire.problem().c_str()); });
  return nullptr;
}

// One round of the engine: a Host/Player pair with `setup`, audio (silence)
// alongside; the instant codecs send the stored units of `units` when given.
std::optional<VideoSamples> engine_round(const Setup& setup, const Options& options, int frames,
                                         const InstantEncoder* units = nullptr, std::string* route = nullptr) {
  const std::size_t slots = static_cast<std::size_t>(setup.fps) * 120 + static_cast<std::size_t>(frames);
  Session session(setup, slots, units);
  if (!session.start()) {
    std::fprintf(stderr, "%s: the session did not become media-ready\n", describe(setup).c_str());
    return std::nullopt;
  }
  if (route != nullptr) {
    const auto ready = session.player.wait_for_event("ready", 10s);
    *route = ready ? ready->value("route", "") : "";
  }
  const FrameWireTimes wire;
  AudioFeed audio(session.host, 0, 0);  // silence: a media epoch needs audio too
  PictureFeed feed(setup.fps, session.timings, [&session](std::uint32_t number) { return session.submit(number); });
  LibraryTimes at_start, at_end;
  auto samples = measure(
      describe(setup), session.timings, feed, setup.fps, options, frames, wire_or_none(wire),
      [&] { at_start = library_times(session.host, session.player); },
      [&] {
        // The next report after the window (one a second).
        const auto later = [&] { return library_times(session.host, session.player); };
        eventually([&] { return later().sampled_us > at_start.sampled_us + 1; }, 3s, 20ms);
        at_end = later();
      });
  if (!samples) return std::nullopt;
  if (at_start.sampled_us != 0 && at_end.sampled_us > at_start.sampled_us) {
    samples->send_delay_s = at_end.send_delay_s - at_start.send_delay_s;
    samples->packets_sent = at_end.packets_sent - at_start.packets_sent;
    samples->frames_sent = at_end.frames_sent - at_start.frames_sent;
    samples->bytes_sent = at_end.bytes_sent - at_start.bytes_sent;
    samples->jitter_delay_s = at_end.jitter_delay_s - at_start.jitter_delay_s;
    samples->frames_emitted = at_end.frames_emitted - at_start.frames_emitted;
    samples->decode_s = at_end.decode_s - at_start.decode_s;
    samples->frames_decoded = at_end.frames_decoded - at_start.frames_decoded;
  }
  samples->target_bps = session.encoder_target_bps();
  std::printf("  engine round: the encoder's target each second from its first (Mbit/s):%s\n",
              session.encoder_target_history().c_str());
  samples->unidentified = session.unidentified.load();
  if (session.instant()) note_units(*samples, session.instant_units());
  return samples;
}

// The engine's sending policy for a session's media: 1920x1080 at 60 fps and
// 20 Mbit/s is sent at 4 to 20 Mbit/s, any other media at up to its bit rate.
bool special_policy(const Setup& setup) {
  return setup.width == 1920 && setup.height == 1080 && setup.fps == 60 && setup.bitrate_mbps == 20;
}

// One round of the baseline: two plain WebRTC library peers sending `units`
// (stored instant access units of the setup's size) at the setup's rate.
std::optional<VideoSamples> baseline_round(const Setup& setup, const Options& options, int frames,
                                           const InstantEncoder& units) {
  const std::size_t slots = static_cast<std::size_t>(setup.fps) * 120 + static_cast<std::size_t>(frames);
  Timings timings(slots);
  DecodeRecord decoded;
  std::atomic<std::uint64_t> unidentified{0};

  PlainVideoSetup plain;
  plain.width = static_cast<int>(setup.width);
  plain.height = static_cast<int>(setup.height);
  plain.fps = static_cast<int>(setup.fps);
  plain.max_bitrate_bps = special_policy(setup) ? 20000000 : static_cast<int>(setup.bitrate_mbps) * 1000000;
  plain.min_bitrate_bps = special_policy(setup) ? 4000000 : 0;
  plain.audio = options.baseline_audio;
  plain.key_unit = units.key_unit();
  for (std::size_t i = 0; i < units.delta_units(); ++i) plain.delta_units.push_back(units.delta_unit(i));
  PlainVideoProbes probes;
  probes.encoding = [&timings](std::uint32_t number) {
    timings.note(Timings::encoding, number, orv_webrtc_now_us());
  };
  probes.decoding = [&decoded](std::uint32_t rtp_timestamp, const std::uint8_t* data, std::size_t size) {
    DecodeRecord::Entry entry{rtp_timestamp, std::nullopt, orv_webrtc_now_us(), true};
    entry.number = read_tag(data, size);
    decoded.put(entry);
  };
  probes.shown = [&](std::uint32_t rtp_timestamp) {
    const std::int64_t t1 = orv_webrtc_now_us();
    const auto entry = decoded.find(rtp_timestamp);
    note_shown(timings, unidentified, entry, entry ? entry->number : std::nullopt, t1);
  };

  probes.handed = [&timings](std::uint32_t number) { timings.note(Timings::handed, number, orv_webrtc_now_us()); };
  const FrameWireTimes wire;
  PlainVideoPair pair(std::move(plain), std::move(probes));
  const std::string what = "baseline, H.264 " + std::to_string(setup.width) + "x" + std::to_string(setup.height);
  if (!pair.start()) {
    std::fprintf(stderr, "%s: the plain peers did not connect\n", what.c_str());
    return std::nullopt;
  }
  PictureFeed feed(setup.fps, timings, [&pair](std::uint32_t number) -> std::optional<std::int64_t> {
    const std::int64_t t0 = orv_webrtc_now_us();
    pair.submit(number, t0);
    return t0;
  });
  auto samples = measure(what, timings, feed, setup.fps, options, frames, wire_or_none(wire));
  if (!samples) return std::nullopt;
  samples->target_bps = pair.encoder_target_bps();
  samples->unidentified = unidentified.load();
  samples->untagged = pair.untagged();
  note_units(*samples, units);
  return samples;
}

// Prints a video figure, its median stages and losses; `stage_names` names the
// submission, the encode call, the decode call and the display.
Summary report(const std::string& label, const VideoSamples& samples, const std::array<const char*, 4>& stage_names) {
  const auto summary = summarize(samples.latency, samples.lost);
  print_figure(label.c_str(), summary, "frames");
  // Where the time went, and where pictures were lost (medians).
  const auto stage = [](std::vector<double> values) {
    if (values.empty()) return std::string("-");
    std::sort(values.begin(), values.end());
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", values[values.size() / 2]);
    return std::string(text);
  };
  std::printf("  median stages: %s -> %s %s; -> %s %s; -> %s %s\n", stage_names[0], stage_names[1],
              stage(samples.to_encode).c_str(), stage_names[2], stage(samples.to_decode).c_str(), stage_names[3],
              stage(samples.to_show).c_str());
  const auto p99 = [](const std::vector<double>& values) { return summarize(values, 0).p99; };
  std::printf("  p99 stages: %.1f ms; %.1f ms; %.1f ms\n", p99(samples.to_encode), p99(samples.to_decode),
              p99(samples.to_show));
  std::printf("  of the window's pictures, never encoded %zu, never decoded %zu; encoder target at the end %.2f Mbit/s\n",
              samples.never_encoded, samples.never_decoded, samples.target_bps / 1e6);
  if (samples.packets_sent > 0 && samples.frames_emitted > 0) {
    std::printf("  library statistics over the window (means): packet send delay (packetizer -> socket) %.2f ms per\n"
                "   packet, %.1f packets and %.0f bytes per frame; the receiver's \"jitterBufferDelay\" %.2f ms per frame\n"
                "   (this library sums its jitter target there, which zero playout delay does not wait for);\n"
                "   decode %.2f ms per frame\n",
                1000.0 * samples.send_delay_s / samples.packets_sent,
                samples.frames_sent > 0 ? samples.packets_sent / samples.frames_sent : 0.0,
                samples.frames_sent > 0 ? samples.bytes_sent / samples.frames_sent : 0.0,
                1000.0 * samples.jitter_delay_s / samples.frames_emitted,
                samples.frames_decoded > 0 ? 1000.0 * samples.decode_s / samples.frames_decoded : 0.0);
  }
  if (samples.key_bytes != 0) {
    std::printf("  stored access units: key %zu bytes, deltas %zu bytes on average (before the tag)\n",
                samples.key_bytes, samples.delta_bytes);
  }
  if (samples.unidentified != 0) {
    std::printf("  (%llu shown pictures carried no readable number)\n",
                static_cast<unsigned long long>(samples.unidentified));
  }
  if (samples.untagged != 0 || samples.refused != 0) {
    std::printf("  (%llu units sent without a tag; %llu pictures refused since the feed started)\n",
                static_cast<unsigned long long>(samples.untagged), static_cast<unsigned long long>(samples.refused));
  }
  std::fflush(stdout);
  return summary;
}

// Per stage of `rows`: median, p99 and the mean over the slowest 1% of the
// frames (by their whole latency); and those frames' mean bytes on the wire.
struct StepFigures {
  std::array<double, step_count> median{}, p99{}, slowest{};
  std::array<std::size_t, step_count> seen{};
  std::size_t slowest_count = 0;
  double slowest_bytes = 0, all_bytes = 0;
};

StepFigures step_figures(std::vector<FrameRow> rows) {
  StepFigures figures;
  std::sort(rows.begin(), rows.end(), [](const FrameRow& a, const FrameRow& b) { return a.total < b.total; });
  const std::size_t slow = rows.empty() ? 0 : std::max<std::size_t>(1, (rows.size() + 99) / 100);
  figures.slowest_count = slow;
  for (std::size_t i = 0; i < step_count; ++i) {
    std::vector<double> values;
    double slow_sum = 0;
    std::size_t slow_seen = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const double v = rows[r].steps[i];
      if (std::isnan(v)) continue;
      values.push_back(v);
      if (r >= rows.size() - slow) {
        slow_sum += v;
        ++slow_seen;
      }
    }
    figures.seen[i] = values.size();
    const auto summary = summarize(std::move(values), 0);
    figures.median[i] = summary.median;
    figures.p99[i] = summary.p99;
    figures.slowest[i] = slow_seen > 0 ? slow_sum / static_cast<double>(slow_seen) : std::nan("");
  }
  double bytes = 0, slow_bytes = 0;
  std::size_t with_bytes = 0, slow_with_bytes = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].wire_bytes == 0) continue;
    bytes += rows[r].wire_bytes;
    ++with_bytes;
    if (r >= rows.size() - slow) {
      slow_bytes += rows[r].wire_bytes;
      ++slow_with_bytes;
    }
  }
  figures.all_bytes = with_bytes > 0 ? bytes / static_cast<double>(with_bytes) : 0;
  figures.slowest_bytes = slow_with_bytes > 0 ? slow_bytes / static_cast<double>(slow_with_bytes) : 0;
  return figures;
}

// The stage table of one or two figures side by side (ms): median, p99 and
// the mean of the slowest 1% of frames of each.
void print_breakdown(const std::string& title, const std::vector<std::pair<std::string, const VideoSamples*>>& columns) {
  std::vector<StepFigures> figures;
  for (const auto& column : columns) figures.push_back(step_figures(column.second->rows));
  std::printf("stages, %s (ms: median / p99 / mean of the slowest 1%% of frames):\n", title.c_str());
  std::printf("  %-76s", "");
  for (const auto& column : columns) std::printf(" %24s", column.first.c_str());
  std::printf("\n");
  for (std::size_t i = 0; i < step_count; ++i) {
    std::printf("  %-76s", step_names[i]);
    for (const auto& f : figures) {
      if (f.seen[i] == 0) {
        std::printf(" %24s", "-");
      } else {
        char cell[64];
        std::snprintf(cell, sizeof cell, "%.2f / %.2f / %.2f", f.median[i], f.p99[i], f.slowest[i]);
        std::printf(" %24s", cell);
      }
    }
    std::printf("\n");
  }
  std::printf("  %-76s", "whole (submission -> display)");
  for (const auto& column : columns) {
    std::vector<double> totals;
    for (const auto& row : column.second->rows) totals.push_back(row.total);
    const auto slow = step_figures(column.second->rows).slowest_count;
    std::sort(totals.begin(), totals.end());
    double slow_sum = 0;
    for (std::size_t r = totals.size() - std::min(slow, totals.size()); r < totals.size(); ++r) slow_sum += totals[r];
    const auto summary = summarize(totals, 0);
    char cell[64];
    std::snprintf(cell, sizeof cell, "%.2f / %.2f / %.2f", summary.median, summary.p99,
                  slow > 0 ? slow_sum / static_cast<double>(slow) : 0.0);
    std::printf(" %24s", cell);
  }
  for (std::size_t c = 0; c < columns.size(); ++c) {
    auto rows = columns[c].second->rows;
    std::sort(rows.begin(), rows.end(), [](const FrameRow& a, const FrameRow& b) { return a.total > b.total; });
    std::printf("\n  the slowest 1%% of %s: ms (bytes on the wire)", columns[c].first.c_str());
    for (std::size_t r = 0; r < std::min(figures[c].slowest_count, rows.size()); ++r) {
      std::printf(" %.1f (%u)", rows[r].total, rows[r].wire_bytes);
    }
    std::size_t large = 0;
    for (const auto& row : rows) large += row.wire_bytes > 2 * figures[c].all_bytes ? 1 : 0;
    std::printf("; frames over twice the mean size: %zu of %zu", large, rows.size());
  }
  std::printf("\n  %-76s", "bytes on the wire per frame: all frames' mean / the slowest 1%'s mean");
  for (const auto& f : figures) {
    char cell[64];
    std::snprintf(cell, sizeof cell, "%.0f / %.0f", f.all_bytes, f.slowest_bytes);
    std::printf(" %24s", cell);
  }
  std::printf("\n");
  std::fflush(stdout);
}

constexpr std::array<const char*, 4> engine_stages{"orv_webrtc_video", "encode call", "decode call", "on_video_frame"};
constexpr std::array<const char*, 4> baseline_stages{"source", "encode call", "decode call", "track sink"};

// The engine's figure for `setup` in one round of all the frames.
bool glass_to_glass(const Setup& setup, const Options& options) {
  const auto samples = engine_round(setup, options, options.frames);
  if (!samples) return false;
  report("glass-to-glass, " + describe(setup), *samples, engine_stages);
  print_breakdown(describe(setup) + ", engine", {{"engine", &*samples}});
  if (setup.codecs != Codecs::instant) {
    std::printf("  (GStreamer: a picture is known on the Player only by the number read from its pixels, so an\n"
                "   unreadable one counts as lost and as never decoded)\n");
  }
  std::fflush(stdout);
  return true;
}

// The engine against the plain library, instant codecs, at one size.
struct Comparison {
  std::string size;
  Summary engine, baseline;
};

double ratio(double engine, double baseline) { return baseline > 0 ? engine / baseline : 0.0; }

// The instant figure and its baseline in alternating rounds (engine,
// baseline, baseline, engine, ...), each round a share of the frames; each
// figure pools its rounds.
std::optional<Comparison> compare(const Setup& setup, const Options& options) {
  const InstantEncoder units("h264", setup.width, setup.height);  // the stored units of every round
  const int rounds = options.rounds;
  std::printf("engine and baseline, instant codecs, H.264 %ux%u %u fps, the same stored access units: %d rounds\n"
              "  alternating (engine first, then baseline first, ...), %d frames in all per figure\n",
              setup.width, setup.height, setup.fps, rounds, options.frames);
  std::fflush(stdout);
  VideoSamples engine, baseline;
  for (int round = 0; round < rounds; ++round) {
    const int frames = options.frames / rounds + (round < options.frames % rounds ? 1 : 0);
    for (const bool engine_turn : {round % 2 == 0, round % 2 != 0}) {
      const auto samples = engine_turn ? engine_round(setup, options, frames, &units)
                                       : baseline_round(setup, options, frames, units);
      if (!samples) return std::nullopt;
      const auto summary = summarize(samples->latency, samples->lost);
      std::printf("  round %d, %s: %zu frames, median %.1f ms, p99 %.1f ms, lost %zu; encoder target %.2f Mbit/s\n",
                  round + 1, engine_turn ? "engine" : "baseline", summary.count, summary.median, summary.p99,
                  summary.lost, samples->target_bps / 1e6);
      std::fflush(stdout);
      (engine_turn ? engine : baseline).add(*samples);
    }
  }
  Comparison comparison;
  char size[32];
  std::snprintf(size, sizeof size, "%ux%u %u fps", setup.width, setup.height, setup.fps);
  comparison.size = size;
  comparison.engine = report("glass-to-glass, " + describe(setup), engine, engine_stages);
  std::printf("  (the engine carries silent audio alongside: a media epoch needs it)\n");
  char plain_label[160];
  std::snprintf(plain_label, sizeof plain_label,
                "baseline glass-to-glass, plain WebRTC library peers, H.264 %ux%u %u fps up to %d Mbit/s",
                setup.width, setup.height, setup.fps,
                special_policy(setup) ? 20 : static_cast<int>(setup.bitrate_mbps));
  comparison.baseline = report(plain_label, baseline, baseline_stages);
  if (options.baseline_audio) {
    std::printf("  (no media fence, no codec bridges, no PCM device; silent Opus alongside from the library's test\n"
                "   audio device, as the engine carries silence; as the engine's Player, the receiver only\n"
                "   decodes, and its congestion feedback covers video and audio)\n");
  } else {
    std::printf("  (no media fence, no codec bridges, no PCM device; video only)\n");
  }
  print_breakdown(comparison.size + ", engine and baseline", {{"engine", &engine}, {"baseline", &baseline}});
  std::printf("  engine/baseline: median %.1f/%.1f ms = %.2f, p99 %.1f/%.1f ms = %.2f\n", comparison.engine.median,
              comparison.baseline.median, ratio(comparison.engine.median, comparison.baseline.median),
              comparison.engine.p99, comparison.baseline.p99, ratio(comparison.engine.p99, comparison.baseline.p99));
  std::fflush(stdout);
  return comparison;
}

// The engine's instant 720p figure through a TURN server (both peers relay
// only, the server in this namespace) beside the same figure on the direct
// path, in alternating rounds with the same stored units.
bool relay_comparison(const Options& options) {
  const TurnServer turn(host_address);
  if (!turn.ready()) {
    std::fprintf(stderr, "relay: the TURN server did not answer\n");
    return false;
  }
  const Setup direct{Codecs::instant, 1280, 720, 60, 20};
  Setup relayed = direct;
  relayed.relay = turn.ice_server();
  const InstantEncoder units("h264", direct.width, direct.height);
  std::printf("engine through a TURN relay (coturn, this namespace) and on the direct path, instant codecs, H.264\n"
              "  %ux%u %u fps, the same stored access units: %d rounds alternating, %d frames in all per figure\n",
              direct.width, direct.height, direct.fps, options.rounds, options.frames);
  VideoSamples on_direct, on_relay;
  for (int round = 0; round < options.rounds; ++round) {
    const int frames = options.frames / options.rounds + (round < options.frames % options.rounds ? 1 : 0);
    for (const bool relay_turn : {round % 2 != 0, round % 2 == 0}) {
      std::string route;
      const auto samples = engine_round(relay_turn ? relayed : direct, options, frames, &units, &route);
      if (!samples) return false;
      if (route != (relay_turn ? "relay" : "direct")) {
        std::fprintf(stderr, "relay: the %s round reported the route \"%s\"\n", relay_turn ? "relay" : "direct",
                     route.c_str());
        return false;
      }
      const auto summary = summarize(samples->latency, samples->lost);
      std::printf("  round %d, %s: %zu frames, median %.1f ms, p99 %.1f ms, lost %zu\n", round + 1, route.c_str(),
                  summary.count, summary.median, summary.p99, summary.lost);
      std::fflush(stdout);
      (relay_turn ? on_relay : on_direct).add(*samples);
    }
  }
  const auto d = report("glass-to-glass, direct path, " + describe(direct), on_direct, engine_stages);
  const auto r = report("glass-to-glass, through the TURN relay, " + describe(direct), on_relay, engine_stages);
  std::printf("  relay/direct: median %.1f/%.1f ms = %.2f, p99 %.1f/%.1f ms = %.2f\n", r.median, d.median,
              ratio(r.median, d.median), r.p99, d.p99, ratio(r.p99, d.p99));
  std::fflush(stdout);
  return true;
}

void print_comparisons(const std::vector<Comparison>& comparisons, const Options& options) {
  if (comparisons.empty()) return;
  std::printf("glass-to-glass, engine against plain WebRTC library peers (instant H.264; ms):\n");
  std::printf("  %-18s %14s %10s %6s %16s %10s %6s %14s %10s\n", "", "engine median", "p99", "lost",
              "baseline median", "p99", "lost", "ratio median", "ratio p99");
  for (const auto& c : comparisons) {
    std::printf("  %-18s %14.1f %10.1f %6zu %16.1f %10.1f %6zu %14.2f %10.2f\n", c.size.c_str(), c.engine.median,
                c.engine.p99, c.engine.lost, c.baseline.median, c.baseline.p99, c.baseline.lost,
                ratio(c.engine.median, c.baseline.median), ratio(c.engine.p99, c.baseline.p99));
  }
  std::printf(options.baseline_audio
                  ? "  (both carry silent audio alongside their video: the engine through its PCM device, the\n"
                    "   baseline from the library's test audio device)\n"
                  : "  (the engine carries silent audio alongside its video; the baseline carries none)\n");
  std::fflush(stdout);
}

// --- Audio and memory -------------------------------------------------------------------

// What the audio figure includes: the Host's capture path into the library
// (the block is handed over on the caller's thread), Opus encoding (the 10 ms
// block waits for its partner to make a 20 ms packet), packetization, the
// network hop, the Player's NetEq jitter buffer and Opus decoding, and the
// playout thread's 10 ms pull: the time is that of the on_audio call that
// carries the marker plus the marker's offset in that block, i.e. when the
// marker's first loud sample would be played if the block started playing at
// the call. Video runs alongside (a media epoch needs it) with the GStreamer
// codecs at a size whose stream fits the library's starting bandwidth
// estimate, so that paced video does not queue in front of the audio.
bool audio_latency(const Options& options) {
  const Setup setup{Codecs::gstreamer, 320, 180, 30, 3};
  const auto markers = static_cast<std::size_t>(options.markers);
  // Detections: playout times of the first loud sample after quiet, written by
  // the playout thread only, read after the feed stopped.
  std::vector<std::int64_t> detections(markers * 4 + 16, 0);
  std::atomic<std::size_t> detected{0};
  std::int64_t quiet_until = 0;  // playout thread
  Session session(setup, static_cast<std::size_t>(setup.fps) * 120);
  session.on_audio = [&](const std::int16_t* pcm, unsigned frames) {
    const std::int64_t entry = orv_webrtc_now_us();
    if (entry < quiet_until) return;
    for (unsigned i = 0; i < frames * 2; ++i) {
      if (std::abs(static_cast<int>(pcm[i])) >= 6000) {
        const auto at = detected.load();
        if (at < detections.size()) detections[at] = entry + static_cast<std::int64_t>(i / 2) * 1000000 / 48000;
        detected.store(at + 1);
        quiet_until = entry + 200000;  // the burst and its decay
        return;
      }
    }
  };
  if (!session.start()) {
    std::fprintf(stderr, "audio: the session did not become media-ready\n");
    return false;
  }
  constexpr int marker_every = 40;  // blocks: one marker every 400 ms
  PictureFeed pictures(setup.fps, session.timings, [&session](std::uint32_t number) { return session.submit(number); });
  {
    // Silence until pictures are shown and the jitter buffer has settled.
    AudioFeed settle(session.host, 0, 0);
    if (!eventually([&] { return session.timings.last_shown() > 0; }, 20s)) {
      std::fprintf(stderr, "audio: no picture shown in 20 s\n");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(options.warmup_ms));
  }
  AudioFeed audio(session.host, marker_every, markers);
  const auto limit = std::chrono::milliseconds(static_cast<int>(markers) * marker_every * 10 + 10000);
  if (!eventually([&] { return audio.markers_sent() == markers; }, limit)) {
    std::fprintf(stderr, "audio: only %zu of %zu markers were accepted\n", audio.markers_sent(), markers);
    return false;
  }
  std::this_thread::sleep_for(500ms);  // the last marker's way through
  audio.stop();
  pictures.stop();
  const auto found = std::min(detected.load(), detections.size());
  std::vector<double> latencies;
  std::size_t lost = 0;
  for (std::size_t i = 0; i < markers; ++i) {
    const auto t0 = audio.marker_time(i);
    const auto match = std::find_if(detections.begin(), detections.begin() + static_cast<std::ptrdiff_t>(found),
                                     [&](std::int64_t t) { return t >= t0 && t < t0 + marker_every * 10000; });
    if (match == detections.begin() + static_cast<std::ptrdiff_t>(found)) {
      ++lost;
    } else {
      latencies.push_back(static_cast<double>(*match - t0) / 1000.0);
    }
  }
  print_figure("audio, orv_webrtc_audio -> on_audio (Opus, NetEq, 10 ms pull; 320x180 30 fps video alongside), "
               "a 1 kHz burst every 400 ms",
               summarize(std::move(latencies), lost), "markers");
  if (found > markers) std::printf("  (%zu detections for %zu markers)\n", found, markers);
  return true;
}

bool memory(const Options& options) {
  const Setup setup{Codecs::instant, 1920, 1080, 60, 20};
  // The instant encoder prepares its units (GStreamer) in the session's
  // constructor, so the baseline is read after it and before the peers.
  Session session(setup, 0);
  // The sides keep every event but the periodic statistics, which would grow
  // the test's own memory by the second.
  session.host.drop_stats_events = session.player.drop_stats_events = true;
  if (options.memory_stall_ms > 0) {
    session.encoder_probe().stall_once(static_cast<std::uint32_t>(options.memory_stall_s) * setup.fps,
                                       std::chrono::milliseconds(options.memory_stall_ms));
  }
  const long baseline = resident_kib();
  const HeapReading heap_baseline = heap_reading();
  if (!session.start()) {
    std::fprintf(stderr, "memory: the session did not become media-ready\n");
    return false;
  }
  const long ready = resident_kib();
  AudioFeed audio(session.host, 0, 0);
  PictureFeed feed(setup.fps, session.timings, [&session](std::uint32_t number) { return session.submit(number); });
  // Each new most of pictures alive at once: when, and how many records the
  // engine held then (the pool keeps what a moment's backlog made it create).
  struct Peak {
    double at_s;
    std::int64_t alive;
    std::uint64_t held;
  };
  std::vector<Peak> peaks;  // the watcher's until it is joined
  std::atomic<bool> watching{true};
  const auto started = Clock::now();
  std::thread watcher([&] {
    std::int64_t most = 0;
    while (watching.load()) {
      if (const auto alive = Picture::alive(); alive > most) {
        most = alive;
        peaks.push_back({std::chrono::duration<double>(Clock::now() - started).count(), alive,
                         session.ledger.counts().outstanding});
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto readings = read_memory_at(started, options.memory_at, [&session](MemoryReading& reading) {
    reading.shown = session.timings.count();
    reading.pictures = Picture::alive();
    const auto counts = session.ledger.counts();
    reading.records = counts.made;
    reading.held = counts.outstanding;
  });
  watching.store(false);
  watcher.join();
  feed.stop();
  audio.stop();
  const auto& first = readings.front();
  const auto& last = readings.back();
  // The host's own pictures are part of the process's resident set (as the
  // plain pair's are of its own): alive, pooled included.
  const double picture_mib = static_cast<double>(setup.width) * setup.height * 3 / 2 / 1048576.0;
  // The test's picture ledger keeps a record of every picture made.
  const auto ledger_mib = [](std::uint64_t records) {
    return static_cast<double>(records * PictureLedger::record_size()) / 1048576.0;
  };
  std::printf("memory, %s plus audio, one Host+Player pair in this process:\n", describe(setup).c_str());
  if (options.memory_stall_ms > 0) {
    std::printf("  (the encoder's thread held %d ms once, %d s in)\n", options.memory_stall_ms, options.memory_stall_s);
  }
  std::printf("  RSS before the peers %.1f MiB (heap in use %.1f MiB); media-ready %.1f MiB\n", mib(baseline),
              mib(heap_baseline.in_use_kib), mib(ready));
  std::printf("  %6s %9s %9s %12s %11s %11s %11s %11s %11s %9s %6s %9s\n", "after", "RSS MiB", "pair MiB",
              "pair w/o pic", "growth MiB", "w/o ledger", "anon growth", "file growth", "heap in use", "heap grow",
              "pics", "held");
  for (const auto& reading : readings) {
    const double growth = mib(reading.rss_kib - first.rss_kib);
    std::printf("  %4d s %9.1f %9.1f %12.1f %+11.2f %+11.2f %+11.2f %+11.2f %11.1f %+9.2f %6lld %9llu\n",
                reading.at_s, mib(reading.rss_kib), mib(reading.rss_kib - baseline),
                mib(reading.rss_kib - baseline) - static_cast<double>(reading.pictures) * picture_mib, growth,
                growth - (ledger_mib(reading.records) - ledger_mib(first.records)),
                mib(reading.anon_kib - first.anon_kib), mib(reading.file_kib - first.file_kib),
                mib(reading.heap.in_use_kib), mib(reading.heap.in_use_kib - first.heap.in_use_kib), reading.pictures,
                static_cast<unsigned long long>(reading.held));
  }
  std::printf("  (growth: from %d s; w/o ledger: without the test's picture ledger, %zu bytes a record made;\n"
              "   anon, file: the resident set's anonymous and file pages; heap: glibc's allocator, in use;\n"
              "   pair w/o pic: without the host's pictures alive (pics), in use or pooled, %.1f MiB each;\n"
              "   held: records the engine retained and not yet released, at the reading)\n",
              first.at_s, PictureLedger::record_size(), picture_mib);
  std::printf("  pictures alive, each new most (s after the feed started: alive, records the engine held then):");
  for (const auto& peak : peaks) {
    std::printf(" %.1f s: %lld, %llu;", peak.at_s, static_cast<long long>(peak.alive),
                static_cast<unsigned long long>(peak.held));
  }
  std::printf("\n");
  std::printf("  pair after %d s: %.1f MiB over the baseline; growth from %d s to %d s: %+.1f MiB\n", last.at_s,
              mib(last.rss_kib - baseline), first.at_s, last.at_s, mib(last.rss_kib - first.rss_kib));
  std::printf("  pictures submitted %u, shown %llu (%llu of them after %d s)\n", feed.last_number(),
              static_cast<unsigned long long>(last.shown), static_cast<unsigned long long>(last.shown - first.shown),
              first.at_s);
  std::printf("  of it the host's pictures: %lld alive (in use or pooled), %.1f MiB; pair without them %.1f MiB\n",
              static_cast<long long>(last.pictures), static_cast<double>(last.pictures) * picture_mib,
              mib(last.rss_kib - baseline) - static_cast<double>(last.pictures) * picture_mib);
  const double ledger_growth = ledger_mib(last.records) - ledger_mib(first.records);
  std::printf("  of the growth the test's picture ledger: %llu records, %.2f MiB; growth without it %+.2f MiB\n",
              static_cast<unsigned long long>(last.records - first.records), ledger_growth,
              mib(last.rss_kib - first.rss_kib) - ledger_growth);
  std::printf("  growth without the ledger and without the change in pictures alive (%+lld): %+.2f MiB\n",
              static_cast<long long>(last.pictures - first.pictures),
              mib(last.rss_kib - first.rss_kib) - ledger_growth -
                  static_cast<double>(last.pictures - first.pictures) * picture_mib);
  std::fflush(stdout);
  return true;
}

// The memory figure of two plain WebRTC library peers (the baseline's pair)
// streaming the same stored 1920x1080 units at 60 fps with silent audio.
bool memory_plain(const Options& options) {
  const Setup setup{Codecs::instant, 1920, 1080, 60, 20};
  const InstantEncoder units("h264", setup.width, setup.height);
  PlainVideoSetup plain;
  plain.width = static_cast<int>(setup.width);
  plain.height = static_cast<int>(setup.height);
  plain.fps = static_cast<int>(setup.fps);
  plain.max_bitrate_bps = 20000000;
  plain.min_bitrate_bps = 4000000;
  plain.audio = true;
  // As the engine Player's instant decoder, the receiver's holds a standing picture.
  plain.decoder_pictures = true;
  plain.key_unit = units.key_unit();
  for (std::size_t i = 0; i < units.delta_units(); ++i) plain.delta_units.push_back(units.delta_unit(i));
  std::atomic<std::uint64_t> shown{0};
  PlainVideoProbes probes;
  probes.shown = [&shown](std::uint32_t) { ++shown; };
  Timings timings(static_cast<std::size_t>(setup.fps) * (options.memory_at.back() + 30));
  const long baseline = resident_kib();
  const HeapReading heap_baseline = heap_reading();
  PlainVideoPair pair(std::move(plain), std::move(probes));
  if (!pair.start()) {
    std::fprintf(stderr, "memory-plain: the plain peers did not connect\n");
    return false;
  }
  const long ready = resident_kib();
  // The sender's frames hold host pictures of the same kind as the engine
  // Host's (a pool of 16 kept, a reference held while the library holds the
  // frame), so both pairs pay for the pictures the library keeps.
  PicturePool pool(setup.width, setup.height, 16);
  PictureFeed feed(setup.fps, timings, [&pair, &pool](std::uint32_t number) -> std::optional<std::int64_t> {
    auto picture = pool.acquire();
    picture->set_number(number);
    const std::int64_t t0 = orv_webrtc_now_us();
    pair.submit(number, t0, std::move(picture));
    return t0;
  });
  const auto readings = read_memory_at(Clock::now(), options.memory_at, [&shown](MemoryReading& reading) {
    reading.shown = shown.load();
    reading.pictures = Picture::alive();
  });
  feed.stop();
  const auto& first = readings.front();
  const auto& last = readings.back();
  const double picture_mib = static_cast<double>(setup.width) * setup.height * 3 / 2 / 1048576.0;
  std::printf("memory, plain WebRTC library pair, %s plus silent audio, in this process:\n", describe(setup).c_str());
  std::printf("  RSS before the peers %.1f MiB (heap in use %.1f MiB); connected %.1f MiB\n", mib(baseline),
              mib(heap_baseline.in_use_kib), mib(ready));
  std::printf("  %6s %9s %9s %12s %11s %11s %11s %11s %9s %6s %9s\n", "after", "RSS MiB", "pair MiB", "pair w/o pic",
              "growth MiB", "anon growth", "file growth", "heap in use", "heap grow", "pics", "shown");
  for (const auto& reading : readings) {
    std::printf("  %4d s %9.1f %9.1f %12.1f %+11.2f %+11.2f %+11.2f %11.1f %+9.2f %6lld %9llu\n", reading.at_s,
                mib(reading.rss_kib), mib(reading.rss_kib - baseline),
                mib(reading.rss_kib - baseline) - static_cast<double>(reading.pictures) * picture_mib,
                mib(reading.rss_kib - first.rss_kib), mib(reading.anon_kib - first.anon_kib),
                mib(reading.file_kib - first.file_kib), mib(reading.heap.in_use_kib),
                mib(reading.heap.in_use_kib - first.heap.in_use_kib), reading.pictures,
                static_cast<unsigned long long>(reading.shown));
  }
  std::printf("  (growth: from %d s; anon, file: the resident set's anonymous and file pages; heap: glibc's\n"
              "   allocator, in use; pair w/o pic: without the host's pictures alive (pics), in use or pooled,\n"
              "   %.1f MiB each)\n",
              first.at_s, picture_mib);
  std::printf("  pair after %d s: %.1f MiB over the baseline; growth from %d s to %d s: %+.1f MiB\n", last.at_s,
              mib(last.rss_kib - baseline), first.at_s, last.at_s, mib(last.rss_kib - first.rss_kib));
  std::printf("  pictures submitted %u, shown %llu\n", feed.last_number(),
              static_cast<unsigned long long>(last.shown));
  std::printf("  of it the host's pictures: %lld alive (in use or pooled), %.1f MiB; pair without them %.1f MiB\n",
              static_cast<long long>(last.pictures), static_cast<double>(last.pictures) * picture_mib,
              mib(last.rss_kib - baseline) - static_cast<double>(last.pictures) * picture_mib);
  std::printf("  growth without the change in pictures alive (%+lld): %+.2f MiB\n",
              static_cast<long long>(last.pictures - first.pictures),
              mib(last.rss_kib - first.rss_kib) - static_cast<double>(last.pictures - first.pictures) * picture_mib);
  std::fflush(stdout);
  return shown.load() > 0;
}

// --- Many pairs in one process -----------------------------------------------------

// This process's CPU time (user and system), seconds.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Setup pairs_setup() { return {Codecs::instant, 1280, 720, 30, 20}; }

// The feeds of all pairs run; the window: waits (20 s at most) until every
// pair has shown a picture, lets the warm-up pass, then reads the CPU time
// over `seconds` and the resident set at its end. `timings` and `feeds` hold
// one entry per pair; the latency pools the window's pictures of all pairs.
struct PairsWindow {
  double cpu_percent = 0;  // of one core, the whole process
  long resident_kib = 0;
  // The pictures alive (pooled included), on both kinds of pair: each Host's
  // (or sender's) and each Player's (or receiver's) decoder's standing one.
  std::int64_t pictures = 0;
  VideoSamples samples;
};

std::optional<PairsWindow> pairs_window(const std::vector<Timings*>& timings,
                                        const std::vector<std::unique_ptr<PictureFeed>>& feeds,
                                        const Options& options) {
  if (!eventually(
          [&] { return std::all_of(timings.begin(), timings.end(), [](Timings* t) { return t->last_shown() > 0; }); },
          20s)) {
    std::fprintf(stderr, "pairs: a pair showed no picture in 20 s\n");
    return std::nullopt;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(options.warmup_ms));
  std::vector<std::uint32_t> first;
  for (const auto& feed : feeds) first.push_back(feed->last_number() + 1);
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(options.pairs_seconds));
  const double cpu_end = cpu_seconds();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  PairsWindow window;
  window.resident_kib = resident_kib();
  window.pictures = Picture::alive();
  window.cpu_percent = 100.0 * (cpu_end - cpu_start) / wall;
  std::vector<std::uint32_t> end;
  for (const auto& feed : feeds) end.push_back(feed->last_number() + 1);
  std::this_thread::sleep_for(1s);  // stragglers of the window
  for (const auto& feed : feeds) feed->stop();
  window.samples.rounds = 1;
  for (std::size_t i = 0; i < timings.size(); ++i) {
    VideoSamples pair;
    std::tie(pair.latency, pair.lost) = timings[i]->between(Timings::submitted, Timings::shown, first[i], end[i]);
    pair.refused = feeds[i]->refused();
    window.samples.add(pair);
  }
  return window;
}

void print_pairs(const char* who, const Options& options, const Setup& setup, long baseline_kib,
                 const PairsWindow& window) {
  const int count = options.pair_count;
  const auto summary = summarize(window.samples.latency, window.samples.lost);
  std::printf("pairs: %d %s, %s plus audio, %d s window\n", count, who, describe(setup).c_str(),
              options.pairs_seconds);
  std::printf("  per pair: CPU %.1f%% of a core, memory %.1f MiB (process CPU %.1f%%, RSS %.1f MiB over %.1f MiB)\n",
              window.cpu_percent / count, mib(window.resident_kib - baseline_kib) / count, window.cpu_percent,
              mib(window.resident_kib - baseline_kib), mib(baseline_kib));
  if (window.pictures != 0) {
    // As in the memory part: the pictures alive, pooled or held by the library,
    // the senders' and the receivers' decoders'.
    const double picture_mib = static_cast<double>(setup.width) * setup.height * 3 / 2 / 1048576.0;
    std::printf("  of it pictures: %lld alive (senders' in use or pooled, receivers' decoders'), %.1f MiB; "
                "per pair without them %.1f MiB\n",
                static_cast<long long>(window.pictures), window.pictures * picture_mib,
                (mib(window.resident_kib - baseline_kib) - window.pictures * picture_mib) / count);
  }
  print_figure("  glass-to-glass, all pairs", summary, "frames");
  if (window.samples.refused != 0) {
    std::printf("  (%llu pictures refused since the feeds started)\n",
                static_cast<unsigned long long>(window.samples.refused));
  }
  std::fflush(stdout);
}

// N engine pairs, each a Session with the same stored units, audio alongside.
bool engine_pairs(const Options& options) {
  const auto setup = pairs_setup();
  const InstantEncoder units("h264", setup.width, setup.height);
  const std::size_t slots = static_cast<std::size_t>(setup.fps) * (options.pairs_seconds + 120);
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < options.pair_count; ++i) sessions.push_back(std::make_unique<Session>(setup, slots, &units));
  const long baseline = resident_kib();
  for (auto& session : sessions) {
    if (!session->start()) {
      std::fprintf(stderr, "pairs: a session did not become media-ready\n");
      return false;
    }
  }
  std::vector<std::unique_ptr<AudioFeed>> audio;
  std::vector<std::unique_ptr<PictureFeed>> feeds;
  std::vector<Timings*> timings;
  for (auto& session : sessions) {
    Session* s = session.get();
    audio.push_back(std::make_unique<AudioFeed>(s->host, 0, 0));
    feeds.push_back(std::make_unique<PictureFeed>(setup.fps, s->timings, [s](std::uint32_t n) { return s->submit(n); }));
    timings.push_back(&s->timings);
  }
  const auto window = pairs_window(timings, feeds, options);
  for (auto& feed : audio) feed->stop();
  if (!window) return false;
  print_pairs("engine pairs", options, setup, baseline, *window);
  return true;
}

// N plain library pairs with the same stored units, silent audio alongside.
bool plain_pairs(const Options& options) {
  const auto setup = pairs_setup();
  const InstantEncoder units("h264", setup.width, setup.height);
  const std::size_t slots = static_cast<std::size_t>(setup.fps) * (options.pairs_seconds + 120);
  struct Plain {
    Plain(std::size_t slots, const Setup& setup) : timings(slots), pool(setup.width, setup.height, 16) {}
    Timings timings;
    // The sender's frames hold host pictures from a pool of the same kind as
    // each engine Host's, so both kinds of pair pay for what the library keeps.
    PicturePool pool;
    DecodeRecord decoded;
    std::atomic<std::uint64_t> unidentified{0};
    std::unique_ptr<PlainVideoPair> pair;
  };
  std::vector<std::unique_ptr<Plain>> plains;
  for (int i = 0; i < options.pair_count; ++i) plains.push_back(std::make_unique<Plain>(slots, setup));
  const long baseline = resident_kib();
  for (auto& entry : plains) {
    Plain* p = entry.get();
    PlainVideoSetup plain;
    plain.width = static_cast<int>(setup.width);
    plain.height = static_cast<int>(setup.height);
    plain.fps = static_cast<int>(setup.fps);
    plain.max_bitrate_bps = static_cast<int>(setup.bitrate_mbps) * 1000000;
    plain.audio = true;
    // The receiver's decoder holds a standing picture of the session's size,
    // as each engine Player's instant decoder does.
    plain.decoder_pictures = true;
    plain.key_unit = units.key_unit();
    for (std::size_t i = 0; i < units.delta_units(); ++i) plain.delta_units.push_back(units.delta_unit(i));
    PlainVideoProbes probes;
    probes.decoding = [p](std::uint32_t rtp_timestamp, const std::uint8_t* data, std::size_t size) {
      DecodeRecord::Entry entry{rtp_timestamp, std::nullopt, orv_webrtc_now_us(), true};
      entry.number = read_tag(data, size);
      p->decoded.put(entry);
    };
    probes.shown = [p](std::uint32_t rtp_timestamp) {
      const std::int64_t t1 = orv_webrtc_now_us();
      const auto entry = p->decoded.find(rtp_timestamp);
      note_shown(p->timings, p->unidentified, entry, entry ? entry->number : std::nullopt, t1);
    };
    p->pair = std::make_unique<PlainVideoPair>(std::move(plain), std::move(probes));
    if (!p->pair->start()) {
      std::fprintf(stderr, "pairs-plain: a plain pair did not connect\n");
      return false;
    }
  }
  std::vector<std::unique_ptr<PictureFeed>> feeds;
  std::vector<Timings*> timings;
  for (auto& entry : plains) {
    Plain* p = entry.get();
    feeds.push_back(std::make_unique<PictureFeed>(setup.fps, p->timings,
                                                  [p](std::uint32_t number) -> std::optional<std::int64_t> {
                                                    auto picture = p->pool.acquire();
                                                    picture->set_number(number);
                                                    const std::int64_t t0 = orv_webrtc_now_us();
                                                    p->pair->submit(number, t0, std::move(picture));
                                                    return t0;
                                                  }));
    timings.push_back(&entry->timings);
  }
  const auto window = pairs_window(timings, feeds, options);
  if (!window) return false;
  print_pairs("plain library pairs", options, setup, baseline, *window);
  return true;
}

}  // namespace
}  // namespace orv::test

int main(int argc, char** argv) {
  using namespace orv::test;
  const auto options = parse(argc, argv);
  if (!options) {
    usage();
    return 2;
  }
  enter_isolated_network();
  if (!isolated_network_ready()) {
    std::fprintf(stderr, "needs a private network namespace: %s\n", isolated_network_problem().c_str());
    return 2;
  }
  ensure_gstreamer();
  if (options->library_trials) {
    orv::internet::webrtc::measure_with_library_trials(*options->library_trials);
    std::printf("the engine's peers run with the library field trials \"%s\" instead of the engine's \"%s\"\n",
                options->library_trials->c_str(), orv::internet::webrtc::library_trial_text().c_str());
  } else {
    std::printf("the engine's peers run with the engine's library field trials \"%s\"\n",
                orv::internet::webrtc::library_trial_text().c_str());
  }
  std::fflush(stdout);
  bool ok = true;
  // Memory first, so that its baseline is not inflated by earlier sessions.
  if (options->memory) ok = memory(*options) && ok;
  if (options->memory_plain) ok = memory_plain(*options) && ok;
  if (options->pairs) ok = engine_pairs(*options) && ok;
  if (options->pairs_plain) ok = plain_pairs(*options) && ok;
  std::vector<Comparison> comparisons;
  const auto instant = [&](const Setup& setup, bool engine, bool baseline) {
    if (baseline) {
      if (auto comparison = compare(setup, *options)) {
        comparisons.push_back(std::move(*comparison));
      } else {
        ok = false;
      }
    } else if (engine) {
      ok = glass_to_glass(setup, *options) && ok;
    }
  };
  instant({Codecs::instant, 1280, 720, 60, 20}, options->instant720, options->baseline720);
  instant({Codecs::instant, 1920, 1080, 60, 20}, options->instant1080, options->baseline1080);
  if (options->gst) ok = glass_to_glass({Codecs::gstreamer, 1280, 720, 60, 8}, *options) && ok;
  if (options->audio) ok = audio_latency(*options) && ok;
  if (options->relay) ok = relay_comparison(*options) && ok;
  print_comparisons(comparisons, *options);
  return ok ? 0 : 1;
}
