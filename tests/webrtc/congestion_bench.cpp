// How the sender's bandwidth estimate follows a path's capacity: a Host and a
// Player of the engine, then two plain WebRTC library peers configured as a
// browser would be (the receiver can encode the codec too) and two plain
// peers whose receiver only decodes (as the engine's Player), each pair in
// turn over the same link between two network namespaces. The Host-to-Player
// direction runs clean first and is then limited with `tbf`. Every second it
// prints the sender's targets, the RTP on the wire and the transport-wide
// feedback the sender got back: on the wire for every pair (packets and
// bytes), and for the plain pairs also decoded from the sender's RTP
// transport (how many video packets the feedback reported received).
//
//   webrtc_congestion_bench [--capacity-mbps N] [--clean-seconds S] [--limited-seconds S]
//                           [--max-mbps N] [--fps N] [--no-fill] [--engine-fill] [--library-log]
//                           [--only engine|browser|decoder]
// --limited-seconds 0 keeps the path clean for the whole run. The plain
// pairs' units are filled up to the library's target unless --no-fill (then
// they are the stored units as they are, a light source); --engine-fill fills
// the engine Host's x264enc units up to the rate its backend was last given
// (a source that always needs its whole target). --library-log writes the
// library's own log (info and above) to stderr.
// Needs root (network namespaces, tc, a packet socket).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "h264_filler.h"
#include "instant_codecs.h"
#include "rtc_base/logging.h"
#include "media_feeds.h"
#include "media_session.h"
#include "plain_video_pair.h"
#include "rtp_wire_tap.h"
#include "split_network.h"
#include "transport_feedback_log.h"

namespace orv::test {
namespace {

namespace library = orv::webrtc_library_test;

constexpr int width = 1280, height = 720;

struct Options {
  double capacity_mbps = 3;
  int clean_seconds = 8;
  int limited_seconds = 12;
  std::string only;
  bool fill = true;
  bool engine_fill = false;
  int max_mbps = 8;
  int fps = 30;
  bool library_log = false;
};

// The library's log lines to stderr, each with the monotonic time in ms (a
// sink of its own: the engine turns the library's debug output off).
class StderrLog : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
    std::fprintf(stderr, "%lld %s", static_cast<long long>(ms), message.c_str());
  }
};

// One second of a run, as the sender saw it.
struct Row {
  double target_bps = 0;     // the sender's video target (Host "stats" targetBitrate; plain: encoder target)
  double rates_bps = 0;      // the last rate the video encoder was given
  std::uint64_t rate_calls = 0;
  double available_bps = -1;  // plain peers: the estimate (availableOutgoingBitrate)
  double rtt_ms = -1;         // engine: the Host's "stats" rtt_ms
  std::uint64_t shown = 0;    // pictures shown in this second
  std::int64_t unreadable = -1;  // engine: pictures shown without a readable number, this second
  // Decoded from the plain sender's transport, this second.
  std::int64_t video_sent = -1, video_reported = -1, audio_sent = -1, audio_reported = -1, feedback_packets = -1;
};

struct Run {
  std::string name;
  std::vector<Row> rows;
  std::vector<WireSecond> wire;
  int audio_type = 111;
};

int opus_type(const std::string& sdp) {
  static const std::regex line(R"(a=rtpmap:(\d+) opus/48000/2)");
  std::smatch match;
  return std::regex_search(sdp, match, line) ? std::stoi(match[1]) : 111;
}

bool set_limit(SplitNetwork& network, double mbps) {
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.0fkbit", mbps * 1000);
  return network.run_in_host({"tc", "qdisc", "replace", "dev", "orvh", "root", "tbf", "rate", rate, "burst", "3kb",
                              "latency", "150ms"});
}

void clear_limit(SplitNetwork& network) { network.run_in_host({"tc", "qdisc", "del", "dev", "orvh", "root"}); }

// Calls `sample` once a second for the run's length, applying the limit after
// the clean seconds; the wire tap starts with the run.
std::vector<Row> sample_run(SplitNetwork& network, RtpWireTap& tap, const Options& options,
                            const std::function<Row()>& sample) {
  std::vector<Row> rows;
  tap.restart();
  const auto start = std::chrono::steady_clock::now();
  const int total = options.clean_seconds + options.limited_seconds;
  for (int second = 1; second <= total; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    rows.push_back(sample());
    if (second == options.clean_seconds && options.limited_seconds > 0 &&
        !set_limit(network, options.capacity_mbps)) {
      std::fprintf(stderr, "tc failed: %s\n", network.problem().c_str());
    }
  }
  clear_limit(network);
  return rows;
}

json media_record(const Options& options) {
  auto media = media_profile();
  media["width"] = width;
  media["height"] = height;
  media["fps"] = options.fps;
  media["bitrate_mbps"] = options.max_mbps;
  media["codec"] = "h264";
  media["codec_profile"] = "constrained-baseline";
  return media;
}

std::optional<Run> engine_run(SplitNetwork& network, RtpWireTap& tap, const Options& options) {
  Run run{options.engine_fill ? "engine Host and Player, units filled to the rate" : "engine Host and Player"};
  // With --engine-fill each unit is filled up (H.264 filler data after the
  // unit's own NAL units) to the rate the encoder was last given, per frame.
  auto filler = std::make_shared<std::atomic<GstEncoder*>>(nullptr);
  SessionHooks hooks;
  if (options.engine_fill) {
    const int fps = options.fps;
    hooks.encoded = [filler, fps](void* peer, const orv_webrtc_encoded& unit) {
      const GstEncoder* encoder = filler->load();
      const std::size_t budget = encoder ? encoder->counters().last_bitrate_bps / 8 / fps : 0;
      if (budget <= unit.size + filler_overhead) return orv_webrtc_encoded_frame(peer, &unit);
      std::vector<std::uint8_t> filled(budget);
      std::memcpy(filled.data(), unit.data, unit.size);
      write_filler(filled.data() + unit.size, budget - unit.size);
      orv_webrtc_encoded copy = unit;
      copy.data = filled.data();
      copy.size = static_cast<std::uint32_t>(budget);
      return orv_webrtc_encoded_frame(peer, &copy);
    };
  }
  MediaSession session(h264, 120000, &network, json{{"media", media_record(options)}}, hooks);
  filler->store(&session.encoder);
  if (!session.start()) {
    std::fprintf(stderr, "engine: no media session: %s\n", session.describe_codecs().c_str());
    return std::nullopt;
  }
  // The Host's last answer describes the media.
  for (const auto& event : session.host.events()) {
    if (event["event"] == "description") run.audio_type = opus_type(event["sdp"]);
  }
  PictureFeed pictures(session.host, session.ledger, width, height, options.fps);
  ToneFeed tone(session.host, 0, 0);
  std::size_t shown_before = 0;
  int unreadable_before = 0;
  run.rows = sample_run(network, tap, options, [&] {
    Row row;
    const auto counters = session.encoder.counters();
    row.rates_bps = counters.last_bitrate_bps;
    row.rate_calls = counters.rate_calls;
    const auto events = session.host.events();
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
      if ((*event)["event"] != "stats") continue;
      row.rtt_ms = event->value("rtt_ms", -1.0);
      const auto video = event->value("sender", json::object()).value("video", json::object());
      row.target_bps = video.value("targetBitrate", 0.0);
      break;
    }
    const auto shown = session.shown_numbers().size();
    row.shown = shown - shown_before;
    shown_before = shown;
    const int unreadable = session.unreadable.load();
    row.unreadable = unreadable - unreadable_before;
    unreadable_before = unreadable;
    return row;
  });
  run.wire = tap.seconds();
  pictures.stop();
  tone.stop();
  filler->store(nullptr);
  return run;
}

std::optional<Run> plain_run(SplitNetwork& network, RtpWireTap& tap, const Options& options, bool receiver_encodes) {
  Run run{receiver_encodes ? "plain peers, receiver as a browser (can encode H.264)"
                           : "plain peers, receiver only decodes (as the engine's Player)"};
  const InstantEncoder units("h264", width, height);
  auto feedback = std::make_shared<library::FeedbackLog>();
  std::atomic<std::uint64_t> shown{0};
  PlainVideoSetup setup;
  setup.width = width;
  setup.height = height;
  setup.fps = options.fps;
  setup.max_bitrate_bps = options.max_mbps * 1000000;
  setup.key_unit = units.key_unit();
  for (std::size_t i = 0; i < units.delta_units(); ++i) setup.delta_units.push_back(units.delta_unit(i));
  setup.receiver_encodes = receiver_encodes;
  setup.fill_to_target = options.fill;
  setup.sender_feedback = feedback;
  setup.in_sender = [&](const std::function<void()>& work) { network.in_host(work); };
  setup.in_receiver = [&](const std::function<void()>& work) { network.in_player(work); };
  PlainVideoProbes probes;
  std::atomic<std::uint64_t> decoding{0}, encoding{0};
  probes.shown = [&](std::uint32_t) { ++shown; };
  probes.decoding = [&](std::uint32_t, const std::uint8_t*, std::size_t) { ++decoding; };
  probes.encoding = [&](std::uint32_t) { ++encoding; };
  PlainVideoPair pair(std::move(setup), std::move(probes));
  if (!pair.start()) return std::nullopt;
  run.audio_type = opus_type(pair.sender_description());

  std::atomic<bool> feeding{true};
  std::thread feed([&] {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t number = 1; feeding; ++number) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * number / options.fps));
      pair.submit(number, orv_webrtc_now_us());
    }
  });
  std::uint64_t shown_before = 0;
  library::FeedbackSnapshot last;
  const auto totals = [&](const library::FeedbackSnapshot& log, bool audio, bool reported) {
    std::uint64_t total = 0;
    for (const auto& [ssrc, stream] : log.streams) {
      if ((stream.payload_type == run.audio_type) == audio) total += reported ? stream.reported_received : stream.sent;
    }
    return static_cast<std::int64_t>(total);
  };
  run.rows = sample_run(network, tap, options, [&] {
    Row row;
    row.target_bps = pair.encoder_target_bps();
    row.rates_bps = row.target_bps;
    row.available_bps = pair.available_outgoing_bps();
    const auto now = shown.load();
    row.shown = now - shown_before;
    shown_before = now;
    const auto log = feedback->snapshot();
    row.video_sent = totals(log, false, false) - totals(last, false, false);
    row.video_reported = totals(log, false, true) - totals(last, false, true);
    row.audio_sent = totals(log, true, false) - totals(last, true, false);
    row.audio_reported = totals(log, true, true) - totals(last, true, true);
    row.feedback_packets = static_cast<std::int64_t>(log.feedback_packets - last.feedback_packets);
    last = log;
    return row;
  });
  run.wire = tap.seconds();
  feeding = false;
  feed.join();
  std::printf("  (%llu pictures encoded, %llu units decoded, %llu shown)\n",
              static_cast<unsigned long long>(encoding.load()), static_cast<unsigned long long>(decoding.load()),
              static_cast<unsigned long long>(shown.load()));
  for (const auto& [ssrc, stream] : feedback->snapshot().streams) {
    std::printf("  (sender stream %u, payload type %d: %llu packets sent, %llu reported received)\n", ssrc,
                stream.payload_type, static_cast<unsigned long long>(stream.sent),
                static_cast<unsigned long long>(stream.reported_received));
  }
  return run;
}

double mbps(double bps) { return bps / 1e6; }

void print_run(const Run& run, const Options& options) {
  std::printf("\n== %s: %d s clean, then %.1f Mbit/s (tbf) from second %d\n", run.name.c_str(), options.clean_seconds,
              options.capacity_mbps, options.clean_seconds);
  std::printf("  s  target  rates  estimate  wire-video wire-audio  fb/s  fb-bytes/s | video sent/reported  audio sent/reported  fb/s | shown/s unreadable/s rtt\n");
  std::printf("     Mbit/s Mbit/s  Mbit/s    Mbit/s     kbit/s                       (decoded at the sender, plain peers)\n");
  const double capacity = options.capacity_mbps * 1e6;
  std::optional<int> settled;
  double sum_target = 0, sum_video = 0, sum_feedback = 0, lowest_target = 0;
  int tail = 0;
  for (std::size_t i = 0; i < run.rows.size(); ++i) {
    const auto& row = run.rows[i];
    WireSecond wire = i < run.wire.size() ? run.wire[i] : WireSecond{};
    double video = 0, audio = 0;
    for (const auto& [type, bytes] : wire.rtp_bytes_by_type) (type == run.audio_type ? audio : video) += bytes * 8.0;
    std::printf("%3zu %6.2f %6.2f %8s %9.2f %9.0f %6llu %8llu   |", i + 1, mbps(row.target_bps), mbps(row.rates_bps),
                row.available_bps < 0 ? "-" : std::to_string(mbps(row.available_bps)).substr(0, 5).c_str(),
                mbps(video), audio / 1e3, static_cast<unsigned long long>(wire.feedback_packets),
                static_cast<unsigned long long>(wire.feedback_bytes));
    if (row.video_sent >= 0) {
      std::printf(" %6lld/%-6lld %10lld/%-6lld %5lld |", static_cast<long long>(row.video_sent),
                  static_cast<long long>(row.video_reported), static_cast<long long>(row.audio_sent),
                  static_cast<long long>(row.audio_reported), static_cast<long long>(row.feedback_packets));
    } else {
      std::printf(" %36s |", "");
    }
    std::printf(" %5llu %5s %6.0f\n", static_cast<unsigned long long>(row.shown),
                row.unreadable < 0 ? "-" : std::to_string(row.unreadable).c_str(), row.rtt_ms);
    const int second = static_cast<int>(i) + 1;
    if (second > options.clean_seconds) {
      const bool below = row.target_bps <= capacity && row.rates_bps <= capacity;
      if (below && !settled) settled = second - options.clean_seconds;
      if (!below) settled.reset();
    }
    if (second > static_cast<int>(run.rows.size()) - 5) {
      lowest_target = tail == 0 ? row.target_bps : std::min(lowest_target, row.target_bps);
      sum_target += row.target_bps;
      sum_video += video;
      sum_feedback += static_cast<double>(wire.feedback_packets);
      ++tail;
    }
  }
  std::printf("  last 5 s: target %.2f Mbit/s (lowest %.2f), video on the wire %.2f Mbit/s, %.1f feedback packets/s; ",
              mbps(sum_target / std::max(tail, 1)), mbps(lowest_target), mbps(sum_video / std::max(tail, 1)),
              sum_feedback / std::max(tail, 1));
  if (settled) {
    std::printf("target and rates at or below the capacity from %d s after the limit on\n", *settled);
  } else {
    std::printf("target or rates above the capacity at the end\n");
  }
  std::fflush(stdout);
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-fill") {
      options.fill = false;
      continue;
    }
    if (arg == "--library-log") {
      options.library_log = true;
      continue;
    }
    if (arg == "--engine-fill") {
      options.engine_fill = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (arg == "--capacity-mbps") {
      options.capacity_mbps = std::atof(value.c_str());
    } else if (arg == "--clean-seconds") {
      options.clean_seconds = std::atoi(value.c_str());
    } else if (arg == "--limited-seconds") {
      options.limited_seconds = std::atoi(value.c_str());
    } else if (arg == "--max-mbps") {
      options.max_mbps = std::atoi(value.c_str());
    } else if (arg == "--fps") {
      options.fps = std::atoi(value.c_str());
    } else if (arg == "--only" && (value == "engine" || value == "browser" || value == "decoder")) {
      options.only = value;
    } else {
      return std::nullopt;
    }
  }
  if (options.capacity_mbps <= 0 || options.clean_seconds < 1 || options.limited_seconds < 0 ||
      options.max_mbps < 1 || options.fps < 1) {
    return std::nullopt;
  }
  return options;
}

}  // namespace
}  // namespace orv::test

int main(int argc, char** argv) {
  using namespace orv::test;
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: webrtc_congestion_bench [--capacity-mbps N] [--clean-seconds S] [--limited-seconds S] "
                 "[--max-mbps N] [--fps N] [--no-fill] [--engine-fill] [--only engine|browser|decoder]\n");
    return 2;
  }
  ensure_gstreamer();
  StderrLog library_log;
  if (options->library_log) rtc::LogMessage::AddLogToStream(&library_log, rtc::LS_INFO);
  SplitNetwork network;
  if (!network.ready()) {
    std::fprintf(stderr, "no split network: %s\n", network.problem().c_str());
    return 1;
  }
  std::unique_ptr<RtpWireTap> tap;
  network.in_host([&] { tap = std::make_unique<RtpWireTap>("orvh"); });
  if (!tap->ready()) {
    std::fprintf(stderr, "no wire tap: %s\n", tap->problem().c_str());
    return 1;
  }
  std::printf("H.264 %dx%d at %d fps, up to %d Mbit/s; Host-to-Player capacity %.1f Mbit/s after %d s\n", width,
              height, options->fps, options->max_mbps, options->capacity_mbps, options->clean_seconds);
  bool ok = true;
  const auto wanted = [&](const char* name) { return options->only.empty() || options->only == name; };
  if (wanted("engine")) {
    const auto run = engine_run(network, *tap, *options);
    ok = ok && run.has_value();
    if (run) print_run(*run, *options);
  }
  if (wanted("browser")) {
    const auto run = plain_run(network, *tap, *options, true);
    ok = ok && run.has_value();
    if (run) print_run(*run, *options);
  }
  if (wanted("decoder")) {
    const auto run = plain_run(network, *tap, *options, false);
    ok = ok && run.has_value();
    if (run) print_run(*run, *options);
  }
  if (options->library_log) rtc::LogMessage::RemoveLogToStream(&library_log);
  return ok ? 0 : 1;
}
