#!/usr/bin/env node
// orv-signaling-dev: a development signaling service for ORV Stream. Over
// https only, with a CA of its own; creates sessions and hands out the Host's
// and the Player's grants; relays signals between them (room.js); serves a
// static web folder at "/". See README.md beside this file.
//
//   node server.js [--listen ADDRESS:PORT] [--public HOST] [--state DIR] [--web DIR] [--grant-seconds N]
//                  [--turn-url URL ... --turn-secret-file FILE] [--redis redis://HOST:PORT]
//
// With --redis, this process is one node of a service that runs as several:
// sessions, rooms and the administrator token are shared through that Redis
// (shared_state.js, shared_rooms.js), so each side may use any node.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const os = require('os');
const path = require('path');
const { Server } = require('socket.io');
const { CallRate } = require('./call_rate.js');
const { Room, refuse } = require('./room.js');
const { makeCertificates, alternativeNames } = require('./certificates.js');
const { serveStatic } = require('./static_files.js');
const { Session, signalAccepted, backlogLimit } = require('./session.js');
const { loadTurnCredentials } = require('./turn_credentials.js');
const { SharedState, nodeName } = require('./shared_state.js');
const { SharedRooms } = require('./shared_rooms.js');

function fail(text) {
  process.stderr.write(`orv-signaling-dev: ${text}\n`);
  process.exit(2);
}

function parseArguments(args) {
  const stateHome = process.env.XDG_STATE_HOME || path.join(os.homedir(), '.local', 'state');
  const options = {
    listen: '127.0.0.1:47900', public: '', state: path.join(stateHome, 'orv-signaling-dev'), web: '', grantSeconds: 120,
    turnUrls: [], turnSecretFile: '', redis: '',
  };
  for (let i = 0; i < args.length; i += 2) {
    const name = args[i];
    if (name === '--help' || name === '-h') {
      process.stdout.write('Usage: node server.js [--listen ADDRESS:PORT] [--public HOST] [--state DIR] [--web DIR] [--grant-seconds N]\n' +
        '       [--turn-url URL ... --turn-secret-file FILE] [--redis redis://HOST:PORT]\n' +
        'See README.md beside server.js.\n');
      process.exit(0);
    }
    const value = args[i + 1];
    if (value === undefined) fail(`${name} needs a value`);
    if (name === '--listen') options.listen = value;
    else if (name === '--public') options.public = value;
    else if (name === '--state') options.state = path.resolve(value);
    else if (name === '--web') options.web = path.resolve(value);
    else if (name === '--grant-seconds') options.grantSeconds = Number(value);
    else if (name === '--turn-url') options.turnUrls.push(value);
    else if (name === '--turn-secret-file') options.turnSecretFile = path.resolve(value);
    else if (name === '--redis') options.redis = value;
    else fail(`unknown option ${name}`);
  }
  const listen = /^([0-9.]+|\[[0-9a-fA-F:]+\]):([0-9]{1,5})$/.exec(options.listen);
  if (!listen || Number(listen[2]) < 1 || Number(listen[2]) > 65535) fail(`--listen needs ADDRESS:PORT, got ${options.listen}`);
  options.address = listen[1].replace(/^\[|\]$/g, '');
  options.port = Number(listen[2]);
  if (!Number.isInteger(options.grantSeconds) || options.grantSeconds < 1 || options.grantSeconds > 120) {
    fail('--grant-seconds needs a whole number of seconds within 1..120');
  }
  if (options.redis && !/^redis:\/\/[A-Za-z0-9.-]+:[0-9]{1,5}$/.test(options.redis)) {
    fail(`--redis needs redis://HOST:PORT, got ${options.redis}`);
  }
  if (!options.public) {
    if (options.address === '0.0.0.0' || options.address === '::') fail('listening on every address needs --public HOST');
    options.public = options.address;
  }
  if (!/^[A-Za-z0-9.-]{1,253}$/.test(options.public)) fail(`--public needs a host name or IPv4 address, got ${options.public}`);
  if (options.web && !fs.statSync(options.web, { throwIfNoEntry: false })?.isDirectory()) fail(`--web ${options.web} is not a folder`);
  if (options.web && within(realPath(options.state), fs.realpathSync(options.web))) {
    fail(`--state ${options.state} is inside --web ${options.web}: the CA's key would be served`);
  }
  return options;
}

// The real path of `target`, which need not exist yet: its nearest existing
// folder resolved, the rest appended.
function realPath(target) {
  const rest = [];
  let at = path.resolve(target);
  for (;;) {
    try {
      return path.join(fs.realpathSync(at), ...rest.reverse());
    } catch {
      const parent = path.dirname(at);
      if (parent === at) return path.resolve(target);
      rest.push(path.basename(at));
      at = parent;
    }
  }
}

const within = (inner, outer) => inner === outer || inner.startsWith(outer.endsWith(path.sep) ? outer : outer + path.sep);

const options = parseArguments(process.argv.slice(2));
// The TURN servers named in every grant, with credentials minted for it.
let turn;
try {
  turn = loadTurnCredentials(options.turnUrls, options.turnSecretFile);
} catch (error) {
  fail(error.message);
}
const url = `https://${options.public}:${options.port}`;
let files;
try {
  files = makeCertificates(options.state, [options.public, options.address]);
} catch (error) {
  fail(error.message);
}

// Who may create (or replace) sessions: the holder of this token, printed at
// start and kept in the state folder (mode 0600) for scripts.
// Every node of a shared service prints (and keeps) the first node's.
let adminToken = crypto.randomBytes(32).toString('base64url');
function keepAdminToken() {
  fs.writeFileSync(path.join(options.state, 'admin.token'), adminToken + '\n', { mode: 0o600 });
  fs.chmodSync(path.join(options.state, 'admin.token'), 0o600);
}

// The origins of pages this service serves: its names (as in its certificate)
// on its port. A request from any other page is refused.
const ownOrigins = new Set(alternativeNames([options.public, options.address])
  .map((entry) => entry.replace(/^(DNS|IP):/, ''))
  .map((host) => `https://${host.includes(':') ? `[${host}]` : host}:${options.port}`));

function crossOrigin(request) {
  const origin = request.headers.origin;
  if (origin !== undefined && !ownOrigins.has(origin)) return true;
  const site = request.headers['sec-fetch-site'];
  return site !== undefined && site !== 'same-origin' && site !== 'none';
}

function administrator(request) {
  const match = /^Bearer ([A-Za-z0-9_-]{1,128})$/.exec(request.headers.authorization || '');
  if (!match) return false;
  const given = Buffer.from(match[1]);
  const wanted = Buffer.from(adminToken);
  return given.length === wanted.length && crypto.timingSafeEqual(given, wanted);
}

// Sessions by name; rooms by token (each session has one room). With
// --redis, `shared` holds them instead, for every node.
const sessions = new Map();
let shared = null;

function createSession(name, query) {
  const old = sessions.get(name);
  if (old) old.room.close();
  const session = new Session(name, url, query, options.grantSeconds, turn);
  session.room = new Room(session.roomConfig(), {
    accept: (who, payload) => signalAccepted(who, payload, session.generation),
    admit: (who) => (session.expired(who) ? 'expired' : null),
    gone: (who) => {
      const peer = session.room.sockets[who === 'host' ? 'player' : 'host'];
      if (peer) peer.emit('signaling:peer-disconnected', {});
    },
  });
  sessions.set(name, session);
  return session;
}

// A session ends when every grant handed out for it has expired: its room is
// closed (liborv-signaling ends its connection at the grant's expiry too) and
// it is forgotten.
function removeExpiredSessions() {
  const now = Date.now();
  for (const [name, session] of sessions) {
    if (!session.over(now)) continue;
    sessions.delete(name);
    session.room.close();
  }
}
setInterval(removeExpiredSessions, 1000).unref();

function reply(response, status, body, headers = {}) {
  const text = JSON.stringify(body);
  response.writeHead(status, { 'content-type': 'application/json', 'cache-control': 'no-store', ...headers });
  response.end(text);
}

// The request's URL for an origin-form target ("/path?query"), else null:
// an absolute-form, authority-form or asterisk-form target is not ours to use.
function requestAddress(request) {
  if (typeof request.url !== 'string' || !request.url.startsWith('/') || request.url.startsWith('//')) return null;
  try {
    return new URL(request.url, url);
  } catch {
    return null;
  }
}

function route(request, response) {
  const address = requestAddress(request);
  if (!address) return reply(response, 400, { error: 'bad request target' });
  const match = /^\/sessions\/([A-Za-z0-9_-]{1,64})(?:\/(host|player))?$/.exec(address.pathname);
  if (match) {
    const [, name, role] = match;
    if (crossOrigin(request)) return reply(response, 403, { error: 'cross-origin request refused' });
    if (!role && request.method === 'POST') {
      if (!administrator(request)) {
        return reply(response, 401, { error: 'needs the administrator token (authorization: Bearer TOKEN)' },
          { 'www-authenticate': 'Bearer' });
      }
      let session;
      try {
        session = shared ? new Session(name, url, address.searchParams, options.grantSeconds, turn)
          : createSession(name, address.searchParams);
      } catch (error) {
        return reply(response, 400, { error: error.message });
      }
      const answer = { session: name, host: session.grant('host'), player: session.grant('player') };
      if (!shared) return reply(response, 200, answer);
      return shared.state.create(session).then((old) => {
        if (old) shared.close(old);
        reply(response, 200, answer);
      });
    }
    if (role && request.method === 'GET') {
      if (shared) return sharedGrant(response, name, role);
      const session = sessions.get(name);
      if (!session) return reply(response, 404, { error: 'no such session' });
      return reply(response, 200, session.grant(role));
    }
    return reply(response, 405, { error: 'method not allowed' });
  }
  if (options.web && (request.method === 'GET' || request.method === 'HEAD')) {
    // The path as sent, before URL parsing folds dot segments away: a request
    // that tries to climb out is refused, not quietly redirected.
    return serveStatic(options.web, request.url.split('?')[0], request, response);
  }
  reply(response, 404, { error: 'not found' });
}

// A grant of a shared session, recorded for every node.
async function sharedGrant(response, name, role) {
  const session = await shared.session(name);
  const grant = session && session.grant(role);
  if (!grant || !await shared.state.extend(session, role, session.expires[role])) {
    return reply(response, 404, { error: 'no such session' });
  }
  return reply(response, 200, grant);
}

// Every request gets an answer: one the handler could not take is a 400, and
// the service goes on.
function handle(request, response) {
  const failed = (error) => {
    process.stderr.write(`orv-signaling-dev: refused a request: ${error.message}\n`);
    if (!response.headersSent) reply(response, 400, { error: 'bad request' });
    else response.destroy();
  };
  try {
    Promise.resolve(route(request, response)).catch(failed);
  } catch (error) {
    failed(error);
  }
}

const server = https.createServer({
  cert: fs.readFileSync(files.serverCertificate),
  key: fs.readFileSync(files.serverKey),
  minVersion: 'TLSv1.2',
}, handle);
const io = new Server(server, { transports: ['websocket'], maxHttpBufferSize: 1e6 });

// A connection is admitted with a token of a live session whose grant for
// that side has not expired, and only while that side has no other live
// connection: a second one is refused ("already connected"), the first keeps
// the side.
io.use((socket, next) => {
  const refuse = (message) => {
    const error = new Error(message);
    error.data = { code: message === 'unauthorized' ? 'token' : message.replace(/ /g, '_') };
    return next(error);
  };
  const token = socket.handshake.auth && socket.handshake.auth.token;
  if (shared) {
    return shared.admit(socket, token).then((refusal) => (refusal ? refuse(refusal) : next()),
      (error) => refuse(`unavailable: ${error.message}`));
  }
  for (const session of sessions.values()) {
    const who = session.room.who(token);
    if (!who) continue;
    if (session.expired(who)) return refuse('expired');
    if (connected(session.room.sockets[who])) return refuse('already connected');
    socket.data.session = session;
    socket.data.who = who;
    return next();
  }
  return refuse('unauthorized');
});

const connected = (socket) => Boolean(socket && socket.connected);
// How many calls a connection may make (a side's, across its connections, on several nodes).
const callRate = () => new CallRate(200, 50);

io.on('connection', (socket) => {
  if (shared) return shared.attach(socket);
  const { session, who } = socket.data;
  if (sessions.get(session.name) !== session) return socket.disconnect(true);  // replaced meanwhile
  if (connected(session.room.sockets[who])) return socket.disconnect(true);  // another came first
  // Every call counts against the connection's rate; one beyond it is refused.
  const rate = callRate();
  socket.use((packet, next) => {
    if (rate.take()) return next();
    return refuse(packet[packet.length - 1], rate.refusal);
  });
  session.room.attach(socket, who);
});

// With --redis: the shared state, and the Socket.IO adapter that carries a
// message to the node holding its side.
async function share() {
  const { createAdapter } = require('@socket.io/redis-adapter');
  const state = new SharedState(options.redis, nodeName());
  await Promise.race([state.connect(), new Promise((resolve, reject) => {
    setTimeout(() => reject(new Error('no answer within 5 s')), 5000).unref();
  })]);
  io.adapter(createAdapter(state.client, await state.subscriber()));
  adminToken = await state.adminToken(adminToken);
  shared = new SharedRooms(io, state, url, backlogLimit, callRate, turn);
}

server.on('error', (error) => fail(`cannot listen on ${options.listen}: ${error.message}`));
(options.redis ? share() : Promise.resolve()).then(keepAdminToken, (error) => {
  fail(`cannot use redis at ${options.redis}: ${error.message}`);
}).then(() => server.listen(options.port, options.address, () => {
  process.stdout.write(`orv-signaling-dev: CA ${files.ca}\n`);
  process.stdout.write(`orv-signaling-dev: URL ${url}\n`);
  process.stdout.write(`orv-signaling-dev: administrator token ${adminToken}\n`);
  if (turn) process.stdout.write(`orv-signaling-dev: TURN ${turn.urls.join(' ')} (credentials with each grant)\n`);
  process.stdout.write('orv-signaling-dev: listening\n');
}));
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
