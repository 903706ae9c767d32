// A stand-in for the signaling service, for the tests: Socket.IO v4 over
// https on 127.0.0.1 with an OS-chosen port, one room with a host and a
// player endpoint.
//
//   node signaling_service.js '<config JSON>'
// config: { cert, key: PEM file paths; tls: extra https options (minVersion,
//   maxVersion, ciphers); pingInterval, pingTimeout (ms); room: { roomId,
//   generation, host: { id, token }, player: { id, token } }; switches }
//
// Writes one JSON line per happening to stdout ({"ev":"listening","port"},
// "connected", "denied", "call", "disconnected", "pong"). Reads one JSON
// command per line from stdin: {"op":"set","switches":{...}},
// {"op":"push","to":"host"|"player","message":{...}} (a raw
// "signaling:message"), {"op":"queue","to",...,"message"} (kept for the next
// sync), {"op":"closed","to"}, {"op":"peer_disconnected","to"},
// {"op":"disconnect","to"}.
//
// Switches: joinRoomId (answer join with this room id), twoArgAck (every
// acknowledgement carries a second argument), silent: [call names never
// acknowledged], fail: [call names answered with success false].
'use strict';
const fs = require('fs');
const https = require('https');
const readline = require('readline');
const { Server } = require('socket.io');

const config = JSON.parse(process.argv[2]);
const room = config.room;
let switches = Object.assign({ silent: [], fail: [] }, config.switches || {});
const out = (line) => process.stdout.write(JSON.stringify(line) + '\n');

const server = https.createServer(Object.assign({
  cert: fs.readFileSync(config.cert),
  key: fs.readFileSync(config.key),
}, config.tls || {}));
const io = new Server(server, {
  transports: ['websocket'],
  pingInterval: config.pingInterval || 25000,
  pingTimeout: config.pingTimeout || 20000,
  maxHttpBufferSize: 4e6,
});

const sockets = { host: null, player: null };
const joined = { host: false, player: false };
const backlog = { host: [], player: [] };
let sequence = 0;
const other = (who) => (who === 'host' ? 'player' : 'host');

io.use((socket, next) => {
  const token = socket.handshake.auth && socket.handshake.auth.token;
  const who = ['host', 'player'].find((w) => room[w].token === token);
  if (!who) {
    out({ ev: 'denied' });
    const error = new Error('unauthorized');
    error.data = { code: 'token' };
    return next(error);
  }
  socket.data.who = who;
  next();
});

io.on('connection', (socket) => {
  const who = socket.data.who;
  sockets[who] = socket;
  out({ ev: 'connected', who });
  socket.conn.on('packet', (packet) => { if (packet.type === 'pong') out({ ev: 'pong', who }); });
  socket.on('disconnect', () => {
    if (sockets[who] === socket) { sockets[who] = null; joined[who] = false; }
    out({ ev: 'disconnected', who });
  });
  const answer = (name, ack, data) => {
    if (typeof ack !== 'function' || switches.silent.includes(name)) return;
    const response = { success: !switches.fail.includes(name), data };
    if (switches.twoArgAck) ack(response, {}); else ack(response);
  };
  socket.on('signaling:join', (payload, ack) => {
    out({ ev: 'call', who, name: 'join', payload });
    joined[who] = true;
    answer('join', ack, {
      roomId: switches.joinRoomId || room.roomId,
      endpointId: room[who].id,
      peerEndpointId: room[other(who)].id,
      generation: room.generation,
    });
  });
  socket.on('signaling:sync', (payload, ack) => {
    out({ ev: 'call', who, name: 'sync', payload });
    const messages = backlog[who];
    backlog[who] = [];
    answer('sync', ack, { messages });
  });
  socket.on('signaling:send', (payload, ack) => {
    out({ ev: 'call', who, name: 'send', payload });
    const message = {
      roomId: room.roomId,
      generation: room.generation,
      fromEndpointId: room[who].id,
      sequence: ++sequence,
      messageId: payload.messageId,
      type: payload.type,
      payload: payload.payload,
    };
    const to = other(who);
    if (sockets[to] && joined[to]) sockets[to].emit('signaling:message', message);
    else backlog[to].push(message);
    answer('send', ack, { accepted: true });
  });
  socket.on('signaling:ack', (payload, ack) => {
    out({ ev: 'call', who, name: 'ack', payload });
    answer('ack', ack, { accepted: true });
  });
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const command = JSON.parse(line);
  const socket = command.to && sockets[command.to];
  switch (command.op) {
    case 'set': switches = Object.assign(switches, command.switches); break;
    case 'push': if (socket) socket.emit('signaling:message', command.message); break;
    case 'queue': backlog[command.to].push(command.message); break;
    case 'closed': if (socket) socket.emit('signaling:closed', {}); break;
    case 'peer_disconnected': if (socket) socket.emit('signaling:peer-disconnected', {}); break;
    case 'disconnect': if (socket) socket.disconnect(true); break;
    default: break;
  }
  out({ ev: 'done', op: command.op });
}).on('close', () => process.exit(0));

server.listen(0, '127.0.0.1', () => out({ ev: 'listening', port: server.address().port }));
