// Plays a script of Socket.IO connections and calls against a signaling
// service, for the tests, and reports what each step got.
//
//   node signal_script.js '{"url","ca","steps":[step, ...]}'
// Steps, run in order:
//   {"op":"connect","as":NAME,"token":T[,"url":U]}
//                                          result "connected" or "refused: MESSAGE"
//                                          (also "closed"/"unanswered" on a 5 s timeout);
//                                          to U instead of the config's URL when given
//   {"op":"call","as":NAME,"name":CALL,"payload":P[,"count":N]}
//       sends N (default 1) calls at once; result {"accepted":K,"refused":[errors...],
//       "unanswered":U} ("accepted": success true; refused lists each distinct "error";
//       with "sequences": the sequence numbers of the messages the answers carried, when they carry any)
//   {"op":"close","as":NAME}               ends that connection; result null
//   {"op":"touch","path":P}                makes the file P (for a test waiting on this point); result null
//   {"op":"await","path":P}                waits (at most 10 s) for the file P to exist; result true, or
//                                          false when it did not appear
//   {"op":"sleep","ms":M}                  result null (M at most 10000)
//   {"op":"events","as":NAME}              result the names of the events pushed so far
//                                          ("signaling:message", "signaling:closed", "disconnect")
// Prints one JSON line: {"results":[...]}, or {"error": text}. Ends within 40 s.
'use strict';
const fs = require('fs');
const { io } = require('socket.io-client');

const config = JSON.parse(process.argv[2]);
const ca = fs.readFileSync(config.ca);
const sockets = new Map();
const events = new Map();
const out = (line) => { process.stdout.write(JSON.stringify(line) + '\n'); process.exit(0); };

function connect(step) {
  return new Promise((resolve) => {
    const socket = io(step.url || config.url, { transports: ['websocket'], auth: { token: step.token }, ca, reconnection: false,
      forceNew: true });
    const seen = [];
    sockets.set(step.as, socket);
    events.set(step.as, seen);
    for (const name of ['signaling:message', 'signaling:closed', 'signaling:peer-disconnected']) {
      socket.on(name, () => seen.push(name));
    }
    socket.on('disconnect', () => seen.push('disconnect'));
    const timer = setTimeout(() => resolve('unanswered'), 5000);
    socket.on('connect', () => { clearTimeout(timer); resolve('connected'); });
    socket.on('connect_error', (error) => { clearTimeout(timer); resolve(`refused: ${error.message}`); });
  });
}

async function call(step) {
  const socket = sockets.get(step.as);
  const count = step.count || 1;
  const answers = await Promise.all(Array.from({ length: count }, () =>
    socket.timeout(5000).emitWithAck('signaling:' + step.name, step.payload).then((a) => a, () => null)));
  const refused = new Set();
  let accepted = 0;
  let unanswered = 0;
  const sequences = [];
  for (const answer of answers) {
    if (answer === null) unanswered += 1;
    else if (answer.success === true) accepted += 1;
    else refused.add(String(answer.error));
    const messages = answer && answer.data && answer.data.messages;
    if (Array.isArray(messages)) sequences.push(...messages.map((m) => m.sequence));
  }
  const result = { accepted, refused: [...refused].sort(), unanswered };
  if (sequences.length > 0) result.sequences = sequences;
  return result;
}

async function play() {
  const results = [];
  for (const step of config.steps) {
    if (step.op === 'connect') results.push(await connect(step));
    else if (step.op === 'call') results.push(await call(step));
    else if (step.op === 'touch') {
      fs.writeFileSync(step.path, '');
      results.push(null);
    } else if (step.op === 'await') {
      const end = Date.now() + 10000;
      while (!fs.existsSync(step.path) && Date.now() < end) await new Promise((resolve) => setTimeout(resolve, 20));
      results.push(fs.existsSync(step.path));
    } else if (step.op === 'close') {
      sockets.get(step.as).close();
      results.push(null);
    } else if (step.op === 'sleep') {
      await new Promise((resolve) => setTimeout(resolve, Math.min(step.ms, 10000)));
      results.push(null);
    } else if (step.op === 'events') results.push([...(events.get(step.as) || [])]);  // as they are now
    else return out({ error: `unknown step ${step.op}` });
  }
  out({ results });
}

setTimeout(() => out({ error: 'timed out' }), 40000);
play().catch((error) => out({ error: error.message }));
