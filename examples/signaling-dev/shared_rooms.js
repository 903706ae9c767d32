// The rooms of a service that runs as several nodes: the same calls as
// room.js ("signaling:join", "sync", "send", "ack") with the same answers,
// but each room's state is shared through Redis (shared_state.js), so the
// Host may be connected to one node and the Player to another. A message for
// a side that has joined is pushed through the Socket.IO adapter to whichever
// node holds it; else it waits in the side's backlog. Runs on Node's one
// thread; each connection's calls are handled one after another, in order.
'use strict';
const { other, refuse } = require('./room.js');
const { Session, signalAccepted } = require('./session.js');

const refreshMs = 5000;

class SharedRooms {
  // io: the Socket.IO server (with the Redis adapter); state: a connected
  // SharedState; url: this node's URL; backlogLimit: the most messages kept
  // for a side that has not joined; rate: () => a fresh CallRate; turn: the
  // TURN credentials this node mints with each grant, or null.
  constructor(io, state, url, backlogLimit, rate, turn = null) {
    this.io = io;
    this.state = state;
    this.url = url;
    this.turn = turn;
    this.backlogLimit = backlogLimit;
    this.rate = rate;
    // The connections this node holds, by socket id: { socket, session, who }.
    this.held = new Map();
    this.timers = [
      setInterval(() => this.refresh(), refreshMs),
      setInterval(() => this.closeEnded(), 1000),
    ];
    for (const timer of this.timers) timer.unref();
  }

  // The Socket.IO room of side `who` of room `room` (on every node).
  static side(room, who) { return `${room}:${who}`; }

  // The session `name` as this node hands it out, or null.
  async session(name) {
    const found = await this.state.session(name);
    return found ? Session.fromRecord(found.record, this.url, found.expires, this.turn) : null;
  }

  // Admits a connection with `token`: null, with the side taken for `socket`,
  // or the refusal.
  async admit(socket, token) {
    const found = await this.state.token(token);
    const session = found && await this.session(found.name);
    if (!session) return 'unauthorized';
    const { who } = found;
    if (session.expired(who)) return 'expired';
    if (!await this.state.claim(session.roomId, who, socket.id)) return 'already connected';
    socket.data.session = session;
    socket.data.who = who;
    return null;
  }

  // Takes a connection `admit` let in.
  attach(socket) {
    const { session, who } = socket.data;
    const room = session.roomId;
    this.held.set(socket.id, { socket, session, who });
    socket.join(SharedRooms.side(room, who));
    socket.on('disconnect', () => {
      this.held.delete(socket.id);
      this.state.release(room, who, socket.id, rate.save())
        .then(() => this.io.to(SharedRooms.side(room, other(who))).emit('signaling:peer-disconnected', {}))
        .catch((error) => this.state.onError(error));
    });
    // One call at a time, in the order they came, each counted against the
    // side's rate (taken over from its last connection); one beyond it is
    // refused, and one that cannot be handled too, never left to end the process.
    const rate = this.rate();
    let queue = this.state.rate(room, who).then((saved) => rate.restore(saved)).catch(() => {});
    const on = (name, handler) => socket.on(`signaling:${name}`, (payload, ack) => {
      queue = queue.then(() => (rate.take() ? handler(payload, ack) : refuse(ack, rate.refusal)))
        .catch((error) => refuse(ack, `cannot handle ${name}: ${error.message}`));
    });
    const answer = (ack, data) => { if (typeof ack === 'function') ack({ success: true, data }); };
    on('join', async (payload, ack) => {
      const now = await this.session(session.name);
      if (!now || now.roomId !== room || now.expired(who)) return refuse(ack, 'expired');
      if (!await this.state.join(room, who, socket.id)) return refuse(ack, 'not connected');
      answer(ack, {
        roomId: room,
        endpointId: session.devices[who].device_id,
        peerEndpointId: session.devices[other(who)].device_id,
        generation: session.generation,
      });
    });
    on('sync', async (payload, ack) => {
      answer(ack, { messages: await this.state.drain(room, who) });
    });
    on('send', async (payload, ack) => {
      if (!signalAccepted(who, payload, session.generation)) return refuse(ack);
      const to = other(who);
      const message = {
        roomId: room,
        generation: session.generation,
        fromEndpointId: session.devices[who].device_id,
        messageId: payload.messageId,
        type: payload.type,
        payload: payload.payload,
      };
      const sent = await this.state.send(room, to, message, this.backlogLimit);
      if (!sent) return refuse(ack, `backlog full: the peer has ${this.backlogLimit} undelivered messages`);
      if (sent.live) {
        this.io.to(SharedRooms.side(room, to)).emit('signaling:message', { ...message, sequence: sent.sequence });
      }
      answer(ack, { accepted: true });
    });
    on('ack', async (payload, ack) => answer(ack, { accepted: true }));
  }

  // Closes room `room` on every node: both sides are told and let go.
  close(room) {
    const sides = [SharedRooms.side(room, 'host'), SharedRooms.side(room, 'player')];
    this.io.to(sides).emit('signaling:closed', {});
    this.io.in(sides).disconnectSockets(true);
  }

  // Keeps the sides this node holds taken.
  refresh() {
    const held = [...this.held.values()].map(({ socket, session, who }) => ({ room: session.roomId, who, socketId: socket.id }));
    this.state.refresh(held).catch((error) => this.state.onError(error));
  }

  // Lets go the connections of sessions that ended (every grant expired) or
  // were replaced, as the one-node service does.
  async closeEnded() {
    const held = [...this.held.values()];
    let rooms;
    try {
      rooms = await Promise.all(held.map(({ session }) => this.state.room(session.name)));
    } catch (error) {
      return this.state.onError(error);
    }
    held.forEach(({ socket, session }, i) => {
      if (rooms[i] === session.roomId || !socket.connected) return;
      socket.emit('signaling:closed', {});
      socket.disconnect(true);
    });
  }
}

module.exports = { SharedRooms };
