// The browser Player page: takes a Player grant of the session named in the
// address (?session=NAME, default "demo") from the development signaling
// service that serves this page, joins its room, plays the Host's stream in
// the <video> element and sends the page's mouse and keyboard as input.
//
// For tests and measurements the page keeps `window.orvPlayer`: its state,
// the video statistics and the presentation records of recent frames (with
// ?measure=1 also the Host's frame number read from each frame's stamp).

import { FrameNumberReader } from "./frame_numbers.js";
import { forwardInput } from "./input.js";
import { Overlay, videoStats } from "./overlay.js";
import { PlayerPeer } from "./player_peer.js";
import { bindText, fetchPlayerGrant, sessionOf } from "./session.js";
import { Signaling } from "./signaling.js";

const video = document.getElementById("picture");
const overlay = new Overlay(document.getElementById("status"));
// The latest frames shown: {wall_ms, rtp, receive_ms, number, count}; `count` is
// the browser's own count of frames presented so far, which also counts the
// frames presented between two callbacks.
const presented = [];
const numbers = new URLSearchParams(location.search).get("measure") === "1" ? new FrameNumberReader() : null;
const player = { state: "starting", closed: null, presented, stats: null, input: null, mediaEpoch: 1 };
window.orvPlayer = player;

function setState(text) {
  player.state = text;
  overlay.state = text;
  overlay.show();
  console.log("orv-player: " + text);
}

function watchFrames() {
  if (!("requestVideoFrameCallback" in HTMLVideoElement.prototype)) return;
  const frame = (now, metadata) => {
    presented.push({
      wall_ms: performance.timeOrigin + metadata.presentationTime,
      rtp: metadata.rtpTimestamp,
      receive_ms: metadata.receiveTime === undefined ? null : performance.timeOrigin + metadata.receiveTime,
      number: numbers ? numbers.read(video) : null,
      count: metadata.presentedFrames,
    });
    if (presented.length > 3600) presented.splice(0, presented.length - 3600);
    video.requestVideoFrameCallback(frame);
  };
  video.requestVideoFrameCallback(frame);
}

async function play() {
  video.muted = false;
  try {
    await video.play();
  } catch {
    // Without a gesture the browser allows only silent playback; a click brings the sound.
    video.muted = true;
    await video.play().catch(() => {});
    overlay.element.title = "click the picture for sound";
    video.addEventListener("click", () => { video.muted = false; }, { once: true });
  }
}

async function start() {
  const name = new URLSearchParams(location.search).get("session") || "demo";
  setState("fetching the Player grant of session " + name);
  const grant = await fetchPlayerGrant(name);
  const peer = new PlayerPeer(sessionOf(grant));
  player.pc = peer.pc;
  // The connection to the service. Chromium drops it when the network
  // changes (a cut path); a session whose media flowed reconnects, since a
  // media recovery's ICE restart goes through it. Signals wait in `outbox`
  // while no connection is joined.
  let signaling = null;
  let started = false;
  const outbox = [];
  const outboxLimit = 64;
  const reconnectMs = 1000;

  // Ends the session; `tell` sends the Host a "cancel" first (when this side
  // ends it, not when the Host or the service did).
  const end = async (reason, tell = false) => {
    if (player.closed) return;
    player.closed = reason;
    setState("closed: " + reason);
    const link = signaling;
    if (tell && link.joined && !link.closed) {
      await link.send({ type: "cancel", payload: { transport_version: 10, transport_epoch: grant.signaling.transport_epoch } })
        .catch(() => {});
    }
    peer.close(reason);
    link.close(reason);
  };
  const send = (signal) => {
    const link = signaling;
    if (!link.joined || link.closed) {
      if (outbox.length >= outboxLimit) end("too many signals wait for the signaling connection", true);
      else outbox.push(signal);
      return;
    }
    link.send(signal).catch((error) => {
      if (peer.mediaActive && link.closed) send(signal);  // again on the next connection
      else end("send: " + error.message, true);
    });
  };
  const connect = () => {
    const link = new Signaling(grant);
    signaling = link;
    link.addEventListener("joined", () => {
      if (started) {
        console.log("orv-player: the signaling connection is back");
        for (const signal of outbox.splice(0)) send(signal);
        return;
      }
      started = true;
      // A codec this browser cannot decode ends the session before any offer.
      const problem = peer.videoProblem();
      if (problem) {
        end(problem, true);
        return;
      }
      setState("joined; offering");
      peer.start();
    });
    link.addEventListener("signal", (e) => {
      console.debug("orv-player: from the Host: " + e.detail.type + " " + (e.detail.payload.negotiation_epoch ?? ""));
      peer.signal(e.detail);
    });
    link.addEventListener("peer_gone", () => end("the Host left"));
    link.addEventListener("closed", (e) => {
      if (player.closed || signaling !== link) return;
      if (!peer.mediaActive) {
        end(e.detail);
        return;
      }
      console.log("orv-player: signaling: " + e.detail + "; reconnecting");
      setTimeout(() => { if (!player.closed && signaling === link) connect(); }, reconnectMs);
    });
  };

  player.leave = () => end("left", true);
  addEventListener("pagehide", () => end("the page was closed", true));
  peer.addEventListener("state", (e) => {
    player.mediaEpoch = peer.mediaEpoch;
    setState(e.detail);
  });
  peer.addEventListener("closed", (e) => end(e.detail, !peer.cancelledByHost));
  peer.addEventListener("signal", (e) => {
    console.debug("orv-player: to the Host: " + e.detail.type + " " + e.detail.payload.negotiation_epoch);
    send(e.detail);
  });
  peer.addEventListener("answered", async (e) => {
    if (e.detail !== 1) return;
    const digests = peer.dtlsDigests();
    await peer.bind(await bindText(grant, digests.host, digests.player));
  });
  peer.addEventListener("media", (e) => {
    if (video.srcObject !== e.detail) video.srcObject = e.detail;
    video.focus({ preventScroll: true });  // keys go to the Host from the start
    play();
  });
  connect();

  player.input = forwardInput(peer, video, document);
  overlay.input = player.input;
  watchFrames();
  setInterval(async () => {
    if (peer.closed) return;
    player.stats = overlay.video = await videoStats(peer.pc);
    overlay.show();
  }, 500);
}

start().catch((error) => setState("failed: " + error.message));
