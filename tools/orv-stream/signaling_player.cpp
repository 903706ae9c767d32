// Player over the signaling service: reads its grant, creates the Player peer
// of an "internet" session, joins the session's room through
// liborv-signaling, offers once joined and relays candidates there, binds once
// "ready" gives both DTLS digests (the Host computes the same bind text from
// its own grant), and then streams (player_stream.h). The two sides share no
// clock here: no glass-to-glass.
#include <atomic>

#include "modes.h"
#include "negotiation_relay.h"
#include "orv_webrtc.h"
#include "player_stream.h"
#include "session_grant.h"
#include "session_state.h"
#include "signaling_link.h"
#include "signaling_watch.h"

namespace orv::stream {

using nlohmann::json;

int run_player_signaling(const Options& options) {
  const std::chrono::milliseconds wait_limit = std::chrono::seconds(options.wait_seconds);
  std::string problem;
  const auto grant = SessionGrant::read(options.grant, "player", problem);
  if (!grant) {
    say("orv-stream player: FAILED: " + problem);
    return 1;
  }
  const auto& shape = grant->shape;
  SessionState state;
  InterruptWatch interrupts(state);
  SignalingWatch signaling(state);
  std::atomic<void*> peer_handle{nullptr};

  // The link outlives the peer (see signaling_host.cpp).
  SignalingLink link(link_handlers("player", "Host", state, signaling, peer_handle));

  // After the link, which outlives the peer. The two sides share no clock here.
  auto stream = PlayerStream::open(options, shape, false, grant->input_granted(), state, problem);
  if (!stream) {
    say("orv-stream player: FAILED: " + problem);
    return 1;
  }
  auto& peer = stream->peer();
  std::atomic<bool> bound{false};
  const auto epoch = grant->transport_epoch();
  peer.on_event = [&](const json& event) {  // peer thread
    if (send_negotiation(link, event, epoch)) return;
    if (event.value("event", "") == "ready") {
      if (bound.exchange(true)) return;
      const auto text = grant->bind_text(event.at("remote_dtls_sha256"), event.at("local_dtls_sha256"));
      peer.expect_binding(text);
      orv_webrtc_bind(peer.handle(), text.data(), static_cast<unsigned>(text.size()));
      say("player: connected (route " + event.value("route", std::string("?")) + "), bound");
      return;
    }
    stream->event(event);
  };
  if (!stream->create(grant->peer_config())) {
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

  return stream->run({[&] { return signaling.ended(); }, [&] { return signaling.failure(""); },
                      [&] { send_cancel(link, epoch); }});
}

}  // namespace orv::stream
