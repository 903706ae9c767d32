// A stand-in for the signaling service, for the tests: Socket.IO v4 over
// https on 127.0.0.1 with an OS-chosen port, one room with a host and a
// player endpoint (the room logic is the development service's,
// examples/signaling-dev/room.js; this file adds the tests' switches and
// commands).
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
const path = require('path');
const readline = require('readline');
const { Server } = require('socket.io');
const { Room } = require(path.join(__dirname, '..', '..', 'examples', 'signaling-dev', 'room.js'));

const config = JSON.parse(process.argv[2]);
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

const room = new Room(config.room, {
  out,
  answer: (name, ack, data) => {
    if (switches.silent.includes(name)) return;
    const response = { success: !switches.fail.includes(name), data };
    if (switches.twoArgAck) ack(response, {}); else ack(response);
  },
  joinData: (who, data) => (switches.joinRoomId ? Object.assign(data, { roomId: switches.joinRoomId }) : data),
});

io.use((socket, next) => {
  const who = room.who(socket.handshake.auth && socket.handshake.auth.token);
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
  socket.conn.on('packet', (packet) => { if (packet.type === 'pong') out({ ev: 'pong', who }); });
  room.attach(socket, who);
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const command = JSON.parse(line);
  const socket = command.to && room.sockets[command.to];
  switch (command.op) {
    case 'set': switches = Object.assign(switches, command.switches); break;
    case 'push': if (socket) socket.emit('signaling:message', command.message); break;
    case 'queue': room.backlog[command.to].push(command.message); break;
    case 'closed': if (socket) socket.emit('signaling:closed', {}); break;
    case 'peer_disconnected': if (socket) socket.emit('signaling:peer-disconnected', {}); break;
    case 'disconnect': if (socket) socket.disconnect(true); break;
    default: break;
  }
  out({ ev: 'done', op: command.op });
}).on('close', () => process.exit(0));

server.listen(0, '127.0.0.1', () => out({ ev: 'listening', port: server.address().port }));
