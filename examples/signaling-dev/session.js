// One session of the development service, in the pairing service's place:
// the identities of its Host and Player, its room, and the grants handed to
// each side (the configuration of orv_signaling_create, and the binding but
// for its "rtc" member, which only the peers can complete). Also the check of
// a signal before it is relayed.
'use strict';
const crypto = require('crypto');
const { stunOnly } = require('./turn_credentials.js');

const transportEpoch = 1;
const contractRevision = 10;
// The most messages a room keeps for a side that has not joined: what one
// sync answer may carry to liborv-signaling.
const backlogLimit = 64;

const hex = (bytes) => crypto.randomBytes(bytes).toString('hex');

// A UUID-shaped text of random hex digits, as the contract reads UUIDs.
function uuid() {
  const digits = hex(16);
  return `${digits.slice(0, 8)}-${digits.slice(8, 12)}-${digits.slice(12, 16)}-${digits.slice(16, 20)}-${digits.slice(20)}`;
}

function whole(query, name, fallback, low, high, even) {
  const text = query.get(name);
  if (text === null) return fallback;
  if (!/^[0-9]{1,6}$/.test(text)) throw new Error(`${name} must be a whole number`);
  const value = Number(text);
  if (value < low || value > high || (even && value % 2)) {
    throw new Error(`${name} must be ${even ? 'even and ' : ''}within ${low}..${high}`);
  }
  return value;
}

// The media record's codec for the optional "codec" parameter: h264 (the
// default, High profile), h265 or av1 (Main).
function videoCodec(query) {
  const word = query.get('codec') ?? 'h264';
  const codecs = {h264: ['h264', 'high'], h265: ['hevc', 'main'], av1: ['av1', 'main']};
  if (!Object.hasOwn(codecs, word)) throw new Error('codec must be h264, h265 or av1');
  return {codec: codecs[word][0], codec_profile: codecs[word][1]};
}

class Session {
  // `query`: URLSearchParams with the optional media and "input";
  // `grantSeconds`: how long each grant lives (1..120); `turn`: the
  // TurnCredentials minted with each grant, or null (STUN only).
  constructor(name, url, query, grantSeconds = 120, turn = null) {
    this.name = name;
    this.url = url;
    this.grantSeconds = grantSeconds;
    this.turn = turn;
    this.media = {
      width: whole(query, 'width', 1280, 160, 1920, true),
      height: whole(query, 'height', 720, 144, 1080, true),
      fps: whole(query, 'fps', 30, 24, 60, false),
      bitrate_mbps: whole(query, 'bitrate_mbps', 8, 3, 100, false),
      ...videoCodec(query),
      fps_mode: 'normal',
      bit_depth: 8,
      chroma: '420',
      audio_codec: 'opus',
      audio_channels: 2,
      audio_sample_rate: 48000,
    };
    this.scopes = query.get('input') === '1' ? ['audio', 'screen', 'input'] : ['audio', 'screen'];
    // The binding is the session's, identical in every grant of it (both sides
    // compute its digest), so its expiry is fixed here.
    this.bindingExpiresAt = new Date(Date.now() + grantSeconds * 1000).toISOString();
    // When the last grant handed out for each side expires (ms since the epoch).
    this.expires = { host: 0, player: 0 };
    this.roomId = crypto.randomBytes(32).toString('base64url');
    this.generation = 1;
    this.accessRequestId = uuid();
    this.pairingId = uuid();
    this.native = {
      native_session_id: hex(16),
      native_authorization_generation: hex(16),
      source_generation: hex(16),
    };
    const token = () => `orvdev.${crypto.randomBytes(24).toString('base64url')}.${crypto.randomBytes(24).toString('base64url')}`;
    this.devices = {
      host: { device_id: uuid(), native_id: 'orv-stream-host', fingerprint: hex(32), token: token() },
      player: { device_id: uuid(), native_id: 'orv-stream-player', fingerprint: hex(32), token: token() },
    };
  }

  // What another node needs to hand out this session's grants and check its
  // signals: every member but the room the local service attaches and the
  // TURN credentials (each node mints them with its own secret).
  record() {
    const { room, turn, ...rest } = this;
    return rest;
  }

  // The session of `record` as the node at `url` (minting credentials with
  // `turn`, or null) hands it out, with these expiries.
  static fromRecord(record, url, expires, turn = null) {
    return Object.assign(Object.create(Session.prototype), record, { url, turn, expires: { ...expires } });
  }

  // Whether every grant handed out for `role` has expired by `now` (ms).
  expired(role, now = Date.now()) { return now >= this.expires[role]; }

  // Whether every grant of the session has expired: then the session ends.
  over(now = Date.now()) { return this.expired('host', now) && this.expired('player', now); }

  roomConfig() {
    const endpoint = (who) => ({ id: this.devices[who].device_id, token: this.devices[who].token });
    return {
      roomId: this.roomId, generation: this.generation, host: endpoint('host'), player: endpoint('player'),
      backlogLimit,
    };
  }

  // A fresh grant for `role`: it expires `this.grantSeconds` from now.
  grant(role) {
    const other = role === 'host' ? 'player' : 'host';
    const device = (who) => ({
      device_id: this.devices[who].device_id,
      native_id: this.devices[who].native_id,
      fingerprint: this.devices[who].fingerprint,
    });
    const expiresAtMs = Date.now() + this.grantSeconds * 1000;
    this.expires[role] = Math.max(this.expires[role], expiresAtMs);
    const expiresAt = new Date(expiresAtMs).toISOString();
    const { host, player } = this.devices;
    const nativeSession = {
      transport_version: contractRevision,
      pairing_id: this.pairingId,
      pairing_generation: this.generation,
      exclusive: true,
      requested_scopes: this.scopes,
      transport_engine: 'libwebrtc',
      host_native_id: host.native_id,
      player_native_id: player.native_id,
      host_fingerprint: host.fingerprint,
      player_fingerprint: player.fingerprint,
      phase: 'setup',
    };
    const signaling = {
      transport_epoch: transportEpoch,
      role,
      self: device(role),
      peer: device(other),
      remaining_ms: this.grantSeconds * 1000,
      access_request_id: this.accessRequestId,
      response: {
        access_request_id: this.accessRequestId,
        slug: 'kolmari',
        socket_url: this.url,
        socket_path: '/socket.io',
        host_session_grant: false,
        grant: {
          roomId: this.roomId,
          generation: this.generation,
          endpointId: this.devices[role].device_id,
          peerEndpointId: this.devices[other].device_id,
          tokenType: 'Bearer',
          scopes: ['signaling:connect', 'signaling:send'],
          token: this.devices[role].token,
          expiresAt,
          ...(this.turn ? this.turn.grantMembers(this.devices[role].device_id, expiresAtMs) : stunOnly()),
        },
        native_session: nativeSession,
      },
    };
    const binding = {
      access_request_id: this.accessRequestId,
      host_device_id: host.device_id,
      player_device_id: player.device_id,
      host_native_id: host.native_id,
      player_native_id: player.native_id,
      host_fingerprint: host.fingerprint,
      player_fingerprint: player.fingerprint,
      pairing_generation: this.generation,
      ...this.native,
      media: this.media,
      scopes: this.scopes,
      expires_at: this.bindingExpiresAt,
      transport_engine: 'libwebrtc',
      session_lifetime: 'host_consent',
    };
    return { role, signaling, binding };
  }
}

// Whether `payload` of a "signaling:send" from `who` may be relayed: the
// members of a send, a signal of a known type with exactly its members, the
// contract revision and transport epoch, and the direction (an offer only
// from the Player, an answer only from the Host).
function signalAccepted(who, payload, generation) {
  const exactly = (object, keys) => object !== null && typeof object === 'object' && !Array.isArray(object) &&
    Object.keys(object).length === keys.length && keys.every((key) => Object.hasOwn(object, key));
  if (!exactly(payload, ['messageId', 'generation', 'type', 'payload'])) return false;
  if (typeof payload.messageId !== 'string' || payload.messageId.length < 1 || payload.messageId.length > 128) return false;
  if (payload.generation !== generation) return false;
  const signal = payload.payload;
  const epochs = (s) => s.transport_version === contractRevision && s.transport_epoch === transportEpoch;
  const negotiation = (s) => Number.isInteger(s.negotiation_epoch) && s.negotiation_epoch >= 1 && s.negotiation_epoch <= 2147483647;
  switch (payload.type) {
    case 'offer':
    case 'answer':
      if (payload.type !== (who === 'player' ? 'offer' : 'answer')) return false;
      return exactly(signal, ['transport_version', 'transport_epoch', 'negotiation_epoch', 'type', 'sdp']) &&
        epochs(signal) && negotiation(signal) && signal.type === payload.type &&
        typeof signal.sdp === 'string' && signal.sdp.length >= 1 && signal.sdp.length <= 49152 && !signal.sdp.includes('\0');
    case 'candidate':
      return exactly(signal, ['transport_version', 'transport_epoch', 'negotiation_epoch', 'candidate', 'mid', 'mline']) &&
        epochs(signal) && negotiation(signal) && typeof signal.candidate === 'string' && signal.candidate.length <= 8192 &&
        typeof signal.mid === 'string' && signal.mid.length <= 64 &&
        Number.isInteger(signal.mline) && signal.mline >= 0 && signal.mline <= 16;
    case 'cancel':
      return exactly(signal, ['transport_version', 'transport_epoch']) && epochs(signal);
    default:
      return false;
  }
}

module.exports = { Session, signalAccepted, transportEpoch, backlogLimit };
