// The Player's session from a grant of the development signaling service:
// the identifiers the streams' metadata carries, and the binding completed
// with the two DTLS digests once both descriptions are known.

import { canonicalDigest } from "./canonical.js";

// Fetches a fresh Player grant of session `name` from the page's own origin.
export async function fetchPlayerGrant(name) {
  const answer = await fetch("/sessions/" + encodeURIComponent(name) + "/player", { cache: "no-store" });
  if (!answer.ok) throw new Error("no Player grant for session " + name + " (HTTP " + answer.status + ")");
  const grant = await answer.json();
  if (grant.role !== "player" || !grant.signaling || !grant.binding) throw new Error("not a Player grant");
  return grant;
}

// The identifiers of an "internet" session as the streams need them.
export function sessionOf(grant) {
  const signaling = grant.signaling;
  const binding = grant.binding;
  const service = signaling.response.grant;
  return {
    connection_kind: "internet",
    transport_epoch: signaling.transport_epoch,
    attempt_id: signaling.access_request_id.replaceAll("-", ""),
    access_request_id: signaling.access_request_id,
    room_id: service.roomId,
    pairing_generation: binding.pairing_generation,
    host_device_id: binding.host_device_id,
    player_device_id: binding.player_device_id,
    ice_servers: service.iceServers || [],
    video_codec: binding.media?.codec,
  };
}

// The bind text both peers use: the grant's binding with "rtc" naming both
// DTLS certificates, and its digest over the canonical text.
export async function bindText(grant, hostDtls, playerDtls) {
  const binding = {
    ...grant.binding,
    rtc: {
      version: 10,
      stack: "libwebrtc",
      transport_epoch: grant.signaling.transport_epoch,
      host_dtls_sha256: hostDtls,
      player_dtls_sha256: playerDtls,
    },
  };
  return JSON.stringify({ binding, binding_digest: await canonicalDigest(binding) });
}
