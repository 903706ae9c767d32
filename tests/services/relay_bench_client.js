// Node's own socket.io-client relaying signals Host -> service -> Player, the
// reference figure for the signaling relay benchmark.
//
//   node relay_bench_client.js '{"url","ca","room":{...},"count","warmup"}'
// Prints one JSON line: {"latencies_ms":[...]} for the timed signals.
'use strict';
const fs = require('fs');
const { io } = require('socket.io-client');

const config = JSON.parse(process.argv[2]);
const room = config.room;
const ca = fs.readFileSync(config.ca);
const open = (token) => io(config.url, { transports: ['websocket'], auth: { token }, ca, reconnection: false });

function call(socket, name, payload) {
  return new Promise((resolve, reject) => socket.emit('signaling:' + name, payload, (response) =>
    (response && response.success ? resolve(response.data) : reject(new Error(name)))));
}

async function main() {
  const host = open(room.host.token);
  const player = open(room.player.token);
  await Promise.all([host, player].map((s) => new Promise((resolve, reject) => {
    s.on('connect', resolve);
    s.on('connect_error', reject);
  })));
  for (const s of [host, player]) { await call(s, 'join', {}); await call(s, 'sync', {}); }

  let waiting = null;
  player.on('signaling:message', (message) => {
    const now = process.hrtime.bigint();
    call(player, 'ack', { messageId: message.messageId, generation: room.generation }).catch(() => {});
    if (waiting) { const done = waiting; waiting = null; done(now); }
  });
  const latencies = [];
  const total = config.warmup + config.count;
  for (let i = 0; i < total; i++) {
    const arrived = new Promise((resolve) => { waiting = resolve; });
    const start = process.hrtime.bigint();
    call(host, 'send', {
      messageId: 'node-' + i, generation: room.generation, type: 'candidate',
      payload: { transport_version: 10, transport_epoch: 5, negotiation_epoch: 1,
        candidate: 'candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host', mid: '0', mline: 0 },
    }).catch(() => {});
    const end = await arrived;
    if (i >= config.warmup) latencies.push(Number(end - start) / 1e6);
  }
  process.stdout.write(JSON.stringify({ latencies_ms: latencies }) + '\n');
  host.close();
  player.close();
}

main().catch((error) => { process.stderr.write(String(error) + '\n'); process.exit(1); });
