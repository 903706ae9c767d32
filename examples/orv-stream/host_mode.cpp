// Host: opens the pairing door, prints a one-time pairing code with its
// address, takes the first connection that gives it, and only then tells that
// Player the session (its "hello"). It creates the Host peer of the local
// session, relays its descriptions and candidates, binds once "ready" gives
// both DTLS digests (and sends the same bind text to the Player), and then
// streams (host_stream.h), sending each picture's capture time for the
// Player's glass-to-glass measure. With --serve it then draws a new code and
// takes the next Player.
#include <atomic>
#include <optional>

#include "encoder_choice.h"
#include "host_stream.h"
#include "local_session.h"
#include "modes.h"
#include "negotiation_relay.h"
#include "orv_webrtc.h"
#include "pairing_code.h"
#include "pairing_door.h"
#include "rendezvous.h"
#include "session_state.h"

namespace orv::stream {

using nlohmann::json;

namespace {

// One session with the paired Player on `rendezvous`; the exit status.
int serve_one(const Options& options, const StreamShape& shape, const EncoderChoice& encoder,
              std::unique_ptr<HostSources> sources, Rendezvous& rendezvous, SessionState& state) {
  say("orv-stream host: Player connected from " + rendezvous.peer_address() + "; session on " +
      rendezvous.own_address() + " <-> " + rendezvous.peer_address());
  // The synthetic desktop is always stamped, a grabbed screen only when asked.
  const auto session = LocalSession::draw(shape, !options.view_only, options.display.empty() || options.stamp);
  auto hello = session.to_json();
  hello["type"] = "hello";
  if (!rendezvous.send(hello)) {
    say("orv-stream host: FAILED: the Player left before the hello");
    return 1;
  }

  // After the rendezvous, so that the peer goes first; the rendezvous (whose
  // reader only uses `state` and the handle) last.
  HostStream stream(options, shape, encoder, std::move(sources), state);
  auto& peer = stream.peer();
  std::atomic<bool> bound{false};
  peer.on_event = [&](const json& event) {  // peer thread
    if (send_negotiation(rendezvous, event)) return;
    if (event.value("event", "") == "ready") {
      if (bound.exchange(true)) return;
      const auto text = session.bind_text(event.at("local_dtls_sha256"), event.at("remote_dtls_sha256"));
      peer.expect_binding(text);
      rendezvous.send({{"type", "bind"}, {"text", text}});
      orv_webrtc_bind(peer.handle(), text.data(), static_cast<unsigned>(text.size()));
      say("host: connected (route " + event.value("route", std::string("?")) + "), binding sent");
      return;
    }
    stream.event(event);
  };
  if (!stream.create(session.config("host", rendezvous.own_address(), rendezvous.peer_address()))) {
    say("orv-stream host: FAILED: the engine refused the Host configuration");
    return 1;
  }
  void* const handle = peer.handle();
  rendezvous.start_reading([&state, &rendezvous, handle](const json* message) {  // reader thread
    const auto type = message != nullptr ? message_type(*message) : std::string();
    if (message == nullptr || type == "bye") {
      state.change([](auto& s) { s.other_side_gone = true; });
      return;
    }
    try {
      if (!apply_negotiation(handle, *message) && type == "clock") {
        rendezvous.send({{"type", "clock"}, {"now_us", orv_webrtc_now_us()}});
      }
    } catch (const json::exception&) {
      // A malformed message is ignored; the session's deadlines end a stuck one.
    }
  });
  return stream.run({[&rendezvous] { return !rendezvous.send_problem().empty(); },
                     [&rendezvous] { return rendezvous.send_problem(); },
                     [&rendezvous] { rendezvous.send({{"type", "bye"}}); }},
                    [&rendezvous](std::uint32_t number, std::int64_t capture_us) {
                      rendezvous.send({{"type", "captured"}, {"number", number}, {"us", capture_us}});
                    });
}

// Draws a code, waits for the Player that gives it and serves its session;
// the exit status when the Host ends here, nothing when it takes the next
// Player (--serve). The Player's rendezvous is closed (and its reader joined)
// before this returns.
std::optional<int> pair_and_serve(const Options& options, const EncoderChoice& encoder, PairingDoor& door,
                                  std::unique_ptr<HostSources>& sources, SessionState& state, std::optional<std::chrono::milliseconds> wait_limit,
                                  const StopSignal& stop) {
  const auto where = options.endpoint.address + ":" + std::to_string(options.endpoint.port);
  const auto code = draw_pairing_code();
  say("orv-stream host: waiting for a Player on " + where + " (TCP rendezvous); pairing code " + code);
  auto paired = door.pair(code, wait_limit, stop);
  switch (paired.end) {
    case PairingDoor::End::paired:
      break;
    case PairingDoor::End::stopped:
      say("orv-stream host: stopped by the user while waiting for a Player");
      return 130;
    case PairingDoor::End::timed_out:
      say("orv-stream host: FAILED: no Player paired within " + std::to_string(options.wait_seconds) + " s");
      return 1;
    case PairingDoor::End::wrong_codes:
      say("orv-stream host: FAILED: three wrong pairing codes; the rendezvous ends");
      return 1;
  }
  std::string problem;
  if (!sources) sources = HostSources::open(options, options.shape, problem);
  if (!sources) {
    say("orv-stream host: FAILED: " + problem);
    return 1;
  }
  StreamShape shape = options.shape;
  shape.codec = encoder.codec;
  const int status = serve_one(options, shape, encoder, std::move(sources), *paired.rendezvous, state);
  if (!options.serve || state.snapshot().interrupted) return status;
  say("orv-stream host: the session ended (status " + std::to_string(status) + ")");
  return std::nullopt;
}

}  // namespace

int run_host(const Options& options) {
  SessionState state;
  InterruptWatch interrupts(state);
  std::string problem;
  auto sources = HostSources::open(options, options.shape, problem);
  if (!sources) {
    say("orv-stream host: FAILED: " + problem);
    return 1;
  }
  auto door = PairingDoor::open(options.endpoint, problem);
  if (!door) {
    say("orv-stream host: FAILED: " + problem);
    return 1;
  }
  // The encoder, before any Player is taken.
  const std::vector<std::string> codecs =
      options.codec_auto ? std::vector<std::string>{"h264", "hevc", "av1"} : std::vector<std::string>{options.shape.codec};
  int failed = 0;
  const auto encoder = host_encoder(options.codec_auto, codecs, options.shape, interrupts.stop(), failed);
  if (!encoder) return failed;
  // A --serve Host waits for each Player without limit unless --wait is given.
  const std::optional<std::chrono::milliseconds> wait_limit =
      options.serve && !options.wait_chosen ? std::nullopt
                                            : std::optional<std::chrono::milliseconds>(
                                                  std::chrono::seconds(options.wait_seconds));
  while (true) {
    if (const auto status = pair_and_serve(options, *encoder, *door, sources, state, wait_limit, interrupts.stop())) {
      return *status;
    }
    say("orv-stream host: taking the next Player");
    // A fresh state for the next session (the last one's rendezvous reader is
    // gone); the interrupt watch keeps its own stop.
    state.change([](auto& s) { s = SessionState::Snapshot{}; });
  }
}

}  // namespace orv::stream
