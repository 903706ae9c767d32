// Host over the signaling service: reads its grant, creates the Host peer of
// an "internet" session, joins the session's room through liborv-signaling,
// answers the Player's offer and relays candidates there, binds once "ready"
// gives both DTLS digests (the Player computes the same bind text from its
// own grant), and once media is ready streams the synthetic desktop and the
// tone, showing the Player's input as it arrives. A "cancel" signal from the
// Player ends the session.
#include <atomic>

#include "desktop_feed.h"
#include "capture_report.h"
#include "gst_codecs.h"
#include "host_input.h"
#include "media_feeds.h"
#include "modes.h"
#include "negotiation_relay.h"
#include "orv_webrtc.h"
#include "session_grant.h"
#include "session_state.h"
#include "signaling_link.h"
#include "signaling_watch.h"
#include "status_line.h"
#include "stream_peer.h"

namespace orv::stream {

using nlohmann::json;
using namespace std::chrono_literals;

int run_host_signaling(const Options& options) {
  const std::chrono::milliseconds wait_limit = std::chrono::seconds(options.wait_seconds);
  std::string problem;
  const auto grant = SessionGrant::read(options.grant, "host", problem);
  if (!grant) {
    say("orv-stream host: FAILED: " + problem);
    return 1;
  }
  const auto& shape = grant->shape;
  SessionState state;
  InterruptWatch interrupts(state);
  SignalingWatch signaling(state);
  std::atomic<void*> peer_handle{nullptr};

  // The link outlives the peer: the peer's events go out through it until the
  // peer is destroyed; a signal arriving after that reaches an unknown handle,
  // which the engine refuses.
  SignalingLink link({
      [&] { signaling.joined(); },
      [&](const json& signal) {  // worker thread
        if (signal.value("type", "") == "cancel") {
          state.change([](auto& s) { s.other_side_gone = true; });
          return;
        }
        try {
          apply_signal(peer_handle.load(), signal);
        } catch (const json::exception&) {
          // The library checked the signal's form; nothing is left to refuse.
        }
      },
      [&] { say("host: the Player's signaling connection is gone"); },
      [&](const std::string& reason) {
        say("host: signaling connection ended: " + reason);
        signaling.closed(reason);
      },
  });

  orv::test::PictureLedger ledger;
  orv::test::GstEncoder encoder;
  StatusLine status(true);
  StreamPeer peer;
  HostInput input(peer);
  peer.on_input = [&input](const std::uint8_t* packet, unsigned len) { input.take(packet, len); };
  std::atomic<bool> bound{false};
  const auto epoch = grant->transport_epoch();
  peer.on_event = [&](const json& event) {  // peer thread
    if (send_negotiation(link, event, epoch)) return;
    const auto name = event.value("event", "");
    if (name == "ready" && !bound.exchange(true)) {
      const auto text = grant->bind_text(event.at("local_dtls_sha256"), event.at("remote_dtls_sha256"));
      peer.expect_binding(text);
      orv_webrtc_bind(peer.handle(), text.data(), static_cast<unsigned>(text.size()));
      say("host: connected (route " + event.value("route", std::string("?")) + "), bound");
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
  if (!peer.create(grant->peer_config(), encoder.backend(), orv_webrtc_decoder_backend{})) {
    say("orv-stream host: FAILED: the engine refused the Host configuration");
    return 1;
  }
  void* const handle = peer.handle();
  peer_handle = handle;
  if (!link.open(grant->signaling)) {
    say("orv-stream host: FAILED: the signaling library refused the grant (expired, or for another service than "
        "the one it was built for)");
    return 1;
  }
  say("orv-stream host: joining the session's room on " + grant->signaling["response"].value("socket_url", "?"));
  if (!signaling.wait_joined(wait_limit)) {
    say("orv-stream host: FAILED: " + signaling.failure("the room was not joined"));
    return 1;
  }
  say("host: joined; waiting for the Player");

  const auto until_media = state.wait(
      [&](const auto& s) { return s.media_ready || s.closed || s.other_side_gone || s.interrupted || signaling.ended(); },
      wait_limit);
  int status_code = 0;
  if (!until_media.media_ready) {
    say("orv-stream host: FAILED: no media within " + std::to_string(options.wait_seconds) + " s" +
        (until_media.closed ? "; closed: " + until_media.closed_reason : "") +
        (until_media.other_side_gone ? "; the Player left" : "") +
        (signaling.ended() ? "; " + signaling.failure("") : ""));
    status_code = 1;
  } else {
    say("host: media ready: H.264 High " + std::to_string(shape.width) + "x" + std::to_string(shape.height) + " at " +
        std::to_string(shape.fps) + " fps, stereo Opus 48 kHz; streaming the synthetic desktop and the tone");
    // Once a second, when a picture was captured on the wall clock, for a
    // Player on this machine that measures glass-to-glass (the browser Player).
    const auto fps = shape.fps;
    DesktopFeed desktop(handle, ledger, shape.width, shape.height, shape.fps,
                        [fps](std::uint32_t number, std::int64_t capture_us) {
                          if (number % fps == 0) say(capture_line(number, capture_us));
                        });
    orv::test::ToneFeed tone(handle, options.left_hz, options.right_hz);
    const auto start = std::chrono::steady_clock::now();
    while (true) {
      const auto now = state.wait([](const auto& s) { return s.closed || s.other_side_gone || s.interrupted; }, 1s);
      if (now.closed || now.other_side_gone || now.interrupted) {
        say(std::string("host: ") +
            (now.interrupted ? "interrupted" : now.closed ? "session closed: " + now.closed_reason : "the Player left"));
        break;
      }
      const auto input_summary = input.summary();
      say(status.line(std::nullopt) + "  pictures " + std::to_string(desktop.accepted()) +
          (input_summary.empty() ? "" : "  " + input_summary));
      if (options.seconds > 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(options.seconds)) break;
    }
    desktop.stop();
    tone.stop();
    const auto counters = encoder.counters();
    say("host: pictures submitted " + std::to_string(desktop.accepted()) + " (refused " +
        std::to_string(desktop.refused()) + "), encoded " + std::to_string(counters.delivered) + ", encoder errors " +
        std::to_string(counters.errors));
  }
  send_cancel(link, epoch);
  orv_webrtc_cancel(handle);
  state.wait([](const auto& s) { return s.closed; }, 5s);
  return status_code;
}

}  // namespace orv::stream
