// One signaling room: a Host endpoint and a Player endpoint, each admitted by
// its own token, and the service side of the calls liborv-signaling makes
// ("signaling:join", "sync", "send", "ack") with the messages it relays.
// Shared by the development service (server.js) and the test service
// (tests/services/signaling_service.js), which adds its own switches through
// the hooks. Runs on Node's one thread.
'use strict';

const other = (who) => (who === 'host' ? 'player' : 'host');

class Room {
  // config: { roomId, generation, host: { id, token }, player: { id, token } }
  // hooks (all optional):
  //   out(line)                    a happening, for the caller's log
  //   answer(name, ack, data)      acknowledges a call (default: success true)
  //   accept(who, payload)         whether a "send" may be relayed (default: yes)
  //   joinData(who, data)          the join answer's data, possibly altered
  //   gone(who)                    after the endpoint's socket disconnected
  constructor(config, hooks = {}) {
    this.roomId = config.roomId;
    this.generation = config.generation;
    this.endpoints = { host: config.host, player: config.player };
    this.hooks = hooks;
    this.sockets = { host: null, player: null };
    this.joined = { host: false, player: false };
    this.backlog = { host: [], player: [] };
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
    socket.on('signaling:join', (payload, ack) => {
      this.out({ ev: 'call', who, name: 'join', payload });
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
    socket.on('signaling:sync', (payload, ack) => {
      this.out({ ev: 'call', who, name: 'sync', payload });
      const messages = this.backlog[who];
      this.backlog[who] = [];
      this.answer('sync', ack, { messages });
    });
    socket.on('signaling:send', (payload, ack) => {
      this.out({ ev: 'call', who, name: 'send', payload });
      if (this.hooks.accept && !this.hooks.accept(who, payload)) {
        if (typeof ack === 'function') ack({ success: false, data: { accepted: false } });
        return;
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
      this.deliver(other(who), message);
      this.answer('send', ack, { accepted: true });
    });
    socket.on('signaling:ack', (payload, ack) => {
      this.out({ ev: 'call', who, name: 'ack', payload });
      this.answer('ack', ack, { accepted: true });
    });
  }

  // Pushes a message to a joined endpoint, or keeps it for its next sync.
  deliver(to, message) {
    const socket = this.sockets[to];
    if (socket && this.joined[to]) socket.emit('signaling:message', message);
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

module.exports = { Room, other };
