// Host over the signaling service: reads its grant, creates the Host peer of
// an "internet" session, joins the session's room through liborv-signaling,
// answers the Player's offer and relays candidates there, binds once "ready"
// gives both DTLS digests (the Player computes the same bind text from its
// own grant), and then streams (host_stream.h). A "cancel" signal from the
// Player ends the session.
#include <atomic>

#include "capture_report.h"
#include "grant_steps.h"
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
  // The grant fixes the codec; the probe may still choose its element.
  int failed = 0;
  const auto encoder = host_encoder(options.codec_auto, {shape.codec}, shape, interrupts.stop(), failed);
  if (!encoder) return failed;
  SignalingWatch signaling(state);
  std::atomic<void*> peer_handle{nullptr};

  // The link outlives the peer: the peer's events go out through it until the
  // peer is destroyed; a signal arriving after that reaches an unknown handle,
  // which the engine refuses.
  SignalingLink link(link_handlers("host", "Player", state, signaling, peer_handle));

  // After the link, which outlives the peer.
  HostStream stream(options, shape, *encoder, std::move(sources), state);
  auto& peer = stream.peer();
  std::atomic<bool> bound{false};
  const auto epoch = grant->transport_epoch();
  peer.on_event = [&](const json& event) {  // peer thread
    if (send_negotiation(link, event, epoch) || bind_when_ready(event, *grant, peer, bound)) return;
    stream.event(event);
  };
  if (!stream.create(grant->peer_config())) {
    say("orv-stream host: FAILED: the engine refused the Host configuration");
    return 1;
  }
  void* const handle = peer.handle();
  peer_handle = handle;
  if (!join_room(link, signaling, *grant, wait_limit)) return 1;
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
