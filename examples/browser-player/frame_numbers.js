// Reads the frame number the orv-stream Host stamps into its synthetic
// desktop (a grid of 8 x 7 black or white blocks in the top-left corner:
// two reference blocks, 32 bits of the number, a 16-bit check, six
// alternating blocks), for measuring how long a picture takes from the
// Host's capture to this page's presentation. Only the stamp's corner of
// each frame is drawn and read.

const columns = 8, rows = 7, blocks = columns * rows;

function checkBits(number) {
  let crc = 0xffff;
  for (let shift = 24; shift >= 0; shift -= 8) {
    crc ^= ((number >>> shift) & 0xff) << 8;
    for (let bit = 0; bit < 8; bit++) crc = (crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1) & 0xffff;
  }
  return crc ^ 0x5a5a;
}

function stampBits(number) {
  const bits = new Array(blocks).fill(false);
  bits[0] = true;
  for (let i = 0; i < 32; i++) bits[2 + i] = ((number >>> (31 - i)) & 1) === 1;
  const check = checkBits(number);
  for (let i = 0; i < 16; i++) bits[34 + i] = ((check >>> (15 - i)) & 1) === 1;
  for (let i = 50; i < blocks; i++) bits[i] = i % 2 === 0;
  return bits;
}

export class FrameNumberReader {
  constructor() {
    this.canvas = document.createElement("canvas");
    this.context = this.canvas.getContext("2d", { willReadFrequently: true });
  }

  // The number on the video's current frame, or null.
  read(video) {
    const width = video.videoWidth, height = video.videoHeight;
    const block = 16 * Math.max(1, Math.min(Math.floor(width / 320), Math.floor(height / 180)));
    const span = (2 + columns) * block, tall = (2 + rows) * block;
    if (width < span || height < tall) return null;
    this.canvas.width = span;
    this.canvas.height = tall;
    this.context.drawImage(video, 0, 0, span, tall, 0, 0, span, tall);
    const pixels = this.context.getImageData(0, 0, span, tall).data;
    const means = [];
    const inner = block / 2;
    for (let i = 0; i < blocks; i++) {
      const left = block + (i % columns) * block + block / 4, top = block + Math.floor(i / columns) * block + block / 4;
      let sum = 0;
      for (let y = top; y < top + inner; y++) {
        for (let x = left; x < left + inner; x++) sum += pixels[4 * (y * span + x) + 1];  // green follows luma
      }
      means.push(sum / (inner * inner));
    }
    const high = means[0], low = means[1];
    if (high - low < 96) return null;
    const threshold = (high + low) / 2, doubt = (high - low) / 4;
    if (means.some((mean) => Math.abs(mean - threshold) < doubt)) return null;
    const bits = means.map((mean) => mean > threshold);
    let number = 0;
    for (let i = 0; i < 32; i++) number = (number * 2) + (bits[2 + i] ? 1 : 0);
    const expected = stampBits(number);
    return expected.every((bit, i) => bit === bits[i]) ? number : null;
  }
}
