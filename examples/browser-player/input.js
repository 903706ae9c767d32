// The page's mouse and keyboard as orv-stream's input packets (the layout of
// examples/orv-stream/input_packet.h, which the Host decodes). Pointer motion
// goes on the "input" stream (unordered, never retransmitted: a lost move is
// overtaken by the next), presses, releases, wheel and keys on
// "input-ordered". The Host returns every packet with the direction marker
// 4; the page's own send time in it gives the input round trip.
//
// Packet (40 bytes, little-endian):
//   0  4  "ORVi"
//   4  1  direction marker: 3 on "input", 5 on "input-ordered" (4 when returned)
//   5  1  kind: 1 motion, 2 press, 3 release, 4 wheel, 5 key down, 6 key up
//   6  2  button (1 left, 2 middle, 3 right, 8 back, 9 forward); wheel: 0 vertical, 1 horizontal
//   8  8  sequence number, from 1
//  16  8  send time, microseconds of this page's clock (performance.now)
//  24  4  x, pixels of the Host's picture
//  28  4  y
//  32  4  key: the X keysym; wheel: steps, down or right positive
//  36  4  modifiers (GDK's mask: 1 shift, 2 caps lock, 4 control, 8 alt, 1<<8.. buttons held, 1<<26 super)

export const packetSize = 40;
export const kinds = { motion: 1, press: 2, release: 3, wheel: 4, keyDown: 5, keyUp: 6 };
const toHost = 3, toPlayer = 4, ordered = 5;

export function inputPacket(fields) {
  const bytes = new Uint8Array(packetSize);
  const view = new DataView(bytes.buffer);
  bytes.set([0x4f, 0x52, 0x56, 0x69]);  // "ORVi"
  bytes[4] = fields.kind === kinds.motion ? toHost : ordered;
  bytes[5] = fields.kind;
  view.setUint16(6, fields.button || 0, true);
  view.setBigUint64(8, BigInt(fields.sequence), true);
  view.setBigInt64(16, BigInt(Math.round(fields.sentUs)), true);
  view.setInt32(24, fields.x || 0, true);
  view.setInt32(28, fields.y || 0, true);
  view.setInt32(32, fields.code || 0, true);
  view.setUint32(36, fields.modifiers || 0, true);
  return bytes;
}

// The X keysym of a DOM key: Latin-1 characters are their own keysym, other
// characters 0x01000000 + code point, the rest from the table.
const namedKeys = {
  Backspace: 0xff08, Tab: 0xff09, Enter: 0xff0d, Pause: 0xff13, ScrollLock: 0xff14, Escape: 0xff1b,
  Home: 0xff50, ArrowLeft: 0xff51, ArrowUp: 0xff52, ArrowRight: 0xff53, ArrowDown: 0xff54, PageUp: 0xff55,
  PageDown: 0xff56, End: 0xff57, Insert: 0xff63, ContextMenu: 0xff67, NumLock: 0xff7f, Delete: 0xffff,
  Shift: 0xffe1, Control: 0xffe3, CapsLock: 0xffe5, Meta: 0xffe7, Alt: 0xffe9, AltGraph: 0xfe03, OS: 0xffeb,
};
export function keysym(key) {
  if (Object.hasOwn(namedKeys, key)) return namedKeys[key];
  const match = /^F([1-9]|1[0-9]|2[0-4])$/.exec(key);
  if (match) return 0xffbe + Number(match[1]) - 1;
  const points = [...key];
  if (points.length !== 1) return 0;
  const point = points[0].codePointAt(0);
  return (point >= 0x20 && point <= 0x7e) || (point >= 0xa0 && point <= 0xff) ? point : 0x01000000 + point;
}

const buttonNumber = [1, 2, 3, 8, 9];  // DOM button 0..4

function modifiers(e) {
  let mask = (e.shiftKey ? 1 : 0) | (e.getModifierState?.("CapsLock") ? 2 : 0) | (e.ctrlKey ? 4 : 0) | (e.altKey ? 8 : 0) |
    (e.metaKey ? 1 << 26 : 0);
  if (e.buttons !== undefined) mask |= (e.buttons & 1 ? 1 << 8 : 0) | (e.buttons & 4 ? 1 << 9 : 0) | (e.buttons & 2 ? 1 << 10 : 0);
  return mask >>> 0;
}

// Where a point of the element falls in the picture shown with
// "object-fit: contain" (letterboxed), clamped to the picture.
function picturePoint(video, clientX, clientY) {
  const box = video.getBoundingClientRect();
  const width = video.videoWidth, height = video.videoHeight;
  if (!width || !height) return null;
  const scale = Math.min(box.width / width, box.height / height);
  const left = box.left + (box.width - width * scale) / 2, top = box.top + (box.height - height * scale) / 2;
  const x = Math.round((clientX - left) / scale), y = Math.round((clientY - top) / scale);
  return { x: Math.min(Math.max(x, 0), width - 1), y: Math.min(Math.max(y, 0), height - 1) };
}

// Sends the events of `video` (pointer) and `keys` (keyboard, usually the
// document) through `peer.sendInput`, and takes the returned packets from
// the peer's "input_returned" events. Keys go to the Host only while the
// picture has focus, and then never to the browser (no reload on F5, no
// closed tab on Ctrl-W); a drag keeps the pointer captured by the picture
// from the press to the release, so its motion and release outside the
// picture still reach the Host (at the picture's edge);
// when the picture or the window loses focus every key and button still
// held is released on the Host. Returns the live counts: sent, refused,
// returned, and the latest round trip in milliseconds.
export function forwardInput(peer, video, keys) {
  let sequence = 0;
  let at = { x: 0, y: 0 };  // the pointer's last picture position; keys are reported there
  const counts = { sent: 0, refused: 0, returned: 0, roundTripMs: null };
  const heldKeys = new Map();     // DOM code -> keysym sent on key down
  const heldButtons = new Set();  // button numbers pressed on the Host
  const send = (fields) => {
    const packet = inputPacket({ ...fields, sequence: sequence + 1, sentUs: performance.now() * 1000 });
    if (peer.sendInput(fields.kind === kinds.motion ? "input" : "input-ordered", packet)) {
      sequence += 1;
      counts.sent++;
      return true;
    }
    counts.refused++;
    return false;
  };
  const focused = () => document.activeElement === video;
  const pointer = (kind) => (e) => {
    const point = picturePoint(video, e.clientX, e.clientY);
    if (kind === kinds.press) {
      video.focus({ preventScroll: true });
      try { video.setPointerCapture(e.pointerId); } catch {}
    } else if (kind === kinds.release && video.hasPointerCapture(e.pointerId)) {
      video.releasePointerCapture(e.pointerId);
    }
    if (!point) return;
    at = point;
    const button = kind === kinds.motion ? 0 : buttonNumber[e.button] || 0;
    if (kind === kinds.release && !heldButtons.has(button)) return;
    if (send({ kind, ...point, button, modifiers: modifiers(e) })) {
      if (kind === kinds.press) heldButtons.add(button);
      if (kind === kinds.release) heldButtons.delete(button);
    }
  };
  video.addEventListener("pointermove", pointer(kinds.motion));
  video.addEventListener("pointerdown", pointer(kinds.press));
  video.addEventListener("pointerup", pointer(kinds.release));
  video.addEventListener("contextmenu", (e) => e.preventDefault());
  video.addEventListener("wheel", (e) => {
    e.preventDefault();
    const point = picturePoint(video, e.clientX, e.clientY);
    if (!point) return;
    at = point;
    const steps = (delta) => Math.sign(delta) * Math.max(1, Math.round(Math.abs(delta) / 100));
    if (e.deltaY) send({ kind: kinds.wheel, ...point, button: 0, code: steps(e.deltaY), modifiers: modifiers(e) });
    if (e.deltaX) send({ kind: kinds.wheel, ...point, button: 1, code: steps(e.deltaX), modifiers: modifiers(e) });
  }, { passive: false });
  keys.addEventListener("keydown", (e) => {
    if (!focused()) return;
    e.preventDefault();
    if (e.repeat || heldKeys.has(e.code)) return;
    const code = keysym(e.key);
    if (code && send({ kind: kinds.keyDown, ...at, code, modifiers: modifiers(e) })) heldKeys.set(e.code, code);
  });
  keys.addEventListener("keyup", (e) => {
    if (focused()) e.preventDefault();
    // The release of a key pressed on the Host goes out even after the focus
    // moved, with the keysym of its press (the key's text may differ now).
    const code = heldKeys.get(e.code);
    if (code === undefined) return;
    heldKeys.delete(e.code);
    send({ kind: kinds.keyUp, ...at, code, modifiers: modifiers(e) });
  });
  const releaseAll = () => {
    for (const code of heldKeys.values()) send({ kind: kinds.keyUp, ...at, code, modifiers: 0 });
    heldKeys.clear();
    for (const button of heldButtons) send({ kind: kinds.release, ...at, button, modifiers: 0 });
    heldButtons.clear();
  };
  video.addEventListener("blur", releaseAll);
  addEventListener("blur", releaseAll);
  document.addEventListener("visibilitychange", () => { if (document.hidden) releaseAll(); });
  // The Host released everything itself (a media recovery): nothing is held any more.
  peer.addEventListener("input_released", () => { heldKeys.clear(); heldButtons.clear(); });
  peer.addEventListener("input_returned", (e) => {
    const bytes = e.detail;
    if (bytes.length !== packetSize || bytes[4] !== toPlayer) return;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const number = Number(view.getBigUint64(8, true)), sent = Number(view.getBigInt64(16, true));
    if (number < 1 || number > sequence) return;
    const roundTrip = performance.now() * 1000 - sent;
    if (roundTrip < 0) return;
    counts.returned++;
    counts.roundTripMs = roundTrip / 1000;
  });
  return counts;
}
