// The Player's connection to the signaling service over the Socket.IO
// browser client (loaded by index.html as the global `io`): join the room,
// catch up, relay signals with acknowledgements and drop repeated message
// ids. Events: "joined", "signal" (detail: {type, payload}), "peer_gone",
// "closed" (detail: reason).

const callLimitMs = 8000;
const seenLimit = 512;

export class Signaling extends EventTarget {
  constructor(grant) {
    super();
    this.grant = grant.signaling.response.grant;
    this.ownEndpoint = grant.signaling.self.device_id;
    this.peerEndpoint = grant.signaling.peer.device_id;
    this.seen = new Map();  // message id -> signal text, oldest first
    this.joined = false;
    this.closed = false;
    this.socket = io({ transports: ["websocket"], reconnection: false, auth: { token: this.grant.token } });
    this.socket.on("connect", () => this.#join().catch((error) => this.close("join: " + error.message)));
    this.socket.on("connect_error", (error) => this.close("cannot connect: " + error.message));
    this.socket.on("disconnect", () => this.close("the signaling connection closed"));
    this.socket.on("signaling:message", (message) => this.#receive(message).catch((error) => this.close("message: " + error.message)));
    this.socket.on("signaling:closed", () => this.close("the room was closed"));
    this.socket.on("signaling:peer-disconnected", () => this.dispatchEvent(new Event("peer_gone")));
  }

  async send(signal) {
    if (!this.joined) throw new Error("not joined");
    const data = await this.#call("send", { messageId: crypto.randomUUID(), generation: this.grant.generation, ...signal });
    if (data.accepted !== true) throw new Error("the service refused a " + signal.type);
  }

  close(reason) {
    if (this.closed) return;
    this.closed = true;
    this.socket.disconnect();
    this.dispatchEvent(new CustomEvent("closed", { detail: reason }));
  }

  async #call(name, payload) {
    const response = await this.socket.timeout(callLimitMs).emitWithAck("signaling:" + name, payload);
    if (!response || response.success !== true) throw new Error(name + " refused: " + JSON.stringify(response));
    return response.data;
  }

  async #join() {
    const data = await this.#call("join", {});
    if (data.roomId !== this.grant.roomId || data.endpointId !== this.ownEndpoint ||
        data.peerEndpointId !== this.peerEndpoint || data.generation !== this.grant.generation) {
      throw new Error("joined another room");
    }
    this.joined = true;
    this.dispatchEvent(new Event("joined"));
    const caught = await this.#call("sync", {});
    for (const message of caught.messages) await this.#receive(message);
  }

  async #receive(message) {
    if (this.closed) return;
    if (message.roomId !== this.grant.roomId || message.generation !== this.grant.generation ||
        message.fromEndpointId !== this.peerEndpoint || typeof message.messageId !== "string") {
      throw new Error("a message from elsewhere");
    }
    const text = JSON.stringify([message.type, message.payload]);
    const earlier = this.seen.get(message.messageId);
    if (earlier !== undefined && earlier !== text) throw new Error("a message id reused for another signal");
    if (earlier === undefined) {
      this.seen.set(message.messageId, text);
      if (this.seen.size > seenLimit) this.seen.delete(this.seen.keys().next().value);
      this.dispatchEvent(new CustomEvent("signal", { detail: { type: message.type, payload: message.payload } }));
    }
    const data = await this.#call("ack", { messageId: message.messageId, generation: this.grant.generation });
    if (data.accepted !== true) throw new Error("ack refused");
  }
}
