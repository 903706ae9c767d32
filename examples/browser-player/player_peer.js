// The Player's side of one session over RTCPeerConnection, speaking what the
// Host's engine expects: data-channel-only first offer with the bootstrap
// stream, stream metadata, negotiation epochs, the "bound" exchange on the
// bootstrap stream, the re-offer with receive-only video and audio, the
// media boundary acknowledgement, the input streams when the binding
// grants input, and one media recovery: after a loss of connectivity (or the
// Host's "pause_media") media pauses, this side restarts ICE, both sides
// exchange "recovery_ready" and media resumes in the next media epoch with a
// new boundary.
//
// Everything runs on the page's one thread; events are dispatched as
// CustomEvents: "state" (detail: text), "signal" (detail: {type, payload}
// to send), "answered" (detail: the epoch of the answer just applied),
// "media" (detail: MediaStream), "input_returned" (detail: the bytes of an
// input packet from the Host), "input_released" (the Host released every
// key and button: a recovery started), "closed" (detail: reason).

import { canonicalDigest } from "./canonical.js";
import { codecNames, fingerprint, rewriteProfile, stereoOpus, videoChoice, withoutCandidates } from "./sdp.js";
import { channelLabel, channelOptions, freshStreamId, isHex, peerMetadata, sameJson, streamMetadata } from "./streams.js";

const bootstrapLimit = 512;
const metadataLimit = 2048;
const queuedCandidateLimit = 64;
const contractRevision = 10;
const answerLimitMs = 15000;
// One recovery per session, within 15 s; ICE restarts 3 s after a
// disconnection (at once after a failure), the next 1 s after an answer, at
// most two.
const recoveryLimitMs = 15000;
const firstRestartMs = 3000;
const nextRestartMs = 1000;
const restartLimit = 2;
const recoveryTickMs = 200;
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
    this.videoFormat = null;
    this.closed = false;
    this.inputSequence = 0;
    this.answerTimer = null;
    this.iceConnected = false;
    this.mediaEpoch = 1;  // the decoder's media epoch: 2 after a recovery
    this.paused = false;  // media paused for a recovery
    // idle -> armed (bound) -> recovering -> restarting -> armed (recovered) | ended
    this.recovery = { state: "idle", used: false, attemptDeadline: 0, nextRestart: 0, restartPending: false,
                      restarts: 0, readySent: false, peerReady: false, timer: null };

    this.pc.onicecandidate = (event) => this.#gathered(event.candidate);
    this.pc.ontrack = (event) => this.#track(event);
    this.pc.oniceconnectionstatechange = () => {
      const state = this.pc.iceConnectionState;
      this.iceConnected = state === "connected" || state === "completed";
      if (state === "disconnected" || state === "failed") this.#connectivityLost(state === "failed");
      if (this.iceConnected) this.#maybeRecovered();
    };
    this.pc.onconnectionstatechange = () => {
      const state = this.pc.connectionState;
      this.#state("connection " + state);
      if (state === "failed") this.#connectivityLost(true);
      if (state === "closed" || (state === "failed" && !this.#recovering())) this.close("connection " + state);
    };
    this.pc.ondatachannel = (event) => {
      // The Host creates only "callback" streams; the page takes none.
      event.channel.close();
    };
    this.#openStream("bootstrap", session.attempt_id);
  }

  // The reason this browser cannot play the session's video codec, or "".
  videoProblem() {
    const codec = this.session.video_codec || "h264";
    if (videoChoice(RTCRtpReceiver.getCapabilities("video"), codec)) return "";
    return "this browser cannot decode " + (codecNames[codec] || codec) + ", the video codec of this session";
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
    clearTimeout(this.answerTimer);
    clearInterval(this.recovery.timer);
    for (const stream of this.streams.values()) stream.channel.close();
    this.pc.close();
    this.dispatchEvent(new CustomEvent("closed", { detail: reason }));
  }

  // ---- negotiation

  async #offer(options = {}) {
    if (this.exchangeOpen) throw new Error("an offer awaits its answer");
    this.localEpoch += 1;
    this.exchangeOpen = true;
    const epoch = this.localEpoch;
    const offer = await this.pc.createOffer(options);
    // Candidates gathered for this description go out under its epoch (the
    // Host keeps those that arrive before the offer until it applies it).
    this.describedEpoch = epoch;
    // Ask for the Host's stereo Opus (the receiver's "stereo" parameter).
    await this.pc.setLocalDescription({ type: "offer", sdp: stereoOpus(offer.sdp) });
    let sdp = withoutCandidates(this.pc.localDescription.sdp);
    if (this.videoFormat?.rewrite) sdp = rewriteProfile(sdp, this.videoFormat.rewrite.from, this.videoFormat.rewrite.to);
    this.#send("offer", { type: "offer", sdp, negotiation_epoch: epoch });
    clearTimeout(this.answerTimer);
    this.answerTimer = setTimeout(() => {
      if (this.exchangeOpen && this.localEpoch === epoch) {
        this.close("the Host did not answer within " + answerLimitMs / 1000 + " s");
      }
    }, answerLimitMs);
  }

  async #answer(payload) {
    if (payload.type !== "answer" || !this.exchangeOpen || this.remotePending || payload.negotiation_epoch !== this.localEpoch) {
      throw new Error("an answer out of turn");
    }
    clearTimeout(this.answerTimer);
    let sdp = payload.sdp;
    if (this.videoFormat?.rewrite) sdp = rewriteProfile(sdp, this.videoFormat.rewrite.to, this.videoFormat.rewrite.from, true);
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
    if (this.recovery.state === "restarting" && this.recovery.restartPending) {
      this.recovery.restartPending = false;
      this.recovery.nextRestart = performance.now() + nextRestartMs;
    }
    this.#maybeRecovered();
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
    if (!Number.isInteger(message.media_epoch) || message.media_epoch < 1 || message.media_epoch > 2) {
      throw new Error("a media epoch out of range");
    }
    if (message.op === "pause_media" || message.op === "recovery_ready") {
      if (!sameJson(Object.keys(message).sort(), ["binding_digest", "media_epoch", "op"])) throw new Error(message.op + " members");
      const epoch = message.media_epoch;
      if (epoch < this.mediaEpoch) return;  // of an epoch already over
      if (message.op === "pause_media" && epoch === this.mediaEpoch + 1) {
        this.#connectivityLost(false);
        if (this.closed) return;
      }
      if (epoch !== this.mediaEpoch) throw new Error(message.op + " for media epoch " + epoch);
      if (message.op === "recovery_ready") this.recovery.peerReady = true;
      this.#maybeRecovered();
      return;
    }
    if (message.op === "media_boundary") {
      if (!sameJson(Object.keys(message).sort(), [...fenceMembers].sort())) throw new Error("media boundary members");
      const epoch = message.media_epoch;
      if (epoch < this.mediaEpoch) return;  // of an epoch already over
      if (epoch !== this.mediaEpoch) throw new Error("a media boundary for epoch " + epoch);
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
      if (this.mediaActive && !this.paused) this.#acknowledge(boundary);
      return;
    }
    throw new Error("unknown bootstrap operation " + message.op);
  }

  #acknowledge(boundary) {
    this.acceptedBoundary = boundary;
    this.pendingBoundary = null;
    this.#bootstrapSend({ op: "media_boundary_ack", ...boundary });
    this.#state(this.mediaEpoch === 1 ? "media flowing" : "media flowing again (media epoch " + this.mediaEpoch + ")");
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
    if (this.recovery.state === "idle") this.recovery.state = "armed";
    this.#openInput();
    this.#addMedia();
    this.#offer().catch((error) => this.close("media offer: " + error.message));
  }

  #addMedia() {
    const problem = this.videoProblem();
    if (problem) throw new Error(problem);
    const video = this.pc.addTransceiver("video", { direction: "recvonly", streams: [] });
    this.videoFormat = videoChoice(RTCRtpReceiver.getCapabilities("video"), this.session.video_codec || "h264");
    video.setCodecPreferences(this.videoFormat.codecs);
    const audio = this.pc.addTransceiver("audio", { direction: "recvonly" });
    const opus = RTCRtpReceiver.getCapabilities("audio").codecs.filter((c) => c.mimeType.toLowerCase() === "audio/opus");
    if (opus.length === 0) throw new Error("this browser decodes no Opus");
    audio.setCodecPreferences(opus);
    this.#state("digests agree; offering media");
  }

  // The input streams, when the binding grants input and none of that kind is open.
  #openInput() {
    if (!this.inputGranted) return;
    for (const kind of ["input", "input-ordered"]) {
      const open = [...this.streams.values()].some((stream) => stream.kind === kind && stream.channel.readyState !== "closed" &&
        stream.channel.readyState !== "closing");
      if (!open) this.#openStream(kind, freshStreamId());
    }
  }

  #closeInput() {
    for (const [id, stream] of this.streams) {
      if (stream.kind !== "input" && stream.kind !== "input-ordered") continue;
      stream.open = false;
      stream.channel.close();
      this.streams.delete(id);
    }
  }

  // ---- media recovery

  #recovering() {
    return this.recovery.state === "recovering" || this.recovery.state === "restarting";
  }

  // ICE disconnected or failed, or the Host paused media for the next epoch.
  #connectivityLost(failed) {
    const recovery = this.recovery;
    if (this.closed || recovery.state === "idle" || recovery.state === "ended") return;
    const now = performance.now();
    if (this.#recovering()) {
      if (failed && !recovery.restartPending) recovery.nextRestart = now;
      return;
    }
    if (recovery.used) {
      this.#endRecovery("the connection was lost again after a recovery");
      return;
    }
    recovery.used = true;
    recovery.state = "recovering";
    recovery.attemptDeadline = now + recoveryLimitMs;
    recovery.nextRestart = now + (failed ? 0 : firstRestartMs);
    // Pause: the next media epoch starts, with no boundary accepted yet.
    this.paused = true;
    this.mediaEpoch += 1;
    this.pendingBoundary = null;
    this.acceptedBoundary = null;
    recovery.readySent = false;
    recovery.peerReady = false;
    this.#state("recovering: media paused (the connection was lost)");
    try {
      this.#bootstrapSend({ op: "pause_media", media_epoch: this.mediaEpoch });
    } catch {
      // The Host learns of the pause from its own ICE state then.
    }
    // Release input: the Host releases every key and button it holds.
    this.#closeInput();
    this.dispatchEvent(new Event("input_released"));
    recovery.timer = setInterval(() => this.#recoveryTick(), recoveryTickMs);
  }

  #recoveryTick() {
    const recovery = this.recovery;
    if (this.closed || !this.#recovering()) {
      clearInterval(recovery.timer);
      return;
    }
    const now = performance.now();
    if (now >= recovery.attemptDeadline) {
      this.#endRecovery("the media recovery did not complete within " + recoveryLimitMs / 1000 + " s");
      return;
    }
    if (this.pc.signalingState === "stable" && !this.exchangeOpen && !recovery.restartPending &&
        now >= recovery.nextRestart && recovery.restarts < restartLimit) {
      recovery.restarts += 1;
      recovery.restartPending = true;
      recovery.state = "restarting";
      this.#state("reconnecting (ICE restart " + recovery.restarts + ")");
      this.#offer({ iceRestart: true }).catch((error) => this.close("restart offer: " + error.message));
    }
  }

  #maybeRecovered() {
    const recovery = this.recovery;
    if (this.closed || !this.#recovering() || !this.iceConnected) return;
    const bootstrap = this.streams.get(this.session.attempt_id);
    if (!bootstrap.open || bootstrap.channel.readyState !== "open" || this.exchangeOpen || this.remotePending ||
        this.pc.signalingState !== "stable" || this.localEpoch !== this.remoteEpoch) {
      return;
    }
    if (!recovery.readySent) {
      this.#bootstrapSend({ op: "recovery_ready", media_epoch: this.mediaEpoch });
      recovery.readySent = true;
    }
    if (!recovery.peerReady) return;
    if (performance.now() >= recovery.attemptDeadline) {
      this.#endRecovery("the media recovery did not complete within " + recoveryLimitMs / 1000 + " s");
      return;
    }
    // Resume: media of the new epoch flows once its boundary is acknowledged.
    recovery.state = "armed";
    recovery.restartPending = false;
    clearInterval(recovery.timer);
    this.paused = false;
    this.#state("recovered (media epoch " + this.mediaEpoch + ")");
    this.#openInput();
    if (this.pendingBoundary) this.#acknowledge(this.pendingBoundary);
  }

  #endRecovery(reason) {
    this.recovery.state = "ended";
    clearInterval(this.recovery.timer);
    this.close(reason);
  }

  #state(text) {
    this.dispatchEvent(new CustomEvent("state", { detail: text }));
  }
}
