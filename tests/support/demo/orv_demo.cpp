// orv-demo: the peer engine end to end in one process. The program plays the
// host application on both sides through the engine's C interface: it makes a
// Host and a Player, relays their descriptions and candidates as the signaling
// path would, binds both with a binding document built from their own DTLS
// digests, waits until both are media-ready, and streams numbered H.264
// pictures and a stereo tone from the Host with the host application's
// GStreamer codecs while it talks over a control stream and sends input from
// the Player to the Host; then it ends the session. The Player's side reads
// every shown picture's number from its decoded pixels and measures the played
// tone; one decoded picture is kept as a PNG file and the played sound as a
// WAV file. Everything runs in a private network namespace with a veth pair,
// because the WebRTC library ignores loopback interfaces.
//
// Exit status: 0 when every step happened, 1 on a failure or a step that did
// not happen within its time limit (no decoded picture, pictures out of order,
// the tone not heard at its frequencies), 77 when the namespace cannot be made
// (not root).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "binding_documents.h"
#include "gst_codecs.h"
#include "host_application.h"
#include "isolated_network.h"
#include "media_feeds.h"
#include "media_files.h"
#include "media_watch.h"
#include "orv_webrtc.h"
#include "played_tone.h"
#include "test_pictures.h"
#include "timeline.h"

namespace orv::demo {
namespace {

using orv::test::HostSide;
using orv::test::json;

constexpr auto step_limit = std::chrono::seconds(10);
constexpr const char* control_id = "c0000000000000000000000000000001";
constexpr const char* input_id = "10000000000000000000000000000001";
constexpr const char* ordered_id = "20000000000000000000000000000001";
constexpr const char* media_control_id = "30000000000000000000000000000001";
constexpr int messages_each_way = 3;
constexpr int input_packets = 3;
// An input packet for the Host: at least 32 bytes, byte 4 the direction marker.
constexpr std::size_t input_packet_size = 32;
constexpr char to_host_marker = 3;

// The stream: the harness configuration's media, H.264 High at 1920x1080, 60
// fps, 20 Mbit/s (profile-level-id 64002a: High, level 4.2), the record for
// which the engine's sending policy starts the bandwidth estimate at 10
// Mbit/s; and a stereo tone, for about three seconds.
constexpr std::uint32_t width = 1920;
constexpr std::uint32_t height = 1080;
constexpr std::uint32_t fps = 60;
constexpr std::uint32_t bitrate_mbps = 20;
constexpr auto stream_time = std::chrono::seconds(3);
constexpr double left_hz = 1000;
constexpr double right_hz = 500;
// The tone is judged over the last two seconds played before the feeds stop.
constexpr std::size_t measured_frames = 2 * 48000;
constexpr std::size_t least_measured_frames = 48000;
// Room for 30 s of pictures and sound: the stream stops long before.
constexpr std::uint32_t max_number = 30 * fps;
constexpr std::size_t max_audio_frames = 30 * 48000;
constexpr std::uint32_t still_number = fps;  // the still is about a second into the stream
constexpr const char* png_path = "/tmp/orv-demo-frame.png";
constexpr const char* wav_path = "/tmp/orv-demo-audio.wav";

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void require(bool condition, const std::string& what) {
  if (!condition) throw Failure(what);
}

bool named(const json& event, const std::string& name) { return event.value("event", "") == name; }

json demo_media() {
  auto media = orv::test::media_profile();  // H.264 "high", stereo Opus at 48 kHz
  media["width"] = width;
  media["height"] = height;
  media["fps"] = fps;
  media["bitrate_mbps"] = bitrate_mbps;
  return media;
}

json demo_config(const std::string& role) {
  auto config = orv::test::bindable_config(role);
  config["media"] = demo_media();
  config["video_formats"] = json::array(
      {{{"name", "H264"},
        {"parameters", {{"profile-level-id", "64002a"}, {"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}}}}});
  return config;
}

// The host application's codecs and the Player's measurements. Made before
// the two sides and destroyed after them: the peers call into all of it.
struct Media {
  orv::test::PictureLedger ledger;  // records of submitted and of decoded pictures
  orv::test::GstEncoder encoder;
  orv::test::GstDecoder decoder{ledger};
  MediaWatch watch{width, height, max_number, max_audio_frames, still_number};

  std::string describe_codecs() const {
    const auto e = encoder.counters();
    const auto d = decoder.counters();
    return "encoder: started " + std::to_string(e.started) + ", pictures " + std::to_string(e.calls) +
           ", units delivered " + std::to_string(e.delivered) + ", errors " + std::to_string(e.errors) + " " +
           encoder.last_error() + "; decoder: started " + std::to_string(d.started) + ", units " +
           std::to_string(d.calls) + ", pictures delivered " + std::to_string(d.delivered) + ", errors " +
           std::to_string(d.errors) + " " + decoder.last_error();
  }
};

// One side of the demo: the host application stand-in, printing every event
// and message to the timeline.
struct Side {
  std::string name;
  HostSide app;

  json wait(const std::function<bool(const json&)>& match, const std::string& what) {
    const auto event = app.wait_for(match, step_limit);
    require(event.has_value(), name + ": no " + what + " within " + std::to_string(step_limit.count()) + " s");
    return *event;
  }
  json wait_stream_open(const std::string& id) {
    return wait([&](const json& e) { return named(e, "stream_open") && e.value("id", "") == id; },
                "stream_open for " + id);
  }
  std::vector<std::string> messages_on(const std::string& id) {
    std::vector<std::string> found;
    for (const auto& message : app.stream_messages()) {
      if (message.id == id) found.push_back(message.bytes);
    }
    return found;
  }
};

// Prints `side`'s events and messages and forwards its descriptions and
// candidates to `other`.
void wire(Timeline& timeline, Side& side, Side& other) {
  orv::test::relay(side.app, other.app);
  auto forward = side.app.on_event;
  side.app.on_event = [&timeline, &side, forward](HostSide& app, const json& event) {
    timeline.event(side.name, event);
    forward(app, event);
  };
  side.app.on_stream_message = [&timeline, &side](const HostSide::StreamMessage& message) {
    timeline.message(side.name, message.id, message.bytes);
  };
}

bool wait_until(const std::function<bool()>& condition) {
  return orv::test::eventually(condition, std::chrono::duration_cast<std::chrono::milliseconds>(step_limit));
}

bool strictly_increasing(const std::vector<std::uint32_t>& numbers) {
  return std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<>()) == numbers.end();
}

// Root mean square level of one channel of interleaved stereo, in dBFS.
double level_dbfs(std::span<const std::int16_t> pcm, int channel) {
  double sum = 0;
  const std::size_t frames = pcm.size() / 2;
  for (std::size_t i = 0; i < frames; ++i) sum += double(pcm[2 * i + channel]) * pcm[2 * i + channel];
  const double rms = frames == 0 ? 0 : std::sqrt(sum / static_cast<double>(frames));
  return rms > 0 ? 20 * std::log10(rms / 32768.0) : -200;
}

std::string fixed(double value, int decimals = 0) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string milliseconds(std::int64_t us) { return fixed(static_cast<double>(us) / 1000.0, 1) + " ms"; }

// Reports what the Player showed and played, writes the still and the sound,
// and fails when no picture was shown, the numbers went backwards or the tone
// was not heard at its frequencies. `sound` is what was played while the feeds
// ran.
void report_media(Timeline& timeline, Media& media, const orv::test::PictureFeed& feed,
                  const orv::test::ToneFeed& tone, const std::vector<std::int16_t>& sound) {
  const auto pictures = media.watch.pictures();
  const bool in_order = strictly_increasing(pictures.numbers);
  const auto encoded = media.encoder.counters();
  timeline.note("host", "pictures submitted: " + std::to_string(feed.submitted()) + " accepted, " +
                            std::to_string(feed.refused()) + " refused; encoded: " +
                            std::to_string(encoded.delivered) + ", at last at " +
                            fixed(encoded.last_bitrate_bps / 1e6, 2) + " Mbit/s; tone blocks accepted: " +
                            std::to_string(tone.accepted()));
  std::string shown = "pictures shown: " + std::to_string(pictures.numbers.size());
  if (!pictures.numbers.empty()) {
    shown += " (#" + std::to_string(pictures.numbers.front()) + " .. #" + std::to_string(pictures.numbers.back()) + ")";
  }
  shown += ", in order: " + std::string(in_order ? "yes" : "NO") + ", unreadable: " +
           std::to_string(pictures.unreadable) + ", frames lost: " + std::to_string(pictures.lost) + " of " +
           std::to_string(pictures.accepted) + " accepted";
  timeline.note("player", shown);
  if (!pictures.glass_us.empty()) {
    const auto [low, high] = std::minmax_element(pictures.glass_us.begin(), pictures.glass_us.end());
    timeline.note("player", "glass-to-glass (capture -> on_video_frame): median " +
                                milliseconds(median(pictures.glass_us)) + ", min " + milliseconds(*low) + ", max " +
                                milliseconds(*high) + " over " + std::to_string(pictures.glass_us.size()) +
                                " pictures");
  }

  const std::size_t frames = sound.size() / 2;
  const std::size_t window = std::min(frames, measured_frames);
  const std::span<const std::int16_t> tail(sound.data() + 2 * (frames - window), 2 * window);
  const double left = orv::test::crossings_per_second(tail, 0) / 2;
  const double right = orv::test::crossings_per_second(tail, 1) / 2;
  timeline.note("player", "tone played: left " + fixed(left) + " Hz (sent " + fixed(left_hz) + " Hz) at " +
                              fixed(level_dbfs(tail, 0), 1) + " dBFS, right " + fixed(right) + " Hz (sent " +
                              fixed(right_hz) + " Hz) at " + fixed(level_dbfs(tail, 1), 1) + " dBFS, measured over " +
                              fixed(static_cast<double>(window) / 48000, 1) + " s of " +
                              fixed(static_cast<double>(frames) / 48000, 1) + " s played");

  std::string still_problem = "no picture numbered " + std::to_string(still_number) + " or later was shown";
  if (const auto* still = media.watch.still()) {
    still_problem = write_png(*still, png_path);
    if (still_problem.empty()) {
      timeline.note("player", "picture #" + std::to_string(still->number()) + " as decoded: " + png_path);
    }
  }
  const auto sound_problem = write_wav(sound, wav_path);
  if (sound_problem.empty()) {
    timeline.note("player", "played sound (" + fixed(static_cast<double>(frames) / 48000, 1) + " s): " + wav_path);
  }

  require(!pictures.numbers.empty(), "player: no decoded picture arrived; " + media.describe_codecs());
  require(in_order, "player: the pictures' numbers went backwards or repeated");
  require(window >= least_measured_frames, "player: less than a second of sound was played");
  const auto left_windows = orv::test::tone_windows(tail, 0, left_hz);
  const auto right_windows = orv::test::tone_windows(tail, 1, right_hz);
  require(left_windows.all_hold() && right_windows.all_hold(),
          "player: the tone was not heard all along at " + fixed(left_hz) + " Hz left and " + fixed(right_hz) +
              " Hz right (" + orv::test::describe(left_windows, 0, left_hz) + "; " +
              orv::test::describe(right_windows, 1, right_hz) + ")");
  require(still_problem.empty(), "the still picture was not written: " + still_problem);
  require(sound_problem.empty(), "the played sound was not written: " + sound_problem);
}

void run(Timeline& timeline, Media& media, Side& host, Side& player) {
  wire(timeline, host, player);
  wire(timeline, player, host);
  host.app.encoder_backend = media.encoder.backend();
  player.app.decoder_backend = media.decoder.backend();
  player.app.on_video_frame = [&media](const orv_webrtc_frame& frame) { media.watch.shown(frame); };
  player.app.on_audio = [&media](const std::int16_t* pcm, unsigned frames, std::int64_t) {
    media.watch.played(pcm, frames);
  };

  require(host.app.create(demo_config("host")) != nullptr, "the engine refused the Host configuration");
  timeline.note("host", "peer created");
  require(player.app.create(demo_config("player")) != nullptr, "the engine refused the Player configuration");
  timeline.note("player", "peer created");

  // The Player offers and opens the control stream; both sides report it open
  // once ICE, DTLS and SCTP are up.
  require(orv_webrtc_offer(player.app.handle(), 0) == 1, "the Player's offer was refused");
  require(orv_webrtc_open(player.app.handle(), "control", control_id) == 1, "opening the control stream was refused");
  player.wait_stream_open(control_id);
  host.wait_stream_open(control_id);
  timeline.note("demo", "connected: the control stream is open on both sides");

  // The binding the pairing service would issue, from the two DTLS digests.
  const auto offer = player.wait([](const json& e) { return named(e, "description"); }, "offer");
  const auto answer = host.wait([](const json& e) { return named(e, "description"); }, "answer");
  const json scopes = {"screen", "audio", "input"};
  auto binding = orv::test::binding_for(answer["dtls_sha256"], offer["dtls_sha256"], scopes);
  binding["media"] = demo_media();
  const auto text = orv::test::bind_text(binding);
  // A host application binds once its side is ready.
  host.wait([](const json& e) { return named(e, "ready"); }, "ready");
  player.wait([](const json& e) { return named(e, "ready"); }, "ready");
  require(orv::test::bind_peer(host.app, text) == 1, "the Host refused the binding");
  require(orv::test::bind_peer(player.app, text) == 1, "the Player refused the binding");
  timeline.note("demo", "binding given to both sides");
  const auto reoffer_answered = [](const json& e) { return named(e, "description") && e["negotiation_epoch"] == 2; };
  for (auto* side : {&host, &player}) {
    side->wait([](const json& e) { return named(e, "bound"); }, "bound event");
    side->wait(reoffer_answered, "renegotiation after binding");
  }
  timeline.note("demo", "both sides bound");

  // Media: both sides report "media_ready"; the Host then streams pictures and
  // sound (both from the start: a media epoch begins with the first video key
  // frame and the first audio frame).
  for (auto* side : {&host, &player}) {
    side->wait([](const json& e) { return named(e, "media_ready"); }, "media_ready");
  }
  timeline.note("demo", "media ready on both sides: H.264 High " + std::to_string(width) + "x" +
                            std::to_string(height) + " at " + std::to_string(fps) + " fps, stereo Opus 48 kHz");
  media.watch.start_recording();
  const auto stream_start = std::chrono::steady_clock::now();
  orv::test::ToneFeed tone(host.app, left_hz, right_hz);
  orv::test::PictureFeed feed(host.app, media.ledger, width, height, fps,
                              [&media](std::uint32_t number, std::int64_t capture_us, int result) {
                                media.watch.submitted(number, capture_us, result);
                              });
  timeline.note("host", "streaming numbered pictures and a stereo tone (left " + fixed(left_hz) + " Hz, right " +
                            fixed(right_hz) + " Hz)");
  require(wait_until([&] { return media.watch.shown_count() > 0; }),
          "player: no decoded picture within " + std::to_string(step_limit.count()) + " s; " + media.describe_codecs());
  {
    const auto first = media.watch.pictures();
    timeline.note("player", "first picture shown: #" + std::to_string(first.numbers.front()) +
                                (first.glass_us.empty() ? "" : ", " + milliseconds(first.glass_us.front()) +
                                                                   " after its capture"));
  }

  // Messages both ways over the control stream, in order.
  std::vector<std::string> to_host, to_player;
  for (int i = 1; i <= messages_each_way; ++i) {
    to_host.push_back(json{{"op", "hello"}, {"from", "player"}, {"n", i}}.dump());
    to_player.push_back(json{{"op", "hello"}, {"from", "host"}, {"n", i}}.dump());
  }
  for (int i = 0; i < messages_each_way; ++i) {
    require(orv_webrtc_write(player.app.handle(), control_id, to_host[i].data(), to_host[i].size()) == 1,
            "the Player's write was refused");
    require(orv_webrtc_write(host.app.handle(), control_id, to_player[i].data(), to_player[i].size()) == 1,
            "the Host's write was refused");
  }
  require(wait_until([&] { return host.messages_on(control_id).size() >= to_host.size(); }),
          "host: the Player's messages did not all arrive");
  require(wait_until([&] { return player.messages_on(control_id).size() >= to_player.size(); }),
          "player: the Host's messages did not all arrive");
  require(host.messages_on(control_id) == to_host, "host: the Player's messages arrived altered or out of order");
  require(player.messages_on(control_id) == to_player, "player: the Host's messages arrived altered or out of order");
  timeline.note("demo", std::to_string(messages_each_way) + " control messages arrived intact each way");

  // Input from the Player, when the binding grants it.
  if (std::find(scopes.begin(), scopes.end(), "input") != scopes.end()) {
    for (const auto& [kind, id] : {std::pair{"input", input_id}, std::pair{"input-ordered", ordered_id},
                                   std::pair{"media-control", media_control_id}}) {
      require(orv_webrtc_open(player.app.handle(), kind, id) == 1, std::string("opening ") + kind + " was refused");
      player.wait_stream_open(id);
    }
    host.wait_stream_open(media_control_id);
    std::vector<std::string> packets;
    for (int i = 0; i < input_packets; ++i) {
      std::string packet(input_packet_size, '\0');
      packet[4] = to_host_marker;
      packet[8] = static_cast<char>(i + 1);  // tells the packets apart
      require(orv_webrtc_input(player.app.handle(), packet.data(), packet.size()) == 1,
              "the Player's input packet was refused");
      packets.push_back(packet);
    }
    timeline.note("player", "sent " + std::to_string(input_packets) + " input packets");
    require(wait_until([&] { return host.app.input_packets().size() >= packets.size(); }),
            "host: the input packets did not all arrive");
    require(host.app.input_packets() == packets, "host: the input packets arrived altered or out of order");
    timeline.note("host", "received " + std::to_string(input_packets) + " input packets, " +
                              std::to_string(input_packet_size) + " bytes each, intact");
  }

  // The rest of the stream, then what the Player saw and heard. The sound is
  // taken while the tone still plays; the pictures still in flight arrive.
  std::this_thread::sleep_until(stream_start + stream_time);
  // Each side's latest statistics, as a host application would show them.
  for (auto* side : {&host, &player}) {
    const auto events = side->app.events();
    const auto latest = std::find_if(events.rbegin(), events.rend(), [](const json& e) { return named(e, "stats"); });
    if (latest != events.rend()) timeline.note(side->name, "latest statistics: " + latest->dump());
  }
  const auto sound = media.watch.sound();
  feed.stop();
  tone.stop();
  timeline.note("host", "stream stopped after " + std::to_string(stream_time.count()) + " s");
  const auto last = feed.last_number();
  (void)orv::test::eventually(
      [&] {
        const auto numbers = media.watch.pictures().numbers;
        return !numbers.empty() && numbers.back() >= last;
      },
      std::chrono::milliseconds(1000));
  report_media(timeline, media, feed, tone, sound);

  for (auto* side : {&host, &player}) {
    for (const auto& event : side->app.events()) {
      require(!named(event, "closed"), side->name + ": the session closed before the end");
    }
  }

  // The end: both sides cancel, report "closed", and are destroyed.
  orv_webrtc_cancel(player.app.handle());
  orv_webrtc_cancel(host.app.handle());
  for (auto* side : {&host, &player}) {
    side->wait([](const json& e) { return named(e, "closed"); }, "closed event");
  }
  host.app.destroy();
  player.app.destroy();
  timeline.note("demo", "both peers destroyed");
}

}  // namespace
}  // namespace orv::demo

int main() {
  // Before any thread starts: every thread of the process joins the namespace.
  orv::test::enter_isolated_network();
  if (!orv::test::isolated_network_ready()) {
    std::fprintf(stderr, "orv-demo: skipped: needs a private network namespace (run as root): %s\n",
                 orv::test::isolated_network_problem().c_str());
    return 77;
  }
  orv::demo::Timeline timeline;
  timeline.note("demo", std::string("private network: host ") + orv::test::host_address + ", player " +
                            orv::test::player_address);
  orv::demo::Media media;  // outlives both peers
  orv::demo::Side host{"host", {}};
  orv::demo::Side player{"player", {}};
  int status = 0;
  try {
    orv::demo::run(timeline, media, host, player);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orv-demo: FAILED: %s\n", e.what());
    status = 1;
  }
  // Both peers stop before either side goes away: each relays to the other.
  host.app.destroy();
  player.app.destroy();
  if (status == 0) timeline.note("demo", "ok");
  return status;
}
