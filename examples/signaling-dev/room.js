// One signaling room: a Host endpoint and a Player endpoint, each admitted by
// its own token, and the service side of the calls liborv-signaling makes
// ("signaling:join", "sync", "send", "ack") with the messages it relays.
// Shared by the development service (server.js) and the test service
// (tests/services/signaling_service.js), which adds its own switches through
// the hooks. Runs on Node's one thread.
'use strict';

const other = (who) => (who === 'host' ? 'player' : 'host');

class Room {
  // config: { roomId, generation, host: { id, token }, player: { id, token },
  //   backlogLimit (optional): the most messages kept for an endpoint that has
  //   not joined; a send beyond it is refused }
  // hooks (all optional):
  //   out(line)                    a happening, for the caller's log
  //   answer(name, ack, data)      acknowledges a call (default: success true)
  //   accept(who, payload)         whether a "send" may be relayed (default: yes)
  //   joinData(who, data)          the join answer's data, possibly altered
  //   gone(who)                    after the endpoint's socket disconnected
  //   admit(who)                   null when `who` may join now, else the refusal
  constructor(config, hooks = {}) {
    this.roomId = config.roomId;
    this.generation = config.generation;
    this.endpoints = { host: config.host, player: config.player };
    this.hooks = hooks;
    this.sockets = { host: null, player: null };
    this.joined = { host: false, player: false };
    this.backlog = { host: [], player: [] };
    this.backlogLimit = config.backlogLimit ?? Infinity;
    this.sequence = 0;
  }

  // 'host' or 'player' for a token of this room, else undefined.
  who(token) {
    return ['host', 'player'].find((w) => typeof token === 'string' && this.endpoints[w].token === token);
  }

  out(line) { if (this.hooks.out) this.hooks.out(line); }

  answer(name, ack, data) {
    if (typeof ack !== 'function') return;
    if (this.hooks.answer) this.hooks.answer(name, ack, data);
    else ack({ success: true, data });
  }

  // Takes the connected socket of endpoint `who` (a later socket replaces an earlier one).
  attach(socket, who) {
    this.sockets[who] = socket;
    this.out({ ev: 'connected', who });
    socket.on('disconnect', () => {
      if (this.sockets[who] === socket) { this.sockets[who] = null; this.joined[who] = false; }
      this.out({ ev: 'disconnected', who });
      if (this.hooks.gone) this.hooks.gone(who);
    });
    // A call that cannot be handled (a malformed payload) is refused, never
    // left to end the process.
    const on = (name, handler) => socket.on(`signaling:${name}`, (payload, ack) => {
      this.out({ ev: 'call', who, name, payload });
      try {
        handler(payload, ack);
      } catch (error) {
        refuse(ack, `cannot handle ${name}: ${error.message}`);
      }
    });
    on('join', (payload, ack) => {
      const refusal = this.hooks.admit ? this.hooks.admit(who) : null;
      if (refusal) return refuse(ack, refusal);
      this.joined[who] = true;
      let data = {
        roomId: this.roomId,
        endpointId: this.endpoints[who].id,
        peerEndpointId: this.endpoints[other(who)].id,
        generation: this.generation,
      };
      if (this.hooks.joinData) data = this.hooks.joinData(who, data);
      this.answer('join', ack, data);
    });
    on('sync', (payload, ack) => {
      const messages = this.backlog[who];
      this.backlog[who] = [];
      this.answer('sync', ack, { messages });
    });
    on('send', (payload, ack) => {
      if (this.hooks.accept && !this.hooks.accept(who, payload)) return refuse(ack);
      const to = other(who);
      if (!this.reachable(to) && this.backlog[to].length >= this.backlogLimit) {
        return refuse(ack, `backlog full: the peer has ${this.backlogLimit} undelivered messages`);
      }
      const message = {
        roomId: this.roomId,
        generation: this.generation,
        fromEndpointId: this.endpoints[who].id,
        sequence: ++this.sequence,
        messageId: payload.messageId,
        type: payload.type,
        payload: payload.payload,
      };
      this.deliver(to, message);
      this.answer('send', ack, { accepted: true });
    });
    on('ack', (payload, ack) => {
      this.answer('ack', ack, { accepted: true });
    });
  }

  // Whether a message to `to` is pushed at once (else it waits in the backlog).
  reachable(to) { return Boolean(this.sockets[to] && this.joined[to]); }

  // Pushes a message to a joined endpoint, or keeps it for its next sync.
  deliver(to, message) {
    if (this.reachable(to)) this.sockets[to].emit('signaling:message', message);
    else this.backlog[to].push(message);
  }

  // Tells both endpoints that the room is closed and lets them go.
  close() {
    for (const who of ['host', 'player']) {
      const socket = this.sockets[who];
      if (socket) { socket.emit('signaling:closed', {}); socket.disconnect(true); }
    }
  }
}

// Answers a call with success false (and the reason, when there is one).
function refuse(ack, error) {
  if (typeof ack !== 'function') return;
  const response = { success: false, data: { accepted: false } };
  if (error) response.error = error;
  ack(response);
}

module.exports = { Room, other, refuse };
