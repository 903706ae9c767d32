// What the nodes of one service share through Redis: sessions (their record
// and each side's grant expiry), the tokens that lead to them, which node and
// connection holds each side of a room (and whether it has joined), each
// side's undelivered backlog, the room's message sequence and each side's
// call rate. Every change that must not race another node's is one Lua
// script, run whole by Redis. Runs on Node's one thread.
//
// Keys (all under "orv:"):
//   admin                    the administrator token every node prints
//   session:NAME             hash: record (JSON), room, host, player (expiry ms)
//   token:TOKEN              "NAME WHO"; lives as long as the session
//   side:ROOM:WHO            "C NODE SOCKET" (connected) or "J NODE SOCKET"
//                            (joined); kept alive by its node, so a dead node's
//                            sides are free again within `sideLifeMs`
//   backlog:ROOM:WHO         list of messages (JSON) for a side that has not joined
//   sequence:ROOM            the room's last message sequence
//   rate:ROOM:WHO            "TOKENS LAST" of the side's last connection
'use strict';
const crypto = require('crypto');
const { createClient } = require('redis');

const sideLifeMs = 15000;
// Longer than any grant: a room's backlog, sequence and rate outlive their
// session at most this long after its last use.
const roomLifeMs = 130000;

const scripts = {
  // KEYS session, host token, player token; ARGV name, record, room, host
  // expiry, player expiry. Replaces any session of that name: its tokens are
  // forgotten. Returns the replaced session's room, or false.
  create: `
    local old = redis.call('HMGET', KEYS[1], 'room', 'record')
    if old[2] then
      local record = cjson.decode(old[2])
      redis.call('DEL', 'orv:token:' .. record.devices.host.token, 'orv:token:' .. record.devices.player.token)
    end
    redis.call('DEL', KEYS[1])
    redis.call('HSET', KEYS[1], 'record', ARGV[2], 'room', ARGV[3], 'host', ARGV[4], 'player', ARGV[5])
    local last = math.max(tonumber(ARGV[4]), tonumber(ARGV[5]))
    for _, key in ipairs({KEYS[1], KEYS[2], KEYS[3]}) do redis.call('PEXPIREAT', key, last) end
    redis.call('SET', KEYS[2], ARGV[1] .. ' host', 'PXAT', last)
    redis.call('SET', KEYS[3], ARGV[1] .. ' player', 'PXAT', last)
    return old[1] or false`,
  // KEYS session, host token, player token; ARGV role, expiry, room. A later
  // expiry of the role's grants; the session and its tokens live to the last
  // one. Nothing when the session is gone or was replaced meanwhile.
  extend: `
    if redis.call('HGET', KEYS[1], 'room') ~= ARGV[3] then return 0 end
    local at = tonumber(ARGV[2])
    if at > tonumber(redis.call('HGET', KEYS[1], ARGV[1])) then redis.call('HSET', KEYS[1], ARGV[1], ARGV[2]) end
    local e = redis.call('HMGET', KEYS[1], 'host', 'player')
    local last = math.max(tonumber(e[1]), tonumber(e[2]))
    for _, key in ipairs(KEYS) do redis.call('PEXPIREAT', key, last) end
    return 1`,
  // KEYS side; ARGV value, life. Takes a free side.
  claim: `return redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) and 1 or 0`,
  // KEYS side; ARGV node and socket ("NODE SOCKET"), life. Marks the side
  // joined while this connection holds it.
  join: `
    local v = redis.call('GET', KEYS[1])
    if not v or string.sub(v, 3) ~= ARGV[1] then return 0 end
    redis.call('SET', KEYS[1], 'J ' .. ARGV[1], 'PX', ARGV[2])
    return 1`,
  // KEYS side...; ARGV "NODE SOCKET"..., life. Keeps the sides this node holds alive.
  refresh: `
    for i, key in ipairs(KEYS) do
      local v = redis.call('GET', key)
      if v and string.sub(v, 3) == ARGV[i] then redis.call('PEXPIRE', key, ARGV[#ARGV]) end
    end
    return 1`,
  // KEYS side, rate; ARGV "NODE SOCKET", rate state, life. Lets the side go
  // (if this connection held it) and keeps its call rate for the next one.
  release: `
    local v = redis.call('GET', KEYS[1])
    if not v or string.sub(v, 3) ~= ARGV[1] then return 0 end
    redis.call('DEL', KEYS[1])
    redis.call('SET', KEYS[2], ARGV[2], 'PX', ARGV[3])
    return 1`,
  // KEYS backlog. Takes the side's whole backlog.
  drain: `
    local messages = redis.call('LRANGE', KEYS[1], 0, -1)
    redis.call('DEL', KEYS[1])
    return messages`,
  // KEYS peer side, peer backlog, sequence; ARGV backlog limit, message head,
  // message tail, life. The message's sequence; "live" when the peer has
  // joined (the caller pushes it), else it is kept in the peer's backlog, or
  // refused (-1) when that is full.
  send: `
    local peer = redis.call('GET', KEYS[1])
    local live = peer and string.sub(peer, 1, 1) == 'J'
    if not live and redis.call('LLEN', KEYS[2]) >= tonumber(ARGV[1]) then return {-1, 0} end
    local sequence = redis.call('INCR', KEYS[3])
    redis.call('PEXPIRE', KEYS[3], ARGV[4])
    if live then return {sequence, 1} end
    redis.call('RPUSH', KEYS[2], ARGV[2] .. sequence .. ARGV[3])
    redis.call('PEXPIRE', KEYS[2], ARGV[4])
    return {sequence, 0}`,
};

class SharedState {
  // `url`: redis://HOST:PORT. `node`: this node's name, unique among the nodes.
  constructor(url, node) {
    this.url = url;
    this.node = node;
    // A lost connection is tried again; the first one fails at once.
    this.connected = false;
    const reconnectStrategy = (tries, cause) => (this.connected ? Math.min(tries * 100, 2000) : cause);
    this.client = createClient({ url, socket: { reconnectStrategy } });
    this.client.on('error', (error) => this.onError(error));
    this.shas = {};
  }

  onError(error) { process.stderr.write(`orv-signaling-dev: redis: ${error.message}\n`); }

  async connect() {
    await this.client.connect();
    this.connected = true;
    for (const [name, text] of Object.entries(scripts)) this.shas[name] = await this.client.scriptLoad(text);
  }

  // A second connection for the Socket.IO adapter's subscriptions.
  async subscriber() {
    const sub = this.client.duplicate({ socket: { reconnectStrategy: (tries) => Math.min(tries * 100, 2000) } });
    sub.on('error', (error) => this.onError(error));
    await sub.connect();
    return sub;
  }

  async run(name, keys, args) {
    const call = () => this.client.sendCommand(['EVALSHA', this.shas[name], String(keys.length), ...keys, ...args.map(String)]);
    try {
      return await call();
    } catch (error) {
      if (!/NOSCRIPT/.test(error.message)) throw error;
      this.shas[name] = await this.client.scriptLoad(scripts[name]);
      return call();
    }
  }

  // The administrator token of the service: the first node's, taken by the others.
  async adminToken(mine) {
    await this.client.set('orv:admin', mine, { NX: true });
    return this.client.get('orv:admin');
  }

  sessionKey(name) { return `orv:session:${name}`; }
  tokenKey(token) { return `orv:token:${token}`; }
  sideKey(room, who) { return `orv:side:${room}:${who}`; }

  tokenKeys(session) {
    return [this.tokenKey(session.devices.host.token), this.tokenKey(session.devices.player.token)];
  }

  // Stores `session` (replacing any of its name): the replaced session's room, or null.
  async create(session) {
    const old = await this.run('create', [this.sessionKey(session.name), ...this.tokenKeys(session)],
      [session.name, JSON.stringify(session.record()), session.roomId, session.expires.host, session.expires.player]);
    return old || null;
  }

  // The record of session `name` with its expiries, or null.
  async session(name) {
    const [record, host, player] = await this.client.hmGet(this.sessionKey(name), ['record', 'host', 'player']);
    if (!record) return null;
    return { record: JSON.parse(record), expires: { host: Number(host), player: Number(player) } };
  }

  // Records a grant of `role` handed out until `at` (ms); false when the session is gone.
  async extend(session, role, at) {
    return (await this.run('extend', [this.sessionKey(session.name), ...this.tokenKeys(session)],
      [role, at, session.roomId])) === 1;
  }

  // The session name and side a token admits, or null.
  async token(token) {
    if (typeof token !== 'string' || token.length > 256) return null;
    const value = await this.client.get(this.tokenKey(token));
    if (!value) return null;
    const [name, who] = value.split(' ');
    return { name, who };
  }

  // The room of session `name` now (null when it is gone).
  async room(name) { return this.client.hGet(this.sessionKey(name), 'room'); }

  holder(socketId) { return `${this.node} ${socketId}`; }

  async claim(room, who, socketId) {
    return (await this.run('claim', [this.sideKey(room, who)], [`C ${this.holder(socketId)}`, sideLifeMs])) === 1;
  }

  async join(room, who, socketId) {
    return (await this.run('join', [this.sideKey(room, who)], [this.holder(socketId), sideLifeMs])) === 1;
  }

  // Keeps alive the sides held by these connections: [{ room, who, socketId }].
  async refresh(held) {
    if (held.length === 0) return;
    await this.run('refresh', held.map((h) => this.sideKey(h.room, h.who)),
      [...held.map((h) => this.holder(h.socketId)), sideLifeMs]);
  }

  async release(room, who, socketId, rateState) {
    await this.run('release', [this.sideKey(room, who), `orv:rate:${room}:${who}`],
      [this.holder(socketId), rateState, roomLifeMs]);
  }

  // The call rate state the side's last connection left ("TOKENS LAST"), or null.
  async rate(room, who) { return this.client.get(`orv:rate:${room}:${who}`); }

  async drain(room, who) {
    const messages = await this.run('drain', [`orv:backlog:${room}:${who}`], []);
    return messages.map((text) => JSON.parse(text));
  }

  // Sends `message` (its sequence left out) to side `to`: { sequence, live },
  // or null when the side's backlog already holds `limit` messages.
  async send(room, to, message, limit) {
    // The sequence first: the text begins with exactly this head.
    const head = '{"sequence":';
    const text = JSON.stringify({ sequence: 0, ...message });
    const [sequence, live] = await this.run('send',
      [this.sideKey(room, to), `orv:backlog:${room}:${to}`, `orv:sequence:${room}`],
      [limit, head, text.slice(head.length + 1), roomLifeMs]);
    if (sequence < 0) return null;
    return { sequence, live: live === 1 };
  }

  async close() {
    await this.client.quit().catch(() => {});
  }
}

const nodeName = () => crypto.randomBytes(8).toString('hex');

module.exports = { SharedState, nodeName, sideLifeMs };
