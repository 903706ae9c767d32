// Host: accepts the Player on the rendezvous, creates the Host peer of the
// local session, relays its descriptions and candidates, binds once "ready"
// gives both DTLS digests (and sends the same bind text to the Player), and
// then streams (host_stream.h), sending each picture's capture time for the
// Player's glass-to-glass measure.
#include <atomic>

#include "host_stream.h"
#include "local_session.h"
#include "modes.h"
#include "negotiation_relay.h"
#include "orv_webrtc.h"
#include "rendezvous.h"
#include "session_state.h"

namespace orv::stream {

using nlohmann::json;

int run_host(const Options& options) {
  const std::chrono::milliseconds wait_limit = std::chrono::seconds(options.wait_seconds);
  SessionState state;
  InterruptWatch interrupts(state);
  std::string problem;
  auto sources = HostSources::open(options, options.shape, problem);
  if (!sources) {
    say("orv-stream host: FAILED: " + problem);
    return 1;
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
  auto hello = session.to_json();
  hello["type"] = "hello";
  if (!rendezvous->send(hello)) {
    say("orv-stream host: FAILED: the Player left before the hello");
    return 1;
  }

  // After the rendezvous, so that the peer goes first; the rendezvous (whose
  // reader only uses `state` and the handle) last.
  HostStream stream(options, options.shape, std::move(sources), state);
  auto& peer = stream.peer();
  std::atomic<bool> bound{false};
  peer.on_event = [&](const json& event) {  // peer thread
    if (send_negotiation(*rendezvous, event)) return;
    if (event.value("event", "") == "ready") {
      if (bound.exchange(true)) return;
      const auto text = session.bind_text(event.at("local_dtls_sha256"), event.at("remote_dtls_sha256"));
      peer.expect_binding(text);
      rendezvous->send({{"type", "bind"}, {"text", text}});
      orv_webrtc_bind(peer.handle(), text.data(), static_cast<unsigned>(text.size()));
      say("host: connected (route " + event.value("route", std::string("?")) + "), binding sent");
      return;
    }
    stream.event(event);
  };
  if (!stream.create(session.config("host", rendezvous->own_address(), rendezvous->peer_address()))) {
    say("orv-stream host: FAILED: the engine refused the Host configuration");
    return 1;
  }
  void* const handle = peer.handle();
  rendezvous->start_reading([&state, &rendezvous, handle](const json* message) {  // reader thread
    if (message == nullptr || message->value("type", "") == "bye") {
      state.change([](auto& s) { s.other_side_gone = true; });
      return;
    }
    const auto type = message->value("type", "");
    try {
      if (!apply_negotiation(handle, *message) && type == "clock") {
        rendezvous->send({{"type", "clock"}, {"now_us", orv_webrtc_now_us()}});
      }
    } catch (const json::exception&) {
      // A malformed message is ignored; the session's deadlines end a stuck one.
    }
  });
  return stream.run({{}, {}, [&rendezvous] { rendezvous->send({{"type", "bye"}}); }},
                    [&rendezvous](std::uint32_t number, std::int64_t capture_us) {
                      rendezvous->send({{"type", "captured"}, {"number", number}, {"us", capture_us}});
                    });
}

}  // namespace orv::stream
