// A bare Engine.IO v4 WebSocket endpoint over https for the Socket.IO client
// tests: it speaks just enough of the protocol to misbehave on purpose.
//
//   node raw_engine.js '{"cert","key","pingInterval","pingTimeout","mode"}'
// mode "silent": the open packet, the CONNECT answer, then never a ping.
// mode "binary": answers CONNECT, then pushes a binary event packet.
// mode "garbage": answers CONNECT, then pushes an undecodable packet.
// mode "ping": answers CONNECT and pings every pingInterval.
// mode "oversized": answers CONNECT, then pushes an event of 1,000,001 bytes.
// mode "unknown": answers CONNECT, then sends an Engine.IO packet of type 7.
// mode "ackgarbage": answers the first event that asks for an acknowledgement
//   with an undecodable acknowledgement; "ackbinary" with a binary one.
// "openText", when given, replaces the body of the open packet verbatim.
// Reports {"ev":"listening","port"}, {"ev":"frame","text"} per client frame
// and {"ev":"closed"} when the client's socket closes.
'use strict';
const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('ws');

const config = JSON.parse(process.argv[2]);
const out = (line) => process.stdout.write(JSON.stringify(line) + '\n');
const server = https.createServer({ cert: fs.readFileSync(config.cert), key: fs.readFileSync(config.key) });
const wss = new WebSocketServer({ server, path: '/socket.io/' });

wss.on('connection', (ws, request) => {
  out({ ev: 'request', url: request.url });
  ws.send('0' + (config.openText || JSON.stringify({ sid: 'raw', upgrades: [], pingInterval: config.pingInterval,
    pingTimeout: config.pingTimeout, maxPayload: 1000000 })));
  let timer = null;
  ws.on('message', (data) => {
    const text = data.toString();
    out({ ev: 'frame', text });
    const call = /^42(\d+)\[/.exec(text);
    if (call && config.mode === 'ackgarbage') ws.send('43' + call[1] + '[{"success":');
    if (call && config.mode === 'ackbinary') ws.send('461-' + call[1] + '[{"_placeholder":true,"num":0}]');
    if (!text.startsWith('40')) return;
    ws.send('40{"sid":"raw-socket"}');
    if (config.mode === 'binary') ws.send('451-["signaling:message",{"_placeholder":true,"num":0}]');
    if (config.mode === 'garbage') ws.send('42["unterminated"');
    if (config.mode === 'oversized') {
      const head = '42["signaling:message",{"pad":"';
      const tail = '"}]';
      ws.send(head + 'p'.repeat(1000001 - head.length - tail.length) + tail);
    }
    if (config.mode === 'unknown') ws.send('7');
    if (config.mode === 'ping') timer = setInterval(() => ws.send('2'), config.pingInterval);
  });
  ws.on('close', () => { if (timer) clearInterval(timer); out({ ev: 'closed' }); });
});
process.stdin.on('data', () => {}).on('end', () => process.exit(0));
server.listen(0, '127.0.0.1', () => out({ ev: 'listening', port: server.address().port }));
