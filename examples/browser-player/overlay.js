// The small status overlay: session state, picture size, frames decoded and
// frames per second, from the peer connection's statistics twice a second.

export async function videoStats(pc) {
  const report = await pc.getStats();
  for (const entry of report.values()) {
    if (entry.type === "inbound-rtp" && entry.kind === "video") {
      return {
        framesDecoded: entry.framesDecoded || 0,
        width: entry.frameWidth || 0,
        height: entry.frameHeight || 0,
        fps: entry.framesPerSecond || 0,
        codec: report.get(entry.codecId)?.mimeType || "",
      };
    }
  }
  return { framesDecoded: 0, width: 0, height: 0, fps: 0, codec: "" };
}

export class Overlay {
  constructor(element) {
    this.element = element;
    this.state = "starting";
    this.video = null;
    this.input = null;
  }

  show() {
    const lines = ["state: " + this.state];
    if (this.video) {
      lines.push("picture: " + (this.video.width ? this.video.width + "x" + this.video.height : "-") +
        (this.video.codec ? " " + this.video.codec.replace("video/", "") : "") +
        (this.video.fps ? " at " + this.video.fps + " fps" : ""));
      lines.push("frames decoded: " + this.video.framesDecoded);
    }
    if (this.input) {
      lines.push("input packets sent: " + this.input.sent +
        (this.input.roundTripMs !== null ? ", round trip " + this.input.roundTripMs.toFixed(1) + " ms" : ""));
    }
    this.element.textContent = lines.join("\n");
  }
}
