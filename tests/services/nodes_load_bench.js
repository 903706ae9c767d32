// Load on the development signaling service (examples/signaling-dev) as one
// node and as two nodes sharing a redis-server, in the same run, on the
// loopback only: SESSIONS sessions join (the Host on node A, the Player on
// node B), then in each the Player sends an offer, the Host answers, and each
// side sends CANDIDATES candidates, while every session stays connected. Every signal's
// relay latency is timed from the send to its arrival at the other side;
// memory per session is the growth of the service's processes' resident
// memory (the nodes' and Redis's) from before the sessions to after them,
// while all are still connected. Then 20 sessions play one after another
// ("alone": the relay latency without load). Prints a table of medians and p99s.
//
//   node nodes_load_bench.js [SESSIONS] [CANDIDATES]   (default 500 and 20)
// Bounded: at most 64 sessions joining or relaying at a time, every wait limited,
// the whole run ends within 10 minutes.
'use strict';
const { spawn, fork, execFileSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { io } = require('socket.io-client');

const sessions = Math.min(Math.max(Number(process.argv[2] || 500), 1), 2000);
const candidates = Math.min(Math.max(Number(process.argv[3] || 20), 0), 100);
// The client side is spread over this many processes, each with this many
// sessions joining or relaying at a time.
const workers = 4;
const perWorker = 16;
const server = path.join(__dirname, '..', '..', 'examples', 'signaling-dev', 'server.js');
const scratch = process.argv[2] === '--worker' ? '' : fs.mkdtempSync(path.join(os.tmpdir(), 'orv-nodes-bench-'));
const children = [];

if (scratch) setTimeout(() => fail('the run took longer than 10 minutes'), 600000).unref();
function fail(text) {
  process.stderr.write(`nodes_load_bench: ${text}\n`);
  cleanUp();
  process.exit(1);
}
function cleanUp() {
  for (const child of children) child.kill('SIGKILL');
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
}

const freePort = () => new Promise((resolve, reject) => {
  const probe = net.createServer().listen(0, '127.0.0.1', () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  }).on('error', reject);
});

// Starts a program; resolves once a line of its output matches `ready` (within 20 s).
function start(command, args, ready) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(child);
    let text = '';
    const timer = setTimeout(() => reject(new Error(`${command} not ready: ${text}`)), 20000);
    const take = (chunk) => {
      text += chunk;
      if (ready.test(text)) { clearTimeout(timer); resolve({ child, text }); }
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`${command} ended (${code}): ${text}`)); });
  });
}

const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

const withTimeout = (promise, ms, what) => Promise.race([promise,
  new Promise((resolve, reject) => setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms).unref())]);

function call(socket, name, payload) {
  return withTimeout(socket.emitWithAck('signaling:' + name, payload), 20000, name).then((answer) => {
    if (!answer || answer.success !== true) throw new Error(`${name} refused: ${JSON.stringify(answer)}`);
    return answer.data;
  });
}

function connect(url, token, ca) {
  const socket = io(url, { transports: ['websocket'], auth: { token }, ca, reconnection: false, forceNew: true });
  return withTimeout(new Promise((resolve, reject) => {
    socket.on('connect', () => resolve(socket));
    socket.on('connect_error', reject);
  }), 20000, 'connect');
}

async function post(url, pathName, token, ca) {
  const https = require('https');
  return withTimeout(new Promise((resolve, reject) => {
    const request = https.request(url + pathName, { method: 'POST', ca, headers: { authorization: `Bearer ${token}` } },
      (response) => {
        let body = '';
        response.on('data', (chunk) => { body += chunk; });
        response.on('end', () => (response.statusCode === 200 ? resolve(JSON.parse(body)) : reject(new Error(body))));
      });
    request.on('error', reject);
    request.end();
  }), 20000, 'create');
}

const signal = (type, payload) => ({ transport_version: 10, transport_epoch: 1, ...payload });
const sdp = 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n' + 'a=x-filler:0123456789abcdef\r\n'.repeat(100);

// One session's two sides connected (the Host to `hostUrl`, the Player to
// `playerUrl`) and joined.
async function joinSession(session, hostUrl, playerUrl, ca) {
  const grant = (who) => session[who].signaling.response.grant;
  const [host, player] = await Promise.all([connect(hostUrl, grant('host').token, ca),
    connect(playerUrl, grant('player').token, ca)]);
  for (const s of [host, player]) { await call(s, 'join', {}); await call(s, 'sync', {}); }
  return { host, player };
}

// A joined session's signals: the offer, the answer, then the candidates of
// each side; the latencies (ms) of its signals.
async function relaySession({ host, player }) {
  const latencies = [];
  const sentAt = new Map();
  const waiting = new Map();  // messageId -> resolve
  const arrive = (message) => {
    const at = process.hrtime.bigint();
    const sent = sentAt.get(message.messageId);
    if (sent !== undefined) latencies.push(Number(at - sent) / 1e6);
    const done = waiting.get(message.messageId);
    if (done) { waiting.delete(message.messageId); done(message); }
  };
  host.on('signaling:message', arrive);
  player.on('signaling:message', arrive);
  let id = 0;
  const send = async (from, type, payload) => {
    const messageId = `m-${++id}`;
    const arrived = withTimeout(new Promise((resolve) => waiting.set(messageId, resolve)), 20000, `relay of ${type}`);
    sentAt.set(messageId, process.hrtime.bigint());
    await call(from, 'send', { messageId, generation: 1, type, payload });
    return { arrived };  // once accepted
  };
  await (await send(player, 'offer', signal('offer', { negotiation_epoch: 1, type: 'offer', sdp }))).arrived;
  await (await send(host, 'answer', signal('answer', { negotiation_epoch: 1, type: 'answer', sdp }))).arrived;
  // Each candidate is sent once the previous one was accepted.
  const trickle = async (from, side) => {
    const arrivals = [];
    for (let i = 0; i < candidates; i++) {
      arrivals.push((await send(from, 'candidate', signal('candidate', {
        negotiation_epoch: 1, candidate: `candidate:${i} 1 udp 2122260223 127.0.0.${side} ${50000 + i} typ host`,
        mid: '0', mline: 0,
      }))).arrived);
    }
    await Promise.all(arrivals);
  };
  await Promise.all([trickle(host, 1), trickle(player, 2)]);
  return latencies;
}

// Runs `items` through `work` with at most `limit` at a time.
async function bounded(items, limit, work) {
  const results = new Array(items.length);
  let next = 0;
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, async () => {
    while (next < items.length) {
      const i = next++;
      results[i] = await work(items[i], i);
    }
  }));
  return results;
}

// A worker process: plays the sessions it is given, told by its parent when
// to join, when to relay and when to let go.
function worker() {
  let joined = [];
  process.on('message', async (order) => {
    try {
      if (order.op === 'join') {
        const ca = Buffer.from(order.ca);
        joined = await bounded(order.sessions, order.atOnce, (session) => joinSession(session, order.hostUrl, order.playerUrl, ca));
        process.send({ op: 'joined' });
      } else if (order.op === 'relay') {
        const latencies = (await bounded(joined, order.atOnce, relaySession)).flat();
        process.send({ op: 'relayed', latencies });
      } else if (order.op === 'close') {
        for (const j of joined) { j.host.close(); j.player.close(); }
        process.exit(0);
      }
    } catch (error) {
      process.send({ op: 'failed', error: error.message });
    }
  });
}

// Sessions made through the first node: their grants.
function create(url, admin, ca, prefix, count) {
  return bounded(Array.from({ length: count }, (_, i) => i), 32, (i) => post(url, `/sessions/${prefix}-${i}`, admin, ca));
}

// Plays `made` sessions in `count` worker processes, `atOnce` at a time in
// each: every session joins (the Host on `hostUrl`, the Player on
// `playerUrl`), then they all relay, then `relayedAll` runs while all are
// still connected. The latencies of every signal and the seconds the relaying took.
async function play(made, hostUrl, playerUrl, ca, relayedAll, count = workers, atOnce = perWorker) {
  const pool = Array.from({ length: count }, () => fork(__filename, ['--worker'], { stdio: 'inherit' }));
  children.push(...pool);
  const answers = (op) => Promise.all(pool.map((w) => withTimeout(new Promise((resolve, reject) => {
    const take = (message) => {
      if (message.op === 'failed') reject(new Error(message.error));
      else if (message.op === op) { w.off('message', take); resolve(message); }
    };
    w.on('message', take);
  }), 120000, op)));
  const joined = answers('joined');
  pool.forEach((w, i) => w.send({ op: 'join', hostUrl, playerUrl, ca: ca.toString(), atOnce,
    sessions: made.filter((_, k) => k % count === i) }));
  await joined;
  const relayed = answers('relayed');
  const started = process.hrtime.bigint();
  for (const w of pool) w.send({ op: 'relay', atOnce });
  const latencies = (await relayed).flatMap((m) => m.latencies);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  relayedAll();
  for (const w of pool) w.send({ op: 'close' });
  return { latencies, seconds };
}

function figures(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.round(q * (sorted.length - 1))];
  return { p50: at(0.5), p99: at(0.99), count: sorted.length };
}

// One configuration: `nodeCount` nodes (sharing Redis when `redis`).
async function measure(label, nodeCount, redis) {
  const state = path.join(scratch, 'state');
  const redisArgs = redis ? ['--redis', redis.url] : [];
  const nodes = [];
  for (let i = 0; i < nodeCount; i++) {
    const port = await freePort();
    const { child, text } = await start(process.execPath,
      [server, '--listen', `127.0.0.1:${port}`, '--state', state, ...redisArgs], /orv-signaling-dev: listening/);
    nodes.push({ child, url: `https://127.0.0.1:${port}`, admin: /administrator token (\S+)/.exec(text)[1] });
  }
  const ca = fs.readFileSync(path.join(state, 'ca.pem'));
  const pids = [...nodes.map((n) => n.child.pid), ...(redis ? [redis.child.pid] : [])];
  const hostUrl = nodes[0].url;
  const playerUrl = nodes[nodes.length - 1].url;  // node B when there are two
  const admin = nodes[0].admin;
  // Warm-up: a few sessions played and let go before the measured ones.
  await play(await create(hostUrl, admin, ca, 'warm', 40), hostUrl, playerUrl, ca, () => {});
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const before = pids.map(rssKiB);
  const made = await create(hostUrl, admin, ca, 'load', sessions);
  let after = before;
  const { latencies, seconds } = await play(made, hostUrl, playerUrl, ca, () => { after = pids.map(rssKiB); });
  // Then a few sessions one after another, nothing else going on: the relay
  // latency without load.
  const quiet = await play(await create(hostUrl, admin, ca, 'quiet', 20), hostUrl, playerUrl, ca, () => {}, 1, 1);
  for (const n of nodes) n.child.kill('SIGKILL');
  const grown = after.reduce((sum, v, i) => sum + v - before[i], 0);
  const unloaded = figures(quiet.latencies);
  return { label, ...figures(latencies), perSessionKiB: grown / sessions, seconds, quietP50: unloaded.p50,
    quietP99: unloaded.p99 };
}

async function main() {
  const redisPort = await freePort();
  const redisServer = await start('redis-server', ['--port', String(redisPort), '--bind', '127.0.0.1', '--save', '',
    '--appendonly', 'no'], /Ready to accept connections/);
  const redis = { child: redisServer.child, url: `redis://127.0.0.1:${redisPort}` };
  const flush = () => execFileSync('redis-cli', ['-p', String(redisPort), 'flushall'], { stdio: 'ignore' });
  const rows = [];
  rows.push(await measure('one node', 1, null));
  rows.push(await measure('one node, Redis', 1, redis));
  flush();
  rows.push(await measure('two nodes, Redis', 2, redis));
  process.stdout.write(`signaling service under load: ${sessions} sessions joined, then each relaying an offer, ` +
    `an answer and ${candidates} candidates from each side (${workers} client processes, ${perWorker} sessions ` +
    'relaying at a time in each), TLS on loopback\n');
  process.stdout.write(`${'service'.padEnd(20)} ${'signals'.padStart(8)} ${'p50 ms'.padStart(9)} ${'p99 ms'.padStart(9)} ` +
    `${'KiB/session'.padStart(12)} ${'relay s'.padStart(8)} ${'alone p50'.padStart(10)} ${'alone p99'.padStart(10)}\n`);
  for (const r of rows) {
    process.stdout.write(`${r.label.padEnd(20)} ${String(r.count).padStart(8)} ${r.p50.toFixed(3).padStart(9)} ` +
      `${r.p99.toFixed(3).padStart(9)} ${r.perSessionKiB.toFixed(1).padStart(12)} ${r.seconds.toFixed(2).padStart(8)} ` +
      `${r.quietP50.toFixed(3).padStart(10)} ${r.quietP99.toFixed(3).padStart(10)}\n`);
  }
  const expected = sessions * (2 + 2 * candidates);
  for (const r of rows) if (r.count !== expected) fail(`${r.label}: ${r.count} of ${expected} signals timed`);
  cleanUp();
  process.exit(0);
}

if (process.argv[2] === '--worker') worker();
else main().catch((error) => fail(error.stack || error.message));
