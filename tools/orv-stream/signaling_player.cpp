// Player over the signaling service: reads its grant, creates the Player peer
// of an "internet" session, joins the session's room through
// liborv-signaling, offers once joined and relays candidates there, binds once
// "ready" gives both DTLS digests (the Host computes the same bind text from
// its own grant), decodes and shows the pictures (PNG snapshots) and plays the
// sound (WAV file). The two sides share no clock here: no glass-to-glass.
#include <atomic>
#include <filesystem>

#include "gst_codecs.h"
#include "media_files.h"
#include "modes.h"
#include "negotiation_relay.h"
#include "orv_webrtc.h"
#include "player_screen.h"
#include "session_grant.h"
#include "session_state.h"
#include "signaling_link.h"
#include "signaling_watch.h"
#include "status_line.h"
#include "stream_peer.h"
#include "wav_recorder.h"

namespace orv::stream {

using nlohmann::json;
using namespace std::chrono_literals;

int run_player_signaling(const Options& options) {
  const std::chrono::milliseconds wait_limit = std::chrono::seconds(options.wait_seconds);
  std::string problem;
  const auto grant = SessionGrant::read(options.grant, "player", problem);
  if (!grant) {
    say("orv-stream player: FAILED: " + problem);
    return 1;
  }
  const auto& shape = grant->shape;
  std::string wav_problem;
  WavRecorder wav(options.wav, wav_problem);
  if (!wav_problem.empty()) {
    say("orv-stream player: FAILED: " + wav_problem);
    return 1;
  }
  SessionState state;
  InterruptWatch interrupts(state);
  SignalingWatch signaling(state);
  std::atomic<void*> peer_handle{nullptr};

  // The link outlives the peer (see signaling_host.cpp).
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
      [&] { say("player: the Host's signaling connection is gone"); },
      [&](const std::string& reason) {
        say("player: signaling connection ended: " + reason);
        signaling.closed(reason);
      },
  });

  PlayerScreen screen(shape.width, shape.height);
  screen.set_same_clock(false);
  orv::test::PictureLedger ledger;
  orv::test::GstDecoder decoder(ledger);
  StatusLine status(false);
  StreamPeer peer;
  std::atomic<bool> bound{false};
  const auto epoch = grant->transport_epoch();
  peer.on_video_frame = [&screen](const orv_webrtc_frame& frame) { screen.shown(frame); };
  peer.on_audio = [&wav](const std::int16_t* pcm, unsigned frames) { wav.played(pcm, frames); };
  peer.on_event = [&](const json& event) {  // peer thread
    if (send_negotiation(link, event, epoch)) return;
    const auto name = event.value("event", "");
    if (name == "ready" && !bound.exchange(true)) {
      const auto text = grant->bind_text(event.at("remote_dtls_sha256"), event.at("local_dtls_sha256"));
      peer.expect_binding(text);
      orv_webrtc_bind(peer.handle(), text.data(), static_cast<unsigned>(text.size()));
      say("player: connected (route " + event.value("route", std::string("?")) + "), bound");
    } else if (name == "media_ready") {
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
  if (!peer.create(grant->peer_config(), orv_webrtc_video_backend{}, decoder.backend())) {
    say("orv-stream player: FAILED: the engine refused the Player configuration");
    return 1;
  }
  void* const handle = peer.handle();
  peer_handle = handle;
  if (!link.open(grant->signaling)) {
    say("orv-stream player: FAILED: the signaling library refused the grant (expired, or for another service than "
        "the one it was built for)");
    return 1;
  }
  say("orv-stream player: joining the session's room on " + grant->signaling["response"].value("socket_url", "?") +
      "; " + std::to_string(shape.width) + "x" + std::to_string(shape.height) + " at " + std::to_string(shape.fps) +
      " fps");
  if (!signaling.wait_joined(wait_limit)) {
    say("orv-stream player: FAILED: " + signaling.failure("the room was not joined"));
    return 1;
  }
  // Signals may be sent only once the room is joined.
  if (orv_webrtc_offer(handle, 0) != 1) {
    say("orv-stream player: FAILED: the offer was refused");
    return 1;
  }
  say("player: joined; offer sent");

  const auto until_media = state.wait(
      [&](const auto& s) { return s.media_ready || s.closed || s.other_side_gone || s.interrupted || signaling.ended(); },
      wait_limit);
  int status_code = 0;
  std::uint32_t snapshots = 0;
  const auto snapshot = [&] {
    const auto picture = screen.latest();
    if (!picture) return;
    const auto path = (std::filesystem::path(options.snapshots) /
                       ("snapshot-" + std::to_string(picture->number()) + ".png")).string();
    const auto failure = orv::demo::write_png(*picture, path);
    if (failure.empty()) {
      ++snapshots;
      say("player: snapshot of picture #" + std::to_string(picture->number()) + ": " + path);
    } else {
      say("player: snapshot not written: " + failure);
    }
  };
  if (!until_media.media_ready) {
    say("orv-stream player: FAILED: no media within " + std::to_string(options.wait_seconds) + " s" +
        (until_media.closed ? "; closed: " + until_media.closed_reason : "") +
        (until_media.other_side_gone ? "; the Host left" : "") +
        (signaling.ended() ? "; " + signaling.failure("") : ""));
    status_code = 1;
  } else {
    say("player: media ready");
    const auto start = std::chrono::steady_clock::now();
    auto next_snapshot = start + std::chrono::seconds(options.every);
    while (true) {
      const auto now = state.wait([](const auto& s) { return s.closed || s.other_side_gone || s.interrupted; }, 1s);
      wav.flush();
      if (now.closed || now.other_side_gone || now.interrupted) {
        say(std::string("player: ") +
            (now.interrupted ? "interrupted" : now.closed ? "session closed: " + now.closed_reason : "the Host left"));
        break;
      }
      say(status.line(screen.take_second()));
      if (std::chrono::steady_clock::now() >= next_snapshot) {
        snapshot();
        next_snapshot += std::chrono::seconds(options.every);
      }
      if (options.seconds > 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(options.seconds)) break;
    }
    snapshot();  // the last picture shown
    const auto counters = decoder.counters();
    const auto last = screen.take_second();
    say("player: pictures shown " + std::to_string(screen.total_shown()) + ", unreadable " +
        std::to_string(last.unreadable) + ", frames lost " + std::to_string(last.lost) + "; decoded " +
        std::to_string(counters.delivered) + ", decoder errors " + std::to_string(counters.errors) + "; sound: " +
        options.wav);
    if (snapshots == 0) {
      say("orv-stream player: FAILED: no decoded picture arrived");
      status_code = 1;
    }
  }
  send_cancel(link, epoch);
  orv_webrtc_cancel(handle);
  state.wait([](const auto& s) { return s.closed; }, 5s);
  return status_code;
}

}  // namespace orv::stream
