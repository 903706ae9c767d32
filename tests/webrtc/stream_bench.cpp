// Stream throughput and input latency of a bound Host/Player pair in one
// process, and the same two measurements over raw WebRTC data channels
// between two peer connections with the same thread set-up (a network thread
// and one worker/signaling thread per peer) but without the stream layer.
//
// Throughput: one "control" stream, 64 KiB messages, Host -> Player.
// Latency: 3,000 input packets one at a time, Player's orv_webrtc_input ->
// Host's on_input (raw: an unordered, unretransmitted channel). The pairs
// live through the whole run and take turns: a throughput run each, the
// first one not counted (each pair's first burst after its set-up), then 21
// counted ones, then 60 rounds of 50 packets each, the sides in a shuffled
// order in each round. Each figure is printed with the ratio ours/raw.
//
// A third pair, raw data channels beside the audio and video transceivers a
// media-ready engine pair carries (nothing is sent on them), takes its turns
// too, so that each run shows what the media transport alone does to the
// raw figures.
//
// All pairs are bound by their network threads (DTLS, SCTP and the socket
// calls of each side run there at full load), so one run's rate moves with
// how the machine serves those two threads and with the datagrams the
// receiving socket drops when the receiver falls behind, after which SCTP
// shrinks its window or waits for a retransmission timer. Runs of 40 MiB (about a second)
// and medians of 21 keep the figures of repeated bench runs close; the
// spread of the runs, the ratio of each pair of adjacent runs and the dropped
// datagrams are printed beside them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "binding_documents.h"
#include "host_application.h"
#include "isolated_network.h"
#include "media/hardware_codec_factories.h"
#include "modules/audio_device/include/test_audio_device.h"
#include "orv_webrtc.h"
#include "raw_peer.h"
#include "rtc_base/time_utils.h"

namespace {

using namespace orv::test;
using Clock = std::chrono::steady_clock;

constexpr std::size_t message_size = 65536;
constexpr int messages_per_run = 640;  // 40 MiB
constexpr int throughput_warmup_runs = 1;
constexpr int throughput_runs = 21;
// Each packet's latency is a handful of wake-ups of threads on other CPUs,
// whose cost moves with where the scheduler puts them: many short rounds.
constexpr int latency_packets = 3000;
constexpr int latency_rounds = 60;  // of 50 packets, alternating between the sides
constexpr std::uint64_t channel_cap = 262144;

// Datagrams the kernel dropped because a receiving socket's buffer was full
// ("RcvbufErrors" of /proc/net/snmp), counted in the benchmark's own network
// namespace; nothing when the counter cannot be read.
std::optional<std::uint64_t> dropped_datagrams() {
  std::FILE* file = std::fopen("/proc/net/snmp", "r");
  if (file == nullptr) return std::nullopt;
  std::optional<std::uint64_t> dropped;
  char line[1024];
  bool names_seen = false;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, "Udp:", 4) != 0) continue;
    if (!names_seen) {  // "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors ..."
      names_seen = true;
      continue;
    }
    unsigned long long in = 0, no_ports = 0, errors = 0, out = 0, rcvbuf = 0;
    if (std::sscanf(line + 4, "%llu %llu %llu %llu %llu", &in, &no_ports, &errors, &out, &rcvbuf) == 5) {
      dropped = rcvbuf;
    }
    break;
  }
  std::fclose(file);
  return dropped;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

std::int64_t stamp_of(const void* data) {
  std::int64_t stamp = 0;
  std::memcpy(&stamp, static_cast<const char*>(data) + 8, sizeof stamp);
  return stamp;
}

std::string stamped_packet(std::uint8_t marker) {
  std::string packet(64, '\x01');
  packet[4] = static_cast<char>(marker);
  const std::int64_t now = rtc::TimeMicros();
  std::memcpy(packet.data() + 8, &now, sizeof now);
  return packet;
}

// One packet's latency, handed from the receiving side's thread to the
// measuring thread, which sleeps until it comes (10 s at most): both sides'
// measuring threads wait alike, and neither spins beside the threads it measures.
class Arrival {
 public:
  void reset() {
    std::lock_guard lock(mutex_);
    latency_.reset();
  }
  void arrived(std::int64_t latency) {
    {
      std::lock_guard lock(mutex_);
      latency_ = latency;
    }
    came_.notify_one();
  }
  std::optional<std::int64_t> wait() {
    std::unique_lock lock(mutex_);
    if (!came_.wait_for(lock, 10s, [&] { return latency_.has_value(); })) return std::nullopt;
    return latency_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable came_;
  std::optional<std::int64_t> latency_;  // guarded by mutex_
};

struct Figures {
  double mib_per_s = 0;
  double latency_median_us = 0;
  double latency_p99_us = 0;
};

// Each side is set up once; its throughput runs and latency rounds then
// alternate with the other side's, so that a slow stretch of the machine
// weighs on both alike.

// --- Our engine --------------------------------------------------------------

constexpr const char* control_id = "c0000000000000000000000000000001";
constexpr const char* input_id = "10000000000000000000000000000001";

class EngineSide {
 public:
  bool start() {
    host_.on_input_packet = [this](const void* data, unsigned) { arrival_.arrived(rtc::TimeMicros() - stamp_of(data)); };
    player_.count_only = true;
    relay(host_, player_);
    relay(player_, host_);
    if (host_.create(bindable_config("host")) == nullptr || player_.create(bindable_config("player")) == nullptr) {
      return failed("a peer was refused");
    }
    orv_webrtc_offer(player_.handle(), 0);
    orv_webrtc_open(player_.handle(), "control", control_id);
    const auto opened = [&](HostSide& side, const char* id) {
      return side.wait_for([&](const json& e) { return e.value("event", "") == "stream_open" && e["id"] == id; });
    };
    if (!opened(host_, control_id) || !opened(player_, control_id)) return failed("the control stream did not open");
    const auto offer = player_.wait_for_event("description");
    const auto answer = host_.wait_for_event("description");
    const auto text =
        bind_text(binding_for((*answer)["dtls_sha256"], (*offer)["dtls_sha256"], {"screen", "audio", "input"}));
    bind_peer(host_, text);
    bind_peer(player_, text);
    const auto answered = [](const json& e) {
      return e.value("event", "") == "description" && e["negotiation_epoch"] == 2;
    };
    if (!host_.wait_for(answered) || !player_.wait_for(answered)) return failed("the media negotiation did not finish");
    orv_webrtc_open(player_.handle(), "input", input_id);
    if (!opened(player_, input_id)) return failed("the input stream did not open");
    return true;
  }

  // One run: MiB/s, or nothing on failure.
  std::optional<double> throughput() {
    const std::string message(message_size, 'm');
    const auto before = player_.stream_message_count();
    const auto start = Clock::now();
    for (int sent = 0; sent < messages_per_run;) {
      const int answer = orv_webrtc_write(host_.handle(), control_id, message.data(), message.size());
      if (answer < 0) {
        failed("a write was refused");
        return std::nullopt;
      }
      if (answer == 1) {
        ++sent;
      } else {
        std::this_thread::sleep_for(50us);
      }
    }
    if (!eventually([&] { return player_.stream_message_count() == before + messages_per_run; }, 120s, 20us)) {
      failed("the messages did not all arrive");
      return std::nullopt;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return messages_per_run * (message_size / 1048576.0) / seconds;
  }

  // `packets` input packets one at a time, each latency appended.
  bool latency(int packets, std::vector<double>& latencies) {
    for (int i = 0; i < packets; ++i) {
      arrival_.reset();
      const auto packet = stamped_packet(3);
      if (orv_webrtc_input(player_.handle(), packet.data(), packet.size()) != 1) {
        return failed("an input packet was refused");
      }
      const auto latency = arrival_.wait();
      if (!latency) return failed("an input packet was lost");
      latencies.push_back(static_cast<double>(*latency));
    }
    return true;
  }

 private:
  static bool failed(const char* what) {
    std::fprintf(stderr, "engine: %s\n", what);
    return false;
  }

  HostSide host_, player_;
  Arrival arrival_;
};

// --- Raw data channels ------------------------------------------------------

class Receiver : public webrtc::DataChannelObserver {
 public:
  std::atomic<std::uint64_t> messages{0};
  Arrival arrival;
  bool stamped = false;
  void OnStateChange() override {}
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    if (stamped) arrival.arrived(rtc::TimeMicros() - stamp_of(buffer.data.cdata()));
    ++messages;
  }
};

// The transceivers of a media-ready engine pair: H.264 video and Opus audio,
// the Host sending, the Player receiving; the Player's audio device plays
// out every 10 ms as the engine's does.
std::vector<webrtc::SdpVideoFormat> h264_formats() {
  return {webrtc::SdpVideoFormat(
      "H264", {{"profile-level-id", "64002a"}, {"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}})};
}

RawPeerMedia raw_media(bool with_media, bool host) {
  RawPeerMedia media;
  // The engine's sockets carry the receive buffer its bundled video channel
  // sets (256 KiB); the raw pairs' get the same, or each burst would overflow
  // the smaller system default and the raw side lose more datagrams.
  media.socket_receive_buffer_kib = 256;
  if (!with_media) return media;
  using orv::internet::webrtc::HardwareDecoderFactory;
  using orv::internet::webrtc::HardwareEncoderFactory;
  if (host) {
    media.video_encoders = std::make_unique<HardwareEncoderFactory>(h264_formats());
    return media;
  }
  media.video_decoders = std::make_unique<HardwareDecoderFactory>(h264_formats());
  media.audio_device = [](webrtc::TaskQueueFactory* queues) {
    using Device = webrtc::TestAudioDeviceModule;
    return Device::Create(queues, Device::CreatePulsedNoiseCapturer(0, 48000, 2), Device::CreateDiscardRenderer(48000, 2));
  };
  return media;
}

class RawSide {
 public:
  explicit RawSide(bool with_media = false)
      : with_media_(with_media), host_(raw_media(with_media, true)), player_(raw_media(with_media, false)) {}
  ~RawSide() {
    if (bulk_) bulk_->UnregisterObserver();
    if (host_input_) host_input_->UnregisterObserver();
  }

  bool start() {
    host_.on_candidate = [&](const std::string& mid, int mline, const std::string& text) {
      add_candidate(player_, mid, mline, text);
    };
    player_.on_candidate = [&](const std::string& mid, int mline, const std::string& text) {
      add_candidate(host_, mid, mline, text);
    };
    if (!host_.start() || !player_.start()) return false;
    webrtc::DataChannelInit reliable;
    reliable.ordered = true;
    webrtc::DataChannelInit unreliable;
    unreliable.ordered = false;
    unreliable.maxRetransmits = 0;
    bulk_ = player_.connection().CreateDataChannelOrError("bulk", &reliable).MoveValue();
    input_ = player_.connection().CreateDataChannelOrError("input", &unreliable).MoveValue();
    if (with_media_ && !add_media()) return false;

    const auto offer = player_.describe(true);
    if (offer.empty() || !host_.apply_remote(webrtc::SdpType::kOffer, offer)) return false;
    if (with_media_) {
      for (const auto& transceiver : host_.connection().GetTransceivers()) {
        if (!transceiver->SetDirectionWithError(webrtc::RtpTransceiverDirection::kSendOnly).ok()) return false;
      }
    }
    const auto answer = host_.describe(false);
    if (answer.empty() || !player_.apply_remote(webrtc::SdpType::kAnswer, answer)) return false;
    if (with_media_ && !media_negotiated()) return false;

    const auto open = [](webrtc::DataChannelInterface& c) { return c.state() == webrtc::DataChannelInterface::kOpen; };
    if (!eventually([&] {
          const auto incoming = host_.incoming();
          return open(*bulk_) && open(*input_) && incoming.size() == 2 && open(*incoming[0]) && open(*incoming[1]);
        })) {
      return false;
    }
    for (auto& channel : host_.incoming()) (channel->label() == "bulk" ? host_bulk_ : host_input_) = channel;
    // Host -> Player on the bulk channel: the Player's end receives.
    input_receiver_.stamped = true;
    bulk_->RegisterObserver(&bulk_receiver_);
    host_input_->RegisterObserver(&input_receiver_);
    return true;
  }

  std::optional<double> throughput() {
    const rtc::CopyOnWriteBuffer payload(std::string(message_size, 'm'));
    const auto before = bulk_receiver_.messages.load();
    const auto start = Clock::now();
    for (int sent = 0; sent < messages_per_run;) {
      if (host_bulk_->buffered_amount() + message_size > channel_cap) {
        std::this_thread::sleep_for(50us);
        continue;
      }
      if (!host_bulk_->Send(webrtc::DataBuffer(payload, true))) return std::nullopt;
      ++sent;
    }
    if (!eventually([&] { return bulk_receiver_.messages.load() == before + messages_per_run; }, 120s, 20us)) {
      return std::nullopt;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return messages_per_run * (message_size / 1048576.0) / seconds;
  }

  bool latency(int packets, std::vector<double>& latencies) {
    for (int i = 0; i < packets; ++i) {
      input_receiver_.arrival.reset();
      const auto packet = stamped_packet(3);
      if (!input_->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(packet), true))) return false;
      const auto latency = input_receiver_.arrival.wait();
      if (!latency) return false;
      latencies.push_back(static_cast<double>(*latency));
    }
    return true;
  }

 private:
  // The Player receives video and audio, as the engine's Player does.
  bool add_media() {
    webrtc::RtpTransceiverInit receiving;
    receiving.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
    return player_.connection().AddTransceiver(cricket::MEDIA_TYPE_VIDEO, receiving).ok() &&
           player_.connection().AddTransceiver(cricket::MEDIA_TYPE_AUDIO, receiving).ok();
  }

  // Both transceivers of each side agreed on their direction (none rejected).
  bool media_negotiated() {
    const auto agreed = [](RawPeer& peer, webrtc::RtpTransceiverDirection direction) {
      const auto transceivers = peer.connection().GetTransceivers();
      return transceivers.size() == 2 && std::all_of(transceivers.begin(), transceivers.end(), [&](const auto& t) {
               return t->current_direction() == direction;
             });
    };
    return agreed(host_, webrtc::RtpTransceiverDirection::kSendOnly) &&
           agreed(player_, webrtc::RtpTransceiverDirection::kRecvOnly);
  }

  const bool with_media_;
  RawPeer host_, player_;
  rtc::scoped_refptr<webrtc::DataChannelInterface> bulk_, input_, host_bulk_, host_input_;
  Receiver bulk_receiver_, input_receiver_;
};

// The runs of the sides taking part, alternating: throughput runs first, then
// the latency rounds.
template <typename Side>
struct Measured {
  Side* side = nullptr;
  std::vector<double> rates, latencies;
  std::uint64_t dropped = 0;  // datagrams dropped during the counted throughput runs
};

template <typename... Sides>
bool measure(Measured<Sides>&... sides) {
  for (int run = 0; run < throughput_warmup_runs + throughput_runs; ++run) {
    const bool counted = run >= throughput_warmup_runs;
    const auto one = [counted](auto& measured) {
      if (measured.side == nullptr) return true;
      const auto dropped_before = dropped_datagrams();
      const auto rate = measured.side->throughput();
      const auto dropped_after = dropped_datagrams();
      if (rate && counted) {
        measured.rates.push_back(*rate);
        if (dropped_before && dropped_after) measured.dropped += *dropped_after - *dropped_before;
      }
      return rate.has_value();
    };
    if (!(one(sides) && ...)) return false;
  }
  // The latency rounds of the sides in a shuffled order each time (a fixed
  // seed), so that no side always comes right after the same one: with two
  // sides in a fixed turn the ratio sat some per cent above what it was with
  // three.
  const std::vector<std::function<bool()>> rounds{[&sides] {
    return sides.side == nullptr || sides.side->latency(latency_packets / latency_rounds, sides.latencies);
  }...};
  std::vector<std::size_t> order(rounds.size());
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 shuffled(20261220);
  for (int round = 0; round < latency_rounds; ++round) {
    std::shuffle(order.begin(), order.end(), shuffled);
    for (const auto side : order) {
      if (!rounds[side]()) return false;
    }
  }
  return true;
}

template <typename Side>
Figures figures_of(const Measured<Side>& measured) {
  Figures figures;
  if (measured.side == nullptr) return figures;
  figures.mib_per_s = median(measured.rates);
  figures.latency_median_us = median(measured.latencies);
  figures.latency_p99_us = percentile(measured.latencies, 0.99);
  return figures;
}

// The throughput line (read by bench/table.py), then how the runs spread:
// each side's slowest and fastest run, and the ratio of every engine run to
// the raw run right after it.
void print_throughput(const Measured<EngineSide>& ours, const Measured<RawSide>& raw) {
  const double engine = median(ours.rates), library = median(raw.rates);
  std::printf("throughput, 64 KiB messages Host -> Player, median of %d runs of %d: ours %.1f MiB/s, raw %.1f MiB/s, "
              "ours/raw %.2f\n",
              throughput_runs, messages_per_run, engine, library, engine / library);
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.rates.size() && i < raw.rates.size(); ++i) {
    ratios.push_back(ours.rates[i] / raw.rates[i]);
  }
  const auto [ours_min, ours_max] = std::minmax_element(ours.rates.begin(), ours.rates.end());
  const auto [raw_min, raw_max] = std::minmax_element(raw.rates.begin(), raw.rates.end());
  const auto [ratio_min, ratio_max] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("throughput runs: ours %.1f..%.1f MiB/s, raw %.1f..%.1f MiB/s; ours/raw of adjacent runs median %.2f "
              "(%.2f..%.2f); datagrams dropped by full receive buffers: ours %llu, raw %llu\n",
              *ours_min, *ours_max, *raw_min, *raw_max, median(ratios), *ratio_min, *ratio_max,
              static_cast<unsigned long long>(ours.dropped), static_cast<unsigned long long>(raw.dropped));
  for (const auto* rates : {&ours.rates, &raw.rates}) {
    std::printf("throughput runs, %s, MiB/s:", rates == &ours.rates ? "ours" : "raw");
    for (const double rate : *rates) std::printf(" %.1f", rate);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // `--parts=engine`, `--parts=raw` or `--parts=raw-media` runs one side only (for a profile).
  bool run_engine = true, run_raw = true, run_raw_media = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--parts=engine") {
      run_raw = run_raw_media = false;
    } else if (arg == "--parts=raw") {
      run_engine = run_raw_media = false;
    } else if (arg == "--parts=raw-media") {
      run_engine = run_raw = false;
    } else {
      std::fprintf(stderr, "usage: webrtc_stream_bench [--parts=engine|--parts=raw|--parts=raw-media]\n");
      return 2;
    }
  }
  enter_isolated_network();
  if (!isolated_network_ready()) {
    std::fprintf(stderr, "needs a private network namespace: %s\n", isolated_network_problem().c_str());
    return 2;
  }
  EngineSide engine_side;
  RawSide raw_side, raw_media_side(/*with_media=*/true);
  Measured<EngineSide> ours;
  Measured<RawSide> raw, raw_media;
  if (run_engine) {
    if (!engine_side.start()) {
      std::fprintf(stderr, "engine run failed\n");
      return 1;
    }
    ours.side = &engine_side;
  }
  if (run_raw) {
    if (!raw_side.start()) {
      std::fprintf(stderr, "raw run failed\n");
      return 1;
    }
    raw.side = &raw_side;
  }
  if (run_raw_media) {
    if (!raw_media_side.start()) {
      std::fprintf(stderr, "raw run with media transceivers failed\n");
      return 1;
    }
    raw_media.side = &raw_media_side;
  }
  if (!measure(ours, raw, raw_media)) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  const auto engine = figures_of(ours);
  const auto library = figures_of(raw);
  const auto library_media = figures_of(raw_media);
  if (!run_engine || !run_raw) {
    const auto& figures = run_engine ? engine : run_raw ? library : library_media;
    std::printf("%s: throughput %.1f MiB/s; input latency median %.0f us p99 %.0f us\n",
                run_engine ? "ours" : run_raw ? "raw" : "raw with media transceivers", figures.mib_per_s,
                figures.latency_median_us, figures.latency_p99_us);
    return 0;
  }
  print_throughput(ours, raw);
  std::printf("input latency, %d packets Player -> Host: ours median %.0f us p99 %.0f us; raw median %.0f us p99 %.0f "
              "us; ours/raw median %.2f p99 %.2f\n",
              latency_packets, engine.latency_median_us, engine.latency_p99_us, library.latency_median_us,
              library.latency_p99_us, engine.latency_median_us / library.latency_median_us,
              engine.latency_p99_us / library.latency_p99_us);
  std::printf("raw data channels beside the engine's audio and video transceivers: throughput %.1f MiB/s, "
              "ours/that %.2f; input latency median %.0f us p99 %.0f us, ours/that median %.2f p99 %.2f\n",
              library_media.mib_per_s, engine.mib_per_s / library_media.mib_per_s, library_media.latency_median_us,
              library_media.latency_p99_us, engine.latency_median_us / library_media.latency_median_us,
              engine.latency_p99_us / library_media.latency_p99_us);
  return 0;
}
