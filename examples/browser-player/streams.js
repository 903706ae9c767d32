// Streams as the engine defines them: data-channel labels and options per
// kind and connection kind, the stream metadata each side sends first, and
// fresh stream ids.

export const inputProtocol = "orv-stream-input-v" + 2;

export function channelLabel(kind, id) {
  return "orv2:" + kind + ":" + id;
}

// Options for RTCPeerConnection.createDataChannel (never pre-negotiated).
export function channelOptions(kind, connectionKind) {
  if (kind === "input") return { ordered: false, maxRetransmits: 0, protocol: inputProtocol };
  if (kind === "input-ordered") return { ordered: true, protocol: inputProtocol };
  return { ordered: true, protocol: connectionKind === "local" ? "orv-stream-local-v1" : "orv-stream-v2" };
}

// The Player's metadata for one of its streams: "from" is the Player, "to"
// the Host. `session` holds the identifiers of the session description
// (see session.js).
export function streamMetadata(session, kind, id) {
  const metadata = { version: 3, kind, id, transport_epoch: session.transport_epoch };
  if (session.connection_kind === "local") {
    metadata.issuer = "local";
    for (const key of ["attempt_id", "native_session_id", "native_authorization_generation"]) metadata[key] = session[key];
    metadata.from = session.player_native_id;
    metadata.to = session.host_native_id;
  } else {
    for (const key of ["access_request_id", "room_id", "pairing_generation"]) metadata[key] = session[key];
    metadata.from = session.player_device_id;
    metadata.to = session.host_device_id;
  }
  for (const [key, value] of Object.entries(metadata)) {
    if (value === undefined) throw new Error("the session lacks " + key + " for the stream metadata");
  }
  return metadata;
}

// What the Host must send on the same stream: ours with "from" and "to" exchanged.
export function peerMetadata(own) {
  return { ...own, from: own.to, to: own.from };
}

// Equality as JSON values (same keys, same values; key order ignored).
export function sameJson(a, b) {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => Object.hasOwn(b, key) && sameJson(a[key], b[key]));
}

// 16 random bytes as 32 lower-case hexadecimal digits.
export function freshStreamId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

export function isHex(text, digits) {
  return typeof text === "string" && text.length === digits && /^[0-9a-f]*$/.test(text);
}
