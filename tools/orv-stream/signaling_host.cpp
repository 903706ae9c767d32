// Host over the signaling service: reads its grant, creates the Host peer of
// an "internet" session, joins the session's room through liborv-signaling,
// answers the Player's offer and relays candidates there, binds once "ready"
// gives both DTLS digests (the Player computes the same bind text from its
// own grant), and then streams (host_stream.h). A "cancel" signal from the
// Player ends the session.
#include <atomic>

#include "capture_report.h"
#include "host_stream.h"
#include "modes.h"
#include "negotiation_relay.h"
#include "orv_webrtc.h"
#include "session_grant.h"
#include "session_state.h"
#include "signaling_link.h"
#include "signaling_watch.h"

namespace orv::stream {

using nlohmann::json;

int run_host_signaling(const Options& options) {
  const std::chrono::milliseconds wait_limit = std::chrono::seconds(options.wait_seconds);
  std::string problem;
  const auto grant = SessionGrant::read(options.grant, "host", problem);
  if (!grant) {
    say("orv-stream host: FAILED: " + problem);
    return 1;
  }
  const auto& shape = grant->shape;
  auto sources = HostSources::open(options, shape, problem);
  if (!sources) {
    say("orv-stream host: FAILED: " + problem);
    return 1;
  }
  SessionState state;
  InterruptWatch interrupts(state);
  SignalingWatch signaling(state);
  std::atomic<void*> peer_handle{nullptr};

  // The link outlives the peer: the peer's events go out through it until the
  // peer is destroyed; a signal arriving after that reaches an unknown handle,
  // which the engine refuses.
  SignalingLink link(link_handlers("host", "Player", state, signaling, peer_handle));

  // After the link, which outlives the peer.
  HostStream stream(options, shape, std::move(sources), state);
  auto& peer = stream.peer();
  std::atomic<bool> bound{false};
  const auto epoch = grant->transport_epoch();
  peer.on_event = [&](const json& event) {  // peer thread
    if (send_negotiation(link, event, epoch)) return;
    if (event.value("event", "") == "ready") {
      if (bound.exchange(true)) return;
      const auto text = grant->bind_text(event.at("local_dtls_sha256"), event.at("remote_dtls_sha256"));
      peer.expect_binding(text);
      orv_webrtc_bind(peer.handle(), text.data(), static_cast<unsigned>(text.size()));
      say("host: connected (route " + event.value("route", std::string("?")) + "), bound");
      return;
    }
    stream.event(event);
  };
  if (!stream.create(grant->peer_config())) {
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

  // Once a second, when a picture was captured on the wall clock, for a Player
  // on this machine that measures glass-to-glass (the browser Player).
  const auto fps = shape.fps;
  return stream.run({[&] { return signaling.ended(); }, [&] { return signaling.failure(""); },
                     [&] { send_cancel(link, epoch); }},
                    [fps](std::uint32_t number, std::int64_t capture_us) {
                      if (number % fps == 0) say(capture_line(number, capture_us));
                    });
}

}  // namespace orv::stream
