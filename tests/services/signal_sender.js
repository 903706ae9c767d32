// Sends "signaling:send" calls to a signaling service as one endpoint and
// reports each acknowledgement's "success", in order, for the tests.
//
//   node signal_sender.js '{"url","ca","token","calls":[payload, ...]}'
// Joins the room first. Prints one JSON line: {"success":[true|false|null,...]}
// (null: no acknowledgement within 5 s), or {"error": text}.
'use strict';
const fs = require('fs');
const { io } = require('socket.io-client');

const config = JSON.parse(process.argv[2]);
const out = (line) => { process.stdout.write(JSON.stringify(line) + '\n'); process.exit(0); };
const socket = io(config.url, {
  transports: ['websocket'], auth: { token: config.token }, ca: fs.readFileSync(config.ca), reconnection: false,
});
const call = (name, payload) => socket.timeout(5000).emitWithAck('signaling:' + name, payload)
  .then((response) => response.success === true, () => null);

socket.on('connect_error', (error) => out({ error: error.message }));
socket.on('connect', async () => {
  if (!(await call('join', {}))) return out({ error: 'join refused' });
  const success = [];
  for (const payload of config.calls) success.push(await call('send', payload));
  out({ success });
});
setTimeout(() => out({ error: 'timed out' }), 20000);
