// The page's mouse and keyboard as input packets for the Host. Pointer
// motion goes on the "input" stream (unordered, never retransmitted: a lost
// move is overtaken by the next), presses, releases, wheel and keys on
// "input-ordered".
//
// Packet layout (32 bytes, little-endian; the engine reads only the length
// and the direction marker at offset 4):
//   0  u32  sequence number, counting from 1 over both streams
//   4  u8   direction marker: 3 on "input" (Player to Host), 5 on "input-ordered"
//   5  u8   event: 1 pointer move, 2 button press, 3 button release, 4 wheel, 5 key press, 6 key release
//   6  u16  pointer: buttons held (DOM bit mask); key: modifiers (1 shift, 2 control, 4 alt, 8 meta)
//   8  i32  x in the Host's picture pixels
//  12  i32  y in the Host's picture pixels
//  16  i32  pointer: button (DOM number); wheel: horizontal delta; key: DOM key code
//  20  i32  wheel: vertical delta
//  24  f64  the event's wall-clock time in milliseconds since 1970

export const packetSize = 32;
export const events = { move: 1, press: 2, release: 3, wheel: 4, keyPress: 5, keyRelease: 6 };

export function inputPacket(sequence, ordered, event, fields) {
  const bytes = new Uint8Array(packetSize);
  const view = new DataView(bytes.buffer);
  view.setUint32(0, sequence, true);
  bytes[4] = ordered ? 5 : 3;
  bytes[5] = event;
  view.setUint16(6, fields.flags || 0, true);
  view.setInt32(8, fields.x || 0, true);
  view.setInt32(12, fields.y || 0, true);
  view.setInt32(16, fields.detail || 0, true);
  view.setInt32(20, fields.detail2 || 0, true);
  view.setFloat64(24, fields.time, true);
  return bytes;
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

const modifiers = (e) => (e.shiftKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.altKey ? 4 : 0) | (e.metaKey ? 8 : 0);

// Sends the events of `video` (pointer) and `keys` (keyboard, usually the
// document) through `peer.sendInput`. Returns the count of packets sent.
export function forwardInput(peer, video, keys) {
  let sequence = 0;
  const counts = { sent: 0, refused: 0 };
  const time = (e) => performance.timeOrigin + e.timeStamp;
  const send = (ordered, event, fields) => {
    const packet = inputPacket(++sequence, ordered, event, fields);
    if (peer.sendInput(ordered ? "input-ordered" : "input", packet)) counts.sent++;
    else counts.refused++;
  };
  const pointer = (event) => (e) => {
    const at = picturePoint(video, e.clientX, e.clientY);
    if (!at) return;
    if (event === events.move) send(false, event, { ...at, flags: e.buttons, time: time(e) });
    else send(true, event, { ...at, flags: e.buttons, detail: e.button, time: time(e) });
  };
  video.addEventListener("pointermove", pointer(events.move));
  video.addEventListener("pointerdown", pointer(events.press));
  video.addEventListener("pointerup", pointer(events.release));
  video.addEventListener("contextmenu", (e) => e.preventDefault());
  video.addEventListener("wheel", (e) => {
    e.preventDefault();
    const at = picturePoint(video, e.clientX, e.clientY);
    if (at) send(true, events.wheel, { ...at, detail: Math.round(e.deltaX), detail2: Math.round(e.deltaY), time: time(e) });
  }, { passive: false });
  const key = (event) => (e) => {
    if (e.repeat && event === events.keyPress) return;
    send(true, event, { flags: modifiers(e), detail: e.keyCode, time: time(e) });
  };
  keys.addEventListener("keydown", key(events.keyPress));
  keys.addEventListener("keyup", key(events.keyRelease));
  return counts;
}
