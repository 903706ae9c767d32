// The steps both sides of a session through the signaling service take
// alike: joining the session's room, and binding once the peer is "ready".
#pragma once

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "session_grant.h"
#include "signaling_link.h"
#include "signaling_watch.h"
#include "stream_peer.h"

namespace orv::stream {

// Main thread: opens the link with the grant's configuration and waits until
// the room is joined; says what failed otherwise.
bool join_room(SignalingLink& link, SignalingWatch& signaling, const SessionGrant& grant,
               std::chrono::milliseconds limit);

// Peer thread: on the first "ready", gives the peer the grant's bind text for
// the two DTLS digests. Answers whether the event was "ready".
bool bind_when_ready(const nlohmann::json& event, const SessionGrant& grant, StreamPeer& peer,
                     std::atomic<bool>& bound);

}  // namespace orv::stream
