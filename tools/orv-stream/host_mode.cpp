// Host: accepts the Player on the rendezvous, creates the Host peer of the
// local session, relays its descriptions and candidates, binds once "ready"
// gives both DTLS digests (and sends the same bind text to the Player), and
// once media is ready streams the synthetic desktop (or an X11 screen) and the
// tone (or a sound file), showing the Player's input as it arrives.
#include <cstdio>
#include <optional>

#include "desktop_feed.h"
#include "gst_codecs.h"
#include "host_input.h"
#include "media_feeds.h"
#include "local_session.h"
#include "negotiation_relay.h"
#include "modes.h"
#include "orv_webrtc.h"
#include "rendezvous.h"
#include "screen_feed.h"
#include "session_state.h"
#include "sound_file_feed.h"
#include "status_line.h"
#include "stream_peer.h"
#include "video_codec.h"

namespace orv::stream {

using nlohmann::json;
using namespace std::chrono_literals;

// Returns 1 when the setup fails or no media comes in time, and 0 once media was ready, however
// the session ends after that. The peer thread and the reader thread report into `state`, and this
// thread waits on it between the steps.
int run_host(const Options& options) {
  const std::chrono::milliseconds wait_limit = std::chrono::seconds(options.wait_seconds);
  SessionState state;
  InterruptWatch interrupts(state);
  // The screen and the sound file are opened first, so that a bad one fails
  // before any Player waits.
  std::string problem;
  std::unique_ptr<ScreenFeed> screen;
  if (!options.display.empty()) {
    // The constructor reports failure through `problem` rather than a null pointer, so the text
    // has to be checked before the object is used.
    screen = std::make_unique<ScreenFeed>(options.display, options.shape.width, options.shape.height,
                                          options.shape.fps, problem);
    if (!problem.empty()) {
      say("orv-stream host: FAILED: " + problem);
      return 1;
    }
  }
  std::unique_ptr<SoundFileFeed> sound;
  if (!options.sound.empty()) {
    sound = std::make_unique<SoundFileFeed>(options.sound, problem);
    if (!problem.empty()) {
      say("orv-stream host: FAILED: " + problem);
      return 1;
    }
  }
  say("orv-stream host: waiting for a Player on " + options.endpoint.address + ":" +
      std::to_string(options.endpoint.port) + " (TCP rendezvous)");
  auto rendezvous = Rendezvous::accept_one(options.endpoint, wait_limit, problem);
  if (!rendezvous) {
    say("orv-stream host: FAILED: " + problem);
    return 1;
  }
  say("orv-stream host: Player connected from " + rendezvous->peer_address() + "; session on " +
      rendezvous->own_address() + " <-> " + rendezvous->peer_address());
  const auto session = LocalSession::draw(options.shape);
  // The hello is the session's own JSON plus a "type", from which the Player rebuilds the same
  // session.
  auto hello = session.to_json();
  hello["type"] = "hello";
  if (!rendezvous->send(hello)) {
    say("orv-stream host: FAILED: the Player left before the hello");
    return 1;
  }

  // Declared in this order so that the peer goes first, then the codecs and
  // the pictures it may still hold; the rendezvous (whose reader only uses
  // `state` and the handle) last.
  orv::test::PictureLedger ledger;
  orv::test::GstEncoder encoder;
  StatusLine status(true);
  StreamPeer peer;
  HostInput input(peer);
  peer.on_input = [&input](const std::uint8_t* packet, unsigned len) { input.take(packet, len); };
  // Set by the first "ready" event, so that a repeated one neither binds again nor sends a second
  // bind text.
  std::atomic<bool> bound{false};
  // Set before create() so that the first events already find it. Descriptions and candidates go
  // straight to the Player; the other events are handled here by name.
  peer.on_event = [&](const json& event) {  // peer thread
    if (send_negotiation(*rendezvous, event)) return;
    const auto name = event.value("event", "");
    // The name is tested first, so other events leave `bound` untouched.
    if (name == "ready" && !bound.exchange(true)) {
      // The text is made once, from the Host's view of local and remote. The Player binds with the
      // text it receives, as its own view would have the two digests swapped.
      const auto text = session.bind_text(event.at("local_dtls_sha256"), event.at("remote_dtls_sha256"));
      peer.expect_binding(text);
      rendezvous->send({{"type", "bind"}, {"text", text}});
      orv_webrtc_bind(peer.handle(), text.data(), static_cast<unsigned>(text.size()));
      say("host: connected (route " + event.value("route", std::string("?")) + "), binding sent");
    } else if (name == "media_ready") {
      input.media_epoch(event.value("media_epoch", 1u));
      state.change([](auto& s) { s.media_ready = true; });
    } else if (name == "stats") {
      status.stats(event);
    } else if (name == "closed") {
      state.change([&](auto& s) {
        s.closed = true;
        s.closed_reason = event.dump();
      });
    }
  };
  // The Host only sends video, so it passes its encoder and an empty decoder backend.
  if (!peer.create(session.config("host", rendezvous->own_address(), rendezvous->peer_address()), encoder.backend(),
                   orv_webrtc_decoder_backend{})) {
    say("orv-stream host: FAILED: the engine refused the Host configuration");
    return 1;
  }
  void* const handle = peer.handle();
  // Reading starts only now because incoming descriptions and candidates need the peer's handle. A
  // null message is treated like "bye": the Player is gone.
  rendezvous->start_reading([&state, &rendezvous, handle](const json* message) {  // reader thread
    if (message == nullptr || message->value("type", "") == "bye") {
      state.change([](auto& s) { s.other_side_gone = true; });
      return;
    }
    const auto type = message->value("type", "");
    try {
      // The Player asks for the clock right after the hello and waits 5 s at most, so the setup
      // between the hello and this reader counts against that time.
      if (!apply_negotiation(handle, *message) && type == "clock") {
        rendezvous->send({{"type", "clock"}, {"now_us", orv_webrtc_now_us()}});
      }
    } catch (const json::exception&) {
      // A malformed message is ignored; the session's deadlines end a stuck one.
    }
  });

  // Any of the four flags ends the wait early. If media became ready and the session also closed,
  // the streaming branch still runs, and its first wait returns at once.
  const auto until_media = state.wait([](const auto& s) { return s.media_ready || s.closed || s.other_side_gone || s.interrupted; },
                                      wait_limit);
  int status_code = 0;
  if (!until_media.media_ready) {
    say("orv-stream host: FAILED: no media within " + std::to_string(options.wait_seconds) + " s" +
        (until_media.closed ? "; closed: " + until_media.closed_reason : "") +
        (until_media.other_side_gone ? "; the Player left" : ""));
    status_code = 1;
  } else {
    say("host: media ready: " + codec_label(options.shape.codec) + " " + std::to_string(options.shape.width) + "x" +
        std::to_string(options.shape.height) + " at " + std::to_string(options.shape.fps) +
        " fps, stereo Opus 48 kHz; streaming " +
        (screen ? "the X11 screen " + options.display : std::string("the synthetic desktop")) + " and " +
        (sound ? options.sound : std::string("the tone")));
    // Tells the Player when each numbered picture was captured, which it hands to its screen.
    const auto captured = [&rendezvous](std::uint32_t number, std::int64_t capture_us) {
      rendezvous->send({{"type", "captured"}, {"number", number}, {"us", capture_us}});
    };
    // Exactly one picture source runs: the screen opened earlier or this synthetic desktop. The
    // lambda below and the final counts rely on that.
    std::optional<DesktopFeed> desktop;
    if (screen) {
      screen->start(handle, ledger, captured);
    } else {
      desktop.emplace(handle, ledger, options.shape.width, options.shape.height, options.shape.fps, captured);
    }
    const auto accepted = [&] { return screen ? screen->accepted() : desktop->accepted(); };
    // Likewise one sound source: the file when one was given, otherwise the tone.
    std::optional<orv::test::ToneFeed> tone;
    if (sound) {
      sound->start(handle);
    } else {
      tone.emplace(handle, options.left_hz, options.right_hz);
    }
    const auto start = std::chrono::steady_clock::now();
    // Each pass waits up to 1 s for an end and otherwise prints one status line, so the lines come
    // about once a second.
    while (true) {
      const auto now = state.wait([](const auto& s) { return s.closed || s.other_side_gone || s.interrupted; }, 1s);
      if (now.closed || now.other_side_gone || now.interrupted) {
        // When several flags are set, an interrupt is named before a close, and a close before the
        // Player's leaving.
        say(std::string("host: ") + (now.interrupted ? "interrupted" : now.closed ? "session closed: " + now.closed_reason : "the Player left"));
        break;
      }
      const auto input_summary = input.summary();
      say(status.line(std::nullopt) + "  pictures " + std::to_string(accepted()) +
          (input_summary.empty() ? "" : "  " + input_summary));
      // Zero seconds means no limit. The limit is tested once per pass, so a run of 10 s ends on
      // the first pass that finds 10 s gone by.
      if (options.seconds > 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(options.seconds)) break;
    }
    // The feeds stop before the counts are read and before the peer is cancelled, since they work
    // on its handle.
    if (screen) screen->stop();
    if (desktop) desktop->stop();
    if (sound) sound->stop();
    if (tone) tone->stop();
    const auto counters = encoder.counters();
    say("host: pictures submitted " + std::to_string(accepted()) + " (refused " +
        std::to_string(screen ? screen->refused() : desktop->refused()) + "), encoded " + std::to_string(counters.delivered) + ", encoder errors " +
        std::to_string(counters.errors));
  }
  // Also reached when no media came, so the Player hears of the end in both cases. After the
  // cancel, up to 5 s are left for the "closed" event; if it came earlier, the wait ends at once.
  rendezvous->send({{"type", "bye"}});
  orv_webrtc_cancel(handle);
  state.wait([](const auto& s) { return s.closed; }, 5s);
  return status_code;
}

}  // namespace orv::stream
