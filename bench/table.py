#!/usr/bin/env python3
"""Reads the logs bench/run leaves in one folder and prints the table of figures
beside their peers (Markdown). Exits 1 when a figure could not be read."""
import re
import statistics
import sys
from pathlib import Path

logs = Path(sys.argv[1])
missing = []


def text(name):
    path = logs / f"{name}.log"
    return path.read_text(errors="replace") if path.exists() else ""


def status(name):
    path = logs / f"{name}.status"
    return path.read_text().strip() if path.exists() else "not run"


def search(name, pattern, group=1):
    found = re.search(pattern, text(name), re.MULTILINE)
    return float(found.group(group)) if found else None


def frame_interval_60():
    return 1000 / 60


def media_row(size="1920x1080"):
    # "  1920x1080 60 fps   engine-median p99 lost   baseline-median p99 lost   ratio ratio":
    # (engine median, baseline median, engine p99, baseline p99)
    row = re.search(r"^\s+" + size + r" 60 fps\s+([\d.]+)\s+([\d.]+)\s+\d+\s+([\d.]+)\s+([\d.]+)\s+\d+", text("media"), re.M)
    if not row:
        return (None, None, None, None)
    return (float(row.group(1)), float(row.group(3)), float(row.group(2)), float(row.group(4)))


def orv_stream_glass():
    # The Player's status lines, one a second, each with that second's median;
    # the first two seconds (start-up) are left out.
    values = [float(v) for v in re.findall(r"^player .*glass-to-glass ([\d.]+) ms", text("orv_stream"), re.M)]
    return statistics.median(values[2:]) if len(values) > 2 else None


def run_times(name):
    values = [float(v) for v in re.findall(r"^run \d+: (\d+) ms", text(name), re.M)]
    return statistics.median(values) if values else None


def per_peer(name):
    pair = search(name, r"pair after \d+ s: ([\d.]+) MiB over the baseline")
    return pair / 2 if pair is not None else None


def per_peer_without_pictures(name):
    pair = search(name, r"pair without them ([\d.]+) MiB")
    return pair / 2 if pair is not None else None


def pairs(name, what):
    # "  per pair: CPU N% of a core, memory N MiB (...)" and "  glass-to-glass, all pairs: ..., median N ms"
    patterns = {"cpu": r"^  per pair: CPU ([\d.]+)% of a core", "memory": r"^  per pair: .*, memory ([\d.]+) MiB",
                "glass": r"^  glass-to-glass, all pairs: .*median ([\d.]+) ms",
                "memory without pictures": r"^  of it pictures: .*; per pair without them ([\d.]+) MiB"}
    return search(name, patterns[what])


def congestion_targets():
    # "  last 5 s: target N Mbit/s, ..." once per pair: engine, browser-like plain peers, decoding-only plain peers.
    values = [float(v) for v in re.findall(r"^  last 5 s: target ([\d.]+) Mbit/s", text("congestion"), re.M)]
    return (values[0], values[1]) if len(values) >= 2 else (None, None)


engine_glass, plain_glass, engine_p99, plain_p99 = media_row()
engine_glass_720, plain_glass_720, engine_p99_720, plain_p99_720 = media_row("1280x720")
engine_target, browser_target = congestion_targets()
browser = search("browser", r"^median_ms=([\d.]+)")
rows = [
    # (figure, value, unit, peer, peer value, source)
    ("glass-to-glass, engine, instant codecs, 1920x1080 60 fps", engine_glass, "ms",
     "one frame interval at 60 fps", frame_interval_60(), "media"),
    ("glass-to-glass, engine, instant codecs, 1920x1080 60 fps", engine_glass, "ms",
     "plain WebRTC library peers, same units", plain_glass, "media"),
    ("glass-to-glass p99, engine, instant codecs, 1920x1080 60 fps", engine_p99, "ms",
     "plain WebRTC library peers, same units", plain_p99, "media"),
    ("glass-to-glass, engine, instant codecs, 1280x720 60 fps", engine_glass_720, "ms",
     "plain WebRTC library peers, same units", plain_glass_720, "media"),
    ("glass-to-glass p99, engine, instant codecs, 1280x720 60 fps", engine_p99_720, "ms",
     "plain WebRTC library peers, same units", plain_p99_720, "media"),
    ("glass-to-glass, two orv-stream processes, x264enc/avdec_h264, 1280x720 60 fps", orv_stream_glass(), "ms",
     "browser Player (Chromium), same Host" + ("" if browser is not None else
                                                 ": not measured (no bench/browser-glass-to-glass)"),
     browser, "orv_stream"),
    ("video target, mean of the last 5 of 12 s behind a 3 Mbit/s link (tbf), engine Host", engine_target, "Mbit/s",
     "plain WebRTC library peers, receiver configured as a browser", browser_target, "congestion"),
    ("stream throughput, 64 KiB messages Host -> Player", search("streams", r"ours ([\d.]+) MiB/s"), "MiB/s",
     "raw data channel", search("streams", r"raw ([\d.]+) MiB/s"), "streams"),
    ("input latency, Player -> Host", search("streams", r"ours median ([\d.]+) us"), "us",
     "raw data channel", search("streams", r"raw median ([\d.]+) us"), "streams"),
    ("input latency, Player -> Host", search("streams", r"ours median ([\d.]+) us"), "us",
     "raw data channel beside the engine's audio and video transceivers",
     search("streams", r"transceivers: .*input latency median ([\d.]+) us"), "streams"),
    ("signal relay Host -> service -> Player, liborv-signaling", search("relay", r"^liborv-signaling\s+([\d.]+)"),
     "ms", "Node's socket.io-client", search("relay", r"^node socket.io-client\s+([\d.]+)"), "relay"),
    ("signal relay under load, 500 sessions, two nodes sharing Redis: p50",
     search("nodes", r"^two nodes, Redis\s+\d+\s+([\d.]+)"), "ms",
     "one node", search("nodes", r"^one node\s+\d+\s+([\d.]+)"), "nodes"),
    ("signal relay under load, 500 sessions, two nodes sharing Redis: p99",
     search("nodes", r"^two nodes, Redis\s+\d+\s+[\d.]+\s+([\d.]+)"), "ms",
     "one node", search("nodes", r"^one node\s+\d+\s+[\d.]+\s+([\d.]+)"), "nodes"),
    ("service memory per session under that load, two nodes and Redis",
     search("nodes", r"^two nodes, Redis\s+\d+\s+[\d.]+\s+[\d.]+\s+([\d.-]+)"), "KiB",
     "one node", search("nodes", r"^one node\s+\d+\s+[\d.]+\s+[\d.]+\s+([\d.-]+)"), "nodes"),
    ("signal relay without load (one session at a time), two nodes sharing Redis: p50",
     search("nodes", r"^two nodes, Redis\s+\d+(?:\s+[\d.-]+){4}\s+([\d.]+)"), "ms",
     "one node", search("nodes", r"^one node\s+\d+(?:\s+[\d.-]+){4}\s+([\d.]+)"), "nodes"),
    ("probe run time, 1920x1080 60 fps profile", search("probe", r"median of \d+: (\d+) ms"), "ms",
     "gst-launch-1.0 x264enc ! avdec_h264, as many frames as the probe validates", run_times("probe_peer"),
     "probe"),
    ("memory per media-ready peer, 1920x1080 60 fps + audio, after 20 s", per_peer("memory"), "MiB",
     "plain WebRTC library peer, same stream and pictures", per_peer("memory_plain"), "memory"),
    ("same, the host's own pictures left out on both sides", per_peer_without_pictures("memory"), "MiB",
     "plain WebRTC library peer, same stream", per_peer_without_pictures("memory_plain"), "memory"),
    ("CPU per pair, 8 media-ready pairs in one process, instant 1280x720 30 fps + audio", pairs("pairs8", "cpu"),
     "% core", "1 pair alone", pairs("pairs1", "cpu"), "pairs8"),
    ("CPU per pair, 8 media-ready pairs in one process, instant 1280x720 30 fps + audio", pairs("pairs8", "cpu"),
     "% core", "8 plain WebRTC library pairs, same units", pairs("pairs_plain8", "cpu"), "pairs8"),
    ("memory per pair, 8 media-ready pairs in one process", pairs("pairs8", "memory"), "MiB",
     "1 pair alone", pairs("pairs1", "memory"), "pairs8"),
    ("memory per pair, 8 media-ready pairs in one process", pairs("pairs8", "memory"), "MiB",
     "8 plain WebRTC library pairs, same units and pictures", pairs("pairs_plain8", "memory"), "pairs8"),
    ("same, the pictures (senders' and receivers' decoders') left out on both sides", pairs("pairs8", "memory without pictures"), "MiB",
     "8 plain WebRTC library pairs, same units", pairs("pairs_plain8", "memory without pictures"), "pairs8"),
    ("glass-to-glass, 8 media-ready pairs in one process", pairs("pairs8", "glass"), "ms",
     "1 pair alone", pairs("pairs1", "glass"), "pairs8"),
]


def shown(value, unit):
    if value is None:
        return "—"
    return f"{value:.2f} {unit}" if value < 10 else f"{value:.1f} {unit}"


print("| figure | median | peer | peer median | figure / peer |")
print("|---|---:|---|---:|---:|")
for figure, value, unit, peer, peer_value, source in rows:
    ratio = f"{value / peer_value:.2f}" if value is not None and peer_value else "—"
    if value is None:
        missing.append(f"{figure} (see {source}.log, exit {status(source)})")
    print(f"| {figure} | {shown(value, unit)} | {peer} | {shown(peer_value, unit)} | {ratio} |")
print()
print("Medians: glass-to-glass of 600 frames per figure in alternating rounds; orv-stream of the Player's")
print("per-second medians after its first two seconds; throughput of 21 runs of 40 MiB after an uncounted one; input latency of 3,000 packets; relay of")
print("1,000 signals; probe and gst-launch of 5 runs each; memory from one run each (resident set size over the")
print("process's own before the peers, halved for one peer); pairs over a 10 s window after a 3 s warm-up, each count in")
print("a process of its own (CPU time of the whole process and resident set over its own before the peers, per pair;")
print("glass-to-glass of every pair's pictures pooled).")
for line in missing:
    print(f"not measured: {line}", file=sys.stderr)
sys.exit(1 if missing else 0)
