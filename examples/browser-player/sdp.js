// Session descriptions as the Host's engine reads them: candidates travel
// separately (no "a=candidate:" lines in a description), the DTLS
// fingerprint is a SHA-256 one, and the video format is the one the
// session's binding names (H.264 High, H.265 Main or AV1 Main).

// The description without candidate lines (kept line ends, as the engine keeps them).
export function withoutCandidates(sdp) {
  const lines = sdp.split("\n");
  const last = lines.pop();
  const kept = lines.filter((line) => !line.startsWith("a=candidate:") && !line.startsWith("a=end-of-candidates"));
  return kept.map((line) => line + "\n").join("") +
    (last.startsWith("a=candidate:") || last.startsWith("a=end-of-candidates") ? "" : last);
}

// The one SHA-256 DTLS fingerprint of a description, as 64 lower-case hex
// digits; throws when it is missing, of another algorithm or ambiguous.
export function fingerprint(sdp) {
  let found = null;
  for (const raw of sdp.split("\n")) {
    const line = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
    if (!line.startsWith("a=fingerprint:")) continue;
    if (!line.startsWith("a=fingerprint:sha-256 ")) throw new Error("a DTLS fingerprint that is not SHA-256");
    const text = line.slice("a=fingerprint:sha-256 ".length);
    if (!/^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){31}$/.test(text)) throw new Error("a malformed DTLS fingerprint");
    const value = text.replaceAll(":", "").toLowerCase();
    if (found !== null && found !== value) throw new Error("two DTLS fingerprints");
    found = value;
  }
  if (found === null) throw new Error("no DTLS fingerprint");
  return found;
}

// H.264 receive formats. The Host sends H.264 High (profile_idc 100). A
// browser whose receive list names no High format (Chromium on Linux lists
// only Baseline, Main and High 4:4:4) still decodes High bitstreams in
// software with the decoder of a superset profile; the page then offers that
// decoder's format under the High profile id and maps the Host's answer back.
// The result: the codecs to prefer and the profile-level-id rewrite to apply
// to the offer ({from, to}), or null when the browser lists High itself.
export function h264Choice(capabilities) {
  const h264 = capabilities.codecs.filter((c) => c.mimeType.toLowerCase() === "video/h264" &&
    /(^|;)packetization-mode=1(;|$)/.test(c.sdpFmtpLine || ""));
  const profile = (c) => ((c.sdpFmtpLine || "").match(/profile-level-id=([0-9a-fA-F]{6})/) || [])[1] || "";
  const rtx = capabilities.codecs.filter((c) => c.mimeType.toLowerCase() === "video/rtx");
  const high = h264.find((c) => profile(c).toLowerCase().startsWith("6400"));
  if (high) return { codecs: [high, ...rtx], rewrite: null };
  // High 4:4:4 Predictive, then Main: decoders that take High streams.
  for (const prefix of ["f400", "4d00"]) {
    const stand_in = h264.find((c) => profile(c).toLowerCase().startsWith(prefix));
    if (stand_in) {
      const id = profile(stand_in);
      return { codecs: [stand_in, ...rtx], rewrite: { from: id, to: "6400" + id.slice(4) } };
    }
  }
  return null;
}

// Replaces one profile-level-id by another in the "a=fmtp:" lines of the
// video sections; to the Host in the offer, back again in the answer (where
// the Host may name any High level, so `anyHigh` maps every "6400xx").
export function rewriteProfile(sdp, from, to, anyHigh = false) {
  let video = false;
  return sdp.split("\n").map((line) => {
    if (line.startsWith("m=")) video = line.startsWith("m=video ");
    if (!video || !line.startsWith("a=fmtp:")) return line;
    return line.replace(/profile-level-id=([0-9a-fA-F]{6})/, (whole, id) =>
      id.toLowerCase() === from.toLowerCase() || (anyHigh && id.toLowerCase().startsWith("6400"))
        ? "profile-level-id=" + to : whole);
  }).join("\n");
}

// Adds stereo=1 and sprop-stereo=1 to the Opus format's parameters.
export function stereoOpus(sdp) {
  const match = sdp.match(/a=rtpmap:(\d+) opus\/48000\/2/i);
  if (!match) return sdp;
  const prefix = "a=fmtp:" + match[1] + " ";
  return sdp.split("\n").map((line) => {
    if (!line.startsWith(prefix) || /stereo=1/.test(line)) return line;
    const end = line.endsWith("\r") ? "\r" : "";
    return line.slice(0, line.length - end.length) + ";stereo=1;sprop-stereo=1" + end;
  }).join("\n");
}

// What the page calls each codec of the binding's media record.
export const codecNames = { h264: "H.264", hevc: "H.265", av1: "AV1" };

// The receive formats for the binding's codec ("h264", "hevc" or "av1"):
// {codecs, rewrite} as h264Choice gives, or null when this browser lists no
// decoder of that codec (H.265 and AV1 in their Main profile).
export function videoChoice(capabilities, codec) {
  if (codec === "h264") return h264Choice(capabilities);
  const fmtp = (c, name) => ((c.sdpFmtpLine || "").match(new RegExp("(?:^|;)" + name + "=([^;]*)")) || [])[1];
  const main = {
    hevc: { mime: "video/h265", main: (c) => (fmtp(c, "profile-id") ?? "1") === "1" },
    av1: { mime: "video/av1", main: (c) => (fmtp(c, "profile") ?? "0") === "0" },
  }[codec];
  if (!main) return null;
  const found = capabilities.codecs.filter((c) => c.mimeType.toLowerCase() === main.mime && main.main(c));
  if (found.length === 0) return null;
  const rtx = capabilities.codecs.filter((c) => c.mimeType.toLowerCase() === "video/rtx");
  return { codecs: [...found, ...rtx], rewrite: null };
}
