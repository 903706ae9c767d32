/*
 * Takes one side of a session from its grant to a bound peer. The main thread opens the signaling
 * link and blocks until the room is joined or the limit passes; later the peer thread turns the
 * first "ready" event into the bind text and hands it to the engine.
 */
#include "grant_steps.h"

#include <string>

#include "modes.h"
#include "orv_webrtc.h"

namespace orv::stream {

bool join_room(SignalingLink& link, SignalingWatch& signaling, const SessionGrant& grant,
               std::chrono::milliseconds limit) {
  const std::string side = "orv-stream " + grant.role + ": ";
  if (!link.open(grant.signaling)) {
    say(side + "FAILED: the signaling library refused the grant (expired, or for another service than the one "
               "it was built for)");
    return false;
  }
  const auto& shape = grant.shape;
  say(side + "joining the session's room on " + grant.signaling["response"].value("socket_url", "?") + "; " +
      std::to_string(shape.width) + "x" + std::to_string(shape.height) + " at " + std::to_string(shape.fps) +
      " fps");
  if (!signaling.wait_joined(limit)) {
    say(side + "FAILED: " + signaling.failure("the room was not joined"));
    return false;
  }
  return true;
}

bool bind_when_ready(const nlohmann::json& event, const SessionGrant& grant, StreamPeer& peer,
                     std::atomic<bool>& bound) {
  if (event.value("event", "") != "ready") return false;
  // The exchange lets a single caller through, so a repeated "ready" is still answered as handled
  // but binds nothing again.
  if (bound.exchange(true)) return true;
  const std::string local = event.at("local_dtls_sha256"), remote = event.at("remote_dtls_sha256");
  // The host's digest goes first on both sides: a host passes its local one first, the other role
  // its remote one, so the two texts match.
  const auto text = grant.role == "host" ? grant.bind_text(local, remote) : grant.bind_text(remote, local);
  peer.expect_binding(text);
  orv_webrtc_bind(peer.handle(), text.data(), static_cast<unsigned>(text.size()));
  say(grant.role + ": connected (route " + event.value("route", std::string("?")) + "), bound");
  return true;
}

}  // namespace orv::stream
