// Player over the signaling service: reads its grant, creates the Player peer
// of an "internet" session, joins the session's room through
// liborv-signaling, offers once joined and relays candidates there, binds once
// "ready" gives both DTLS digests (the Host computes the same bind text from
// its own grant), and then streams (player_stream.h). The two sides share no
// clock here: no glass-to-glass.
#include <atomic>

#include "grant_steps.h"
#include "modes.h"
#include "negotiation_relay.h"
#include "orv_webrtc.h"
#include "player_stream.h"
#include "session_grant.h"
#include "session_state.h"
#include "signaling_link.h"
#include "signaling_watch.h"
#include "snapshot_writer.h"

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
  if (!player_outputs_usable(options.snapshots, options.wav, options.pictures, problem)) {
    say("orv-stream player: FAILED: " + problem);
    return 1;
  }
  SessionState state;
  InterruptWatch interrupts(state);
  SignalingWatch signaling(state);
  std::atomic<void*> peer_handle{nullptr};

  // The link outlives the peer (see signaling_host.cpp).
  SignalingLink link(link_handlers("player", "Host", state, signaling, peer_handle));

  // After the link, which outlives the peer. The two sides share no clock
  // here, and the Host cannot tell whether it stamps its pictures: the
  // numbers count once a stamp was read.
  auto stream = PlayerStream::open(options, shape, false, grant->input_granted(), Stamps::unknown, state, problem);
  if (!stream) {
    say("orv-stream player: FAILED: " + problem);
    return 1;
  }
  auto& peer = stream->peer();
  std::atomic<bool> bound{false};
  const auto epoch = grant->transport_epoch();
  peer.on_event = [&](const json& event) {  // peer thread
    if (send_negotiation(link, event, epoch) || bind_when_ready(event, *grant, peer, bound)) return;
    stream->event(event);
  };
  if (!stream->create(grant->peer_config())) {
    say("orv-stream player: FAILED: the engine refused the Player configuration");
    return 1;
  }
  void* const handle = peer.handle();
  peer_handle = handle;
  if (!join_room(link, signaling, *grant, wait_limit)) return 1;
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
