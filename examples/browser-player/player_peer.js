// The Player's side of one session over RTCPeerConnection, speaking what the
// Host's engine expects: data-channel-only first offer with the bootstrap
// stream, stream metadata, negotiation epochs, the "bound" exchange on the
// bootstrap stream, the re-offer with receive-only video and audio, the
// media boundary acknowledgement, and the input streams when the binding
// grants input.
//
// Everything runs on the page's one thread; events are dispatched as
// CustomEvents: "state" (detail: text), "signal" (detail: {type, payload}
// to send), "answered" (detail: the epoch of the answer just applied),
// "media" (detail: MediaStream), "input_returned" (detail: the bytes of an
// input packet from the Host), "closed" (detail: reason).

import { canonicalDigest } from "./canonical.js";
import { fingerprint, h264Choice, rewriteProfile, stereoOpus, withoutCandidates } from "./sdp.js";
import { channelLabel, channelOptions, freshStreamId, isHex, peerMetadata, sameJson, streamMetadata } from "./streams.js";

const bootstrapLimit = 512;
const metadataLimit = 2048;
const queuedCandidateLimit = 64;
const contractRevision = 10;
const fenceMembers = ["op", "binding_digest", "media_epoch", "video_payload", "video_timestamp", "audio_payload", "audio_timestamp"];
const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder("utf-8", { fatal: true });

export class PlayerPeer extends EventTarget {
  // `session`: the identifiers of the session (connection_kind,
  // transport_epoch, attempt_id and the metadata members; see streams.js),
  // and optionally ice_servers.
  constructor(session) {
    super();
    this.session = session;
    this.pc = new RTCPeerConnection({ iceServers: session.ice_servers || [], bundlePolicy: "max-bundle" });
    this.localEpoch = 0;      // epoch of our newest offer
    this.remoteEpoch = 0;     // epoch of the newest answer applied
    this.describedEpoch = 0;  // epoch of our last applied local description; candidates go out under it
    this.exchangeOpen = false;
    this.remotePending = false;
    this.queuedCandidates = [];
    this.streams = new Map();  // id -> {kind, channel, metadata, accepted, open}
    this.bindingDigest = "";
    this.peerBindingDigest = "";
    this.boundSent = false;
    this.reoffered = false;
    this.mediaEpochTarget = Infinity;  // media flows once both epochs reach it
    this.mediaActive = false;
    this.pendingBoundary = null;
    this.acceptedBoundary = null;
    this.inputGranted = false;
    this.h264 = null;
    this.closed = false;
    this.inputSequence = 0;

    this.pc.onicecandidate = (event) => this.#gathered(event.candidate);
    this.pc.ontrack = (event) => this.#track(event);
    this.pc.onconnectionstatechange = () => {
      const state = this.pc.connectionState;
      this.#state("connection " + state);
      if (state === "failed" || state === "closed") this.close("connection " + state);
    };
    this.pc.ondatachannel = (event) => {
      // The Host creates only "callback" streams; the page takes none.
      event.channel.close();
    };
    this.#openStream("bootstrap", session.attempt_id);
  }

  // Sends the first offer (data channels only).
  start() {
    this.#offer().catch((error) => this.close("offer: " + error.message));
  }

  // A signal from the Host: {type, payload}.
  async signal({ type, payload }) {
    if (this.closed) return;
    try {
      if (payload.transport_version !== contractRevision || payload.transport_epoch !== this.session.transport_epoch) {
        throw new Error("a signal of another transport version or epoch");
      }
      if (type === "answer") await this.#answer(payload);
      else if (type === "candidate") await this.#candidate(payload);
      else if (type === "cancel") {
        this.cancelledByHost = true;
        this.close("the Host cancelled");
      }
      else throw new Error("unexpected signal " + type);
    } catch (error) {
      this.close(type + ": " + error.message);
    }
  }

  // The bind text the Host gave its own peer: {"binding", "binding_digest"}.
  async bind(text) {
    try {
      if (this.bindingDigest) throw new Error("already bound");
      const bind = JSON.parse(text);
      if (!sameJson(Object.keys(bind).sort(), ["binding", "binding_digest"])) throw new Error("bind text members");
      const { binding } = bind;
      if (!isHex(bind.binding_digest, 64)) throw new Error("binding digest form");
      const digest = await canonicalDigest(binding);
      if (digest !== bind.binding_digest) throw new Error("the binding digest does not match the binding");
      const rtc = binding.rtc || {};
      if (rtc.player_dtls_sha256 !== fingerprint(this.pc.localDescription.sdp) ||
          rtc.host_dtls_sha256 !== fingerprint(this.pc.remoteDescription.sdp)) {
        throw new Error("the binding names other DTLS certificates");
      }
      if (rtc.transport_epoch !== this.session.transport_epoch) throw new Error("the binding's transport epoch");
      const scopes = new Set(binding.scopes);
      if (!scopes.has("screen") || !scopes.has("audio") || scopes.size !== binding.scopes.length) throw new Error("binding scopes");
      this.inputGranted = scopes.has("input");
      this.bindingDigest = digest;
      this.mediaEpochTarget = Math.max(this.localEpoch, this.remoteEpoch) + 1;
      this.#state("bound " + digest.slice(0, 12));
      this.#bootstrapBound();
    } catch (error) {
      this.close("bind: " + error.message);
    }
  }

  // Sends one input packet (Uint8Array, 32..1200 bytes, direction marker at
  // offset 4) on the stream of `kind` ("input" or "input-ordered"); false
  // when that stream is not open or its buffer is full.
  sendInput(kind, packet) {
    for (const stream of this.streams.values()) {
      if (stream.kind === kind && stream.open && stream.channel.readyState === "open") {
        if (stream.channel.bufferedAmount + packet.byteLength > 65536) return false;
        stream.channel.send(packet);
        return true;
      }
    }
    return false;
  }

  // The SHA-256 DTLS digests of both sides, once both descriptions are set.
  dtlsDigests() {
    return { host: fingerprint(this.pc.remoteDescription.sdp), player: fingerprint(this.pc.localDescription.sdp) };
  }

  close(reason) {
    if (this.closed) return;
    this.closed = true;
    for (const stream of this.streams.values()) stream.channel.close();
    this.pc.close();
    this.dispatchEvent(new CustomEvent("closed", { detail: reason }));
  }

  // ---- negotiation

  async #offer() {
    if (this.exchangeOpen) throw new Error("an offer awaits its answer");
    this.localEpoch += 1;
    this.exchangeOpen = true;
    const epoch = this.localEpoch;
    const offer = await this.pc.createOffer();
    // Candidates gathered for this description go out under its epoch (the
    // Host keeps those that arrive before the offer until it applies it).
    this.describedEpoch = epoch;
    // Ask for the Host's stereo Opus (the receiver's "stereo" parameter).
    await this.pc.setLocalDescription({ type: "offer", sdp: stereoOpus(offer.sdp) });
    let sdp = withoutCandidates(this.pc.localDescription.sdp);
    if (this.h264?.rewrite) sdp = rewriteProfile(sdp, this.h264.rewrite.from, this.h264.rewrite.to);
    this.#send("offer", { type: "offer", sdp, negotiation_epoch: epoch });
  }

  async #answer(payload) {
    if (payload.type !== "answer" || !this.exchangeOpen || this.remotePending || payload.negotiation_epoch !== this.localEpoch) {
      throw new Error("an answer out of turn");
    }
    let sdp = payload.sdp;
    if (this.h264?.rewrite) sdp = rewriteProfile(sdp, this.h264.rewrite.to, this.h264.rewrite.from, true);
    this.remotePending = true;
    this.remoteEpoch = payload.negotiation_epoch;
    await this.pc.setRemoteDescription({ type: "answer", sdp });
    this.remotePending = false;
    this.exchangeOpen = false;
    const queued = this.queuedCandidates.splice(0);
    for (const candidate of queued) await this.#candidate(candidate);
    this.dispatchEvent(new CustomEvent("answered", { detail: this.remoteEpoch }));
    if (this.remoteEpoch >= this.mediaEpochTarget && !this.mediaActive) {
      this.mediaActive = true;
      this.#state("media negotiated");
      if (this.pendingBoundary) this.#acknowledge(this.pendingBoundary);
    }
  }

  async #candidate(payload) {
    const epoch = payload.negotiation_epoch;
    if (epoch < this.remoteEpoch) return;
    if (epoch > this.remoteEpoch + 1 || typeof payload.mid !== "string") throw new Error("a candidate of another epoch");
    if (epoch === this.remoteEpoch && !this.remotePending && this.pc.remoteDescription) {
      await this.pc.addIceCandidate({ candidate: payload.candidate, sdpMid: payload.mid, sdpMLineIndex: payload.mline });
      return;
    }
    if (this.queuedCandidates.length >= queuedCandidateLimit) throw new Error("too many early candidates");
    this.queuedCandidates.push(payload);
  }

  #gathered(candidate) {
    if (!candidate || !candidate.candidate || this.closed) return;
    // Host candidates hidden behind mDNS names are useless to the Host's
    // engine (and a local session refuses them); the Host learns our
    // address from our connectivity checks instead.
    if (candidate.address && candidate.address.endsWith(".local")) return;
    if (this.session.connection_kind === "local" && (candidate.protocol !== "udp" || candidate.type !== "host")) return;
    this.#send("candidate", {
      negotiation_epoch: this.describedEpoch,
      candidate: candidate.candidate,
      mid: candidate.sdpMid,
      mline: candidate.sdpMLineIndex,
    });
  }

  #send(type, payload) {
    this.dispatchEvent(new CustomEvent("signal", {
      detail: { type, payload: { transport_version: contractRevision, transport_epoch: this.session.transport_epoch, ...payload } },
    }));
  }

  #track(event) {
    if (!this.mediaStream) this.mediaStream = new MediaStream();
    this.mediaStream.addTrack(event.track);
    this.dispatchEvent(new CustomEvent("media", { detail: this.mediaStream }));
  }

  // ---- streams

  #openStream(kind, id) {
    const channel = this.pc.createDataChannel(channelLabel(kind, id), channelOptions(kind, this.session.connection_kind));
    channel.binaryType = "arraybuffer";
    const stream = { kind, id, channel, metadata: streamMetadata(this.session, kind, id), accepted: false, open: false };
    this.streams.set(id, stream);
    channel.onopen = () => {
      channel.send(utf8.encode(JSON.stringify(stream.metadata)));
      this.#maybeOpen(stream);
    };
    channel.onclose = () => {
      stream.open = false;
      if (kind === "bootstrap") this.close("the bootstrap stream closed");
    };
    channel.onmessage = (event) => this.#message(stream, event.data);
    return stream;
  }

  #maybeOpen(stream) {
    if (stream.open || !stream.accepted || stream.channel.readyState !== "open") return;
    stream.open = true;
    if (stream.kind !== "bootstrap") return;
    this.#state("bootstrap open");
    try {
      this.#bootstrapBound();
    } catch (error) {
      this.close(error.message);
    }
  }

  #message(stream, data) {
    if (this.closed) return;
    try {
      if (!(data instanceof ArrayBuffer) || data.byteLength === 0) throw new Error("a text or empty message");
      const bytes = new Uint8Array(data);
      if (!stream.accepted) {
        const inputKind = stream.kind === "input" || stream.kind === "input-ordered";
        if (inputKind && bytes[0] !== 0x7b) return;  // not "{": ignored until the metadata
        let metadata = null;
        try {
          if (bytes.length <= metadataLimit) metadata = JSON.parse(fromUtf8.decode(bytes));
        } catch {}
        if (!sameJson(metadata, peerMetadata(stream.metadata))) {
          if (inputKind) {
            this.#retireInput();
            return;
          }
          throw new Error("the Host's metadata on the " + stream.kind + " stream does not match");
        }
        stream.accepted = true;
        this.#maybeOpen(stream);
        return;
      }
      if (stream.kind === "bootstrap") this.#bootstrapMessage(bytes);
      else if (stream.kind === "input" || stream.kind === "input-ordered") {
        if (bytes.length < 32 || bytes.length > 1200 || bytes[4] !== (stream.kind === "input" ? 4 : 5)) {
          this.#retireInput();  // as the engine does with a malformed packet
          return;
        }
        this.dispatchEvent(new CustomEvent("input_returned", { detail: bytes }));
      }
    } catch (error) {
      this.close(error.message);
    }
  }

  #retireInput() {
    this.inputGranted = false;
    for (const stream of this.streams.values()) {
      if (stream.kind === "input" || stream.kind === "input-ordered") {
        stream.open = false;
        stream.channel.close();
      }
    }
  }

  // ---- bootstrap operations

  #bootstrapSend(message) {
    const bootstrap = this.streams.get(this.session.attempt_id);
    const bytes = utf8.encode(JSON.stringify({ ...message, binding_digest: this.bindingDigest }));
    if (!bootstrap.open || bytes.length > bootstrapLimit) throw new Error("the bootstrap stream cannot take " + message.op);
    bootstrap.channel.send(bytes);
  }

  #bootstrapMessage(bytes) {
    if (bytes.length > bootstrapLimit) throw new Error("a bootstrap message over 512 bytes");
    const message = JSON.parse(fromUtf8.decode(bytes));
    if (message.op === "bound") {
      if (!sameJson(Object.keys(message).sort(), ["binding_digest", "op"]) || !isHex(message.binding_digest, 64) ||
          (this.peerBindingDigest && this.peerBindingDigest !== message.binding_digest)) {
        throw new Error("a malformed bound message");
      }
      this.peerBindingDigest = message.binding_digest;
      this.#bootstrapBound();
      return;
    }
    if (!this.bindingDigest || message.binding_digest !== this.bindingDigest) throw new Error("a bootstrap message of another binding");
    if (message.op === "media_boundary") {
      if (!sameJson(Object.keys(message).sort(), [...fenceMembers].sort())) throw new Error("media boundary members");
      const epoch = message.media_epoch;
      if (epoch !== 1) throw new Error("a media boundary for epoch " + epoch);
      for (const key of ["video_payload", "audio_payload"]) {
        if (!Number.isInteger(message[key]) || message[key] < 0 || message[key] > 127) throw new Error(key);
      }
      for (const key of ["video_timestamp", "audio_timestamp"]) {
        if (!Number.isInteger(message[key]) || message[key] < 0 || message[key] > 0xffffffff) throw new Error(key);
      }
      const boundary = Object.fromEntries(fenceMembers.slice(2).map((key) => [key, message[key]]));
      if (this.pendingBoundary && !sameJson(this.pendingBoundary, boundary)) throw new Error("a second, different media boundary");
      if (this.acceptedBoundary && !sameJson(this.acceptedBoundary, boundary)) throw new Error("a media boundary that differs from the accepted one");
      this.pendingBoundary = boundary;
      if (this.mediaActive) this.#acknowledge(boundary);
      return;
    }
    if (message.op === "pause_media") {
      // A media recovery (a new media epoch after an ICE restart) is beyond this page.
      throw new Error("the Host paused media for a recovery, which this page does not follow");
    }
    throw new Error("unknown bootstrap operation " + message.op);
  }

  #acknowledge(boundary) {
    this.acceptedBoundary = boundary;
    this.pendingBoundary = null;
    this.#bootstrapSend({ op: "media_boundary_ack", ...boundary });
    this.#state("media flowing");
  }

  #bootstrapBound() {
    if (!this.bindingDigest) return;
    const bootstrap = this.streams.get(this.session.attempt_id);
    if (!bootstrap.open) return;  // sent once the stream opens
    if (!this.boundSent) {
      this.#bootstrapSend({ op: "bound" });
      this.boundSent = true;
    }
    if (!this.peerBindingDigest) return;
    if (this.peerBindingDigest !== this.bindingDigest) throw new Error("the Host holds another binding");
    if (this.reoffered) return;
    this.reoffered = true;
    if (this.inputGranted) {
      this.#openStream("input", freshStreamId());
      this.#openStream("input-ordered", freshStreamId());
    }
    this.#addMedia();
    this.#offer().catch((error) => this.close("media offer: " + error.message));
  }

  #addMedia() {
    const video = this.pc.addTransceiver("video", { direction: "recvonly", streams: [] });
    this.h264 = h264Choice(RTCRtpReceiver.getCapabilities("video"));
    if (!this.h264) throw new Error("this browser decodes no H.264");
    video.setCodecPreferences(this.h264.codecs);
    const audio = this.pc.addTransceiver("audio", { direction: "recvonly" });
    const opus = RTCRtpReceiver.getCapabilities("audio").codecs.filter((c) => c.mimeType.toLowerCase() === "audio/opus");
    if (opus.length === 0) throw new Error("this browser decodes no Opus");
    audio.setCodecPreferences(opus);
    this.#state("digests agree; offering media");
  }

  #state(text) {
    this.dispatchEvent(new CustomEvent("state", { detail: text }));
  }
}
