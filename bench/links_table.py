#!/usr/bin/env python3
"""Reads the folder bench/links leaves (one folder per row, each with stream/
and plain/) and prints the matrix (Markdown): per row and per pair, pictures
shown per second, freezes (gaps over 100 ms: count and longest), glass-to-glass
p50/p95, the sent bit rate against the capacity, the time to settle under a
new capacity, pictures unreadable (the Player's count over the whole run), pictures lost
(numbers never shown in the measured window) and recoveries started.

Every figure but the counts is taken after the first shown picture's first
WARMUP seconds (start-up); a capacity given from the start counts from the
first shown picture, a capacity change from the moment it was applied."""
import re
import statistics
import sys
from pathlib import Path

WARMUP_S = 5.0
FREEZE_MS = 100.0

out = Path(sys.argv[1])


def read(path):
    return path.read_text(errors="replace") if path.exists() else ""


def settings(row):
    values = {}
    for line in read(row / "row.txt").splitlines():
        key, _, value = line.partition("=")
        values[key] = value
    return values


def pictures(path):
    """(number, shown s, glass ms or None, presented count or None) per shown picture;
    the count (the browser's frames presented so far) only in the browser's file."""
    shown = []
    for line in read(path).splitlines():
        parts = line.split()
        if len(parts) not in (3, 4):
            continue
        number, shown_us, glass_us = int(parts[0]), int(parts[1]), int(parts[2])
        count = int(parts[3]) if len(parts) == 4 and int(parts[3]) >= 0 else None
        if number == 0:  # presented, but its number could not be read (counted as unreadable)
            continue
        shown.append((number, shown_us / 1e6, glass_us / 1e3 if glass_us >= 0 else None, count))
    return shown


def sender_rates(log):
    """(stamp s, Mbit/s) per sender status line: "host ... fps  N.NN Mbit/s"
    (orv-stream) or "host  sent N.NN Mbit/s" (the plain peers)."""
    rates = []
    for stamp, rate in re.findall(r"^([\d.]+) host .*?(?:fps|sent) +([\d.]+) Mbit/s", log, re.M):
        rates.append((float(stamp), float(rate)))
    return rates


def percentile(values, share):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def measure(folder, log_names, pictures_name, row):
    log = "".join(read(folder / name) for name in log_names)
    shown = pictures(folder / pictures_name)
    figures = {"ran": bool(log)}
    if not shown:
        figures["failed"] = True
        end = re.findall(r"FAILED: (.*)", log)
        figures["why"] = end[0][:80] if end else "no picture shown"
        return figures
    rates = sender_rates(log)
    start = shown[0][1] + WARMUP_S
    # The row ends with the sender's last status line (a picture stream that
    # stopped before it counts as one freeze up to there).
    end = max(rates[-1][0] if rates else shown[-1][1], shown[-1][1])
    window = [p for p in shown if start <= p[1] <= end]
    # From the last picture shown before the window (a freeze running into it
    # counts), through the window, to the end.
    before = [p[1] for p in shown if p[1] < start]
    times = ([before[-1]] if before else []) + [p[1] for p in window] + [end]
    span = end - start
    figures["fps"] = len(window) / span if span > 0 else None
    # The browser's own count of frames handed to its compositor over the
    # window's pictures (also those handed on within one display refresh,
    # which its callback, run at most once a refresh, does not see).
    counted = [p for p in window if p[3] is not None]
    if len(counted) >= 2 and counted[-1][1] > counted[0][1]:
        figures["presented_fps"] = (counted[-1][3] - counted[0][3]) / (counted[-1][1] - counted[0][1])
    gaps = [(b - a) * 1000 for a, b in zip(times, times[1:])]
    freezes = [g for g in gaps if g > FREEZE_MS]
    figures["freezes"] = len(freezes)
    figures["longest"] = max(freezes) if freezes else 0
    early = [p[1] for p in shown if p[1] <= start]
    figures["startup"] = max(((b - a) * 1000 for a, b in zip(early, early[1:])), default=0)
    glass = [p[2] for p in window if p[2] is not None]
    figures["p50"] = percentile(glass, 0.5)
    figures["p95"] = percentile(glass, 0.95)

    capacity = int(row.get("capacity_bps") or 0)
    change = re.search(r"changed_us=(\d+)", read(folder / "change.txt") + log)
    changed_s = int(change.group(1)) / 1e6 if change else None
    final_capacity = capacity
    if row.get("change"):
        if changed_s is None or (rates and not [r for r in rates if r[0] >= changed_s + 1]):
            # The run ended before the change (or right after it): no figure
            # of the new capacity, and none of the old one in its place.
            figures["unchanged"] = True
            return figures
        new_rate = re.search(r"rate=(\d+)mbit", row["change"])
        final_capacity = int(new_rate.group(1)) * 1_000_000 if new_rate else capacity
        # Before the change: the mean of the full seconds between the warm-up
        # and the change, against the capacity given at the start.
        before_change = [r for r in rates if start <= r[0] <= changed_s][:-1] or \
            [r for r in rates if r[0] <= changed_s]
        figures["sent_before"] = statistics.mean(r[1] for r in before_change) if before_change else None
        figures["capacity_before"] = capacity / 1e6 if capacity else None
    measured = [r for r in rates if r[0] >= start]
    if changed_s is not None:
        measured_after = [r for r in rates if r[0] >= changed_s + 1]
    else:
        measured_after = measured
    tail = measured_after[-6:-1] or measured_after  # the last full seconds
    figures["sent"] = statistics.mean(r[1] for r in tail) if tail else None
    figures["capacity"] = final_capacity / 1e6 if final_capacity else None
    if final_capacity:
        since = changed_s if changed_s is not None else shown[0][1]
        # The first status line from which every later full second stays at
        # or under the capacity (each line's rate is over the second before it).
        later = [r for r in rates if r[0] > since][:-1]
        settled = None
        for index, (stamp, _) in enumerate(later):
            if all(rate <= final_capacity / 1e6 for _, rate in later[index:]):
                settled = max(0.0, stamp - 1 - since)
                break
        figures["settle"] = settled if later else None
        # Smooth again: when the last freeze that began after the change ended.
        smooth = 0.0
        moments = [p[1] for p in shown] + [end]
        for a, b in zip(moments, moments[1:]):
            if a >= since and (b - a) * 1000 > FREEZE_MS:
                smooth = b - since
        figures["smooth"] = smooth
    ending = re.findall(r"unreadable (\d+), frames lost (\d+)", log)
    figures["unreadable"] = int(ending[-1][0]) if ending else None
    # Pictures never shown between the first and the last shown in the window.
    numbers = sorted(p[0] for p in window)
    figures["lost"] = (numbers[-1] - numbers[0] + 1 - len(set(numbers))) if numbers else None
    if len(counted) >= 2:
        # The browser's count says how many were presented between the first
        # and the last its callback saw; the rest of the numbers between them
        # were never presented.
        figures["lost"] = max(0, (counted[-1][0] - counted[0][0]) - (counted[-1][3] - counted[0][3]))
    # The browser's own count of pictures decoded over the whole row (it
    # presents at most one a display refresh: the others are decoded, not shown).
    decoded = re.findall(r"decoded (\d+) pictures in (\d+) s", log)
    if decoded and int(decoded[-1][1]) > 0:
        figures["decoded_fps"] = int(decoded[-1][0]) / int(decoded[-1][1])
    figures["recoveries"] = max(len(re.findall(r"^[\d.]+ host: recovering", log, re.M)),
                                len(re.findall(r"^[\d.]+ player: recovering", log, re.M)))
    return figures


def cell(figures, key, form="{:.1f}"):
    value = figures.get(key)
    return "—" if value is None else form.format(value)


def cells(figures):
    if not figures.get("ran"):
        return ["not run"] + [""] * 8
    if figures.get("failed"):
        return [f"failed: {figures['why']}"] + [""] * 8
    if figures.get("unchanged"):
        return ["the run ended before the capacity changed"] + [""] * 8
    sent = cell(figures, "sent", "{:.2f}")
    if figures.get("capacity"):
        sent += f" / {figures['capacity']:.0f}"
    if "sent_before" in figures:
        before = cell(figures, "sent_before", "{:.2f}")
        if figures.get("capacity_before"):
            before += f" / {figures['capacity_before']:.0f}"
        sent = f"{before} → {sent}"
    settle = "—"
    if "settle" in figures:
        settle = (f"rate {cell(figures, 'settle', '{:.0f} s')}, "
                  f"smooth {cell(figures, 'smooth', '{:.1f} s')}")
    fps = cell(figures, "fps")
    if "presented_fps" in figures or "decoded_fps" in figures:
        fps += f" ({cell(figures, 'presented_fps')} presented, {cell(figures, 'decoded_fps')} decoded)"
    return [fps,
            f"{figures['freezes']} / {figures['longest']:.0f} ms",
            f"{cell(figures, 'p50', '{:.0f}')} / {cell(figures, 'p95', '{:.0f}')}",
            sent, settle,
            cell(figures, "unreadable", "{:d}"), cell(figures, "lost", "{:d}"),
            cell(figures, "recoveries", "{:d}"), cell(figures, "startup", "{:.0f} ms")]


columns = ["pictures/s", "freezes (count / longest)", "glass-to-glass p50 / p95 ms",
           "sent Mbit/s (/ capacity)", "settle under the capacity", "unreadable", "lost", "recoveries",
           "longest gap in the first 5 s"]
print("| row | pair | " + " | ".join(columns) + " |")
print("|---|---|" + "---:|" * len(columns))
ORDER = ["clean", "loss1", "loss3", "loss10", "burst5", "rtt40", "rtt150", "cap8", "cap3", "drop8to2", "reorder2"]
row = {}
for row_dir in sorted((p for p in out.iterdir() if (p / "row.txt").exists()),
                      key=lambda p: (ORDER.index(p.name) if p.name in ORDER else len(ORDER), p.name)):
    row = settings(row_dir)
    label = row.get("name", row_dir.name)
    stream = measure(row_dir / "stream", ["host.log", "player.log"], "pictures.txt", row)
    plain = measure(row_dir / "plain", ["plain.log"], "plain-pictures.txt", row)
    print(f"| {label} | orv-stream | " + " | ".join(cells(stream)) + " |")
    print(f"| | plain peers | " + " | ".join(cells(plain)) + " |")
    if (row_dir / "browser").exists():
        browser = measure(row_dir / "browser", ["browser.log"], "browser-pictures.txt", row)
        print(f"| | browser Player | " + " | ".join(cells(browser)) + " |")
print()
print(f"Each row {row.get('seconds', '?')} s of 1280x720 60 fps, x264enc/avdec_h264. "
      f"Figures after the first {WARMUP_S:.0f} s of pictures (the last column: the longest gap between shown pictures before that), up to the sender's last status line; freezes are gaps over {FREEZE_MS:.0f} ms between "
      "shown pictures; the sent rate is the sender's mean over its last full seconds (after a change, of the "
      "seconds after it; a row with a change shows the mean before it, against the first capacity, then the mean "
      "after it, against the new one); settle: seconds until the sent rate stays at or under the capacity, and until "
      "the last freeze after the capacity came (or changed) ended. orv-stream's sent rate is its transport's "
      "bytes (its selected candidate pair's: video, audio, RTCP and data channels with their RTP headers, not the IP "
      "and UDP headers), the plain peers' their transport's (packet headers and RTCP included). The browser Player's pictures are "
      "the frames headless Chromium presented (requestVideoFrameCallback), its glass-to-glass sampled once a second "
      "(the Host reports one capture time a second), its clock the wall clock; its sent rate and recoveries are its "
      "Host's (the same orv-stream Host), the Host's lines stamped when the bench read them (within 0.1 s); its callback runs at most once a display refresh, so "
      "its pictures/s and freezes are of the frames seen on the display; in brackets the frames handed to the "
      "compositor per second by the browser's own count (presentedFrames, over the same window; of frames handed on "
      "within one refresh only the last is seen), its lost column by that count, and the pictures decoded per second "
      "over the whole row (the page's framesDecoded).")
