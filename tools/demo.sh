#!/usr/bin/env bash
# The main job: orv-stream as a Host and a Player process on this machine, in
# two network namespaces joined by a veth pair (tools/stream-pair.sh; libwebrtc
# ignores loopback, so the two need real interface addresses; making them needs
# root), for a few seconds; then a smoke run of every other deliverable that is
# built.
# Exits non-zero when no decoded picture arrived or orv-stream was not built.
#
#   tools/demo.sh BUILD_DIR [SECONDS]
# The snapshots, the played sound and the Player's lines go to
# /tmp/orv-stream-demo (emptied first), or to ORV_DEMO_OUTPUT when it is set.
set -uo pipefail
build=${1:?usage: tools/demo.sh BUILD_DIR [SECONDS]}
seconds=${2:-5}
stream="$build/tools/orv-stream"
out=${ORV_DEMO_OUTPUT:-/tmp/orv-stream-demo}
run() { echo "\$ $*"; "$@"; local rc=$?; echo "(exit $rc)"; echo; return $rc; }

for lib in "$build"/webrtc/liborv_webrtc.so "$build"/signaling/liborv-signaling.so; do
  [ -f "$lib" ] && echo "$(basename "$lib"): $(nm -D --defined-only "$lib" | grep -c ' T orv_') exports"
done
echo

if [ ! -x "$stream" ]; then
  {
    echo "demo: $stream was not built (the peer engine needs the WebRTC library:"
    echo "      scripts/build-webrtc, and ORV_WITH_WEBRTC=ON); the end-to-end run did not happen"
  } >&2
  exit 1
fi
if [ "$(id -u)" != 0 ]; then
  if command -v sudo >/dev/null; then
    echo "demo: the two network namespaces need root; running again through sudo" >&2
    exec sudo -- "$0" "$@"
  fi
  echo "demo: the two network namespaces need root" >&2
  exit 1
fi

rm -rf "$out"
"$(dirname "$0")/stream-pair.sh" "$stream" "$out" "$seconds" 1280x720 30
pair_status=$?
echo

# The newest snapshot, checked to be a PNG file by its signature.
snapshot=$(ls -t "$out"/snapshot-*.png 2>/dev/null | head -n 1)
status=0
if [ -n "$snapshot" ] && [ "$(head -c 8 "$snapshot" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] &&
   [ "$pair_status" = 0 ]; then
  echo "decoded snapshot: $snapshot"
  echo "played sound: $out/played.wav"
else
  echo "demo: FAILED: no decoded picture arrived, or a side failed (see its lines above)" >&2
  status=1
fi
echo

[ -x "$build/probe/orv-codec-probe" ] && run "$build/probe/orv-codec-probe" --orv-codec-profile 1920 1080 60 8 20000000 1 0 0
[ -x "$build/updates/orv-update-helper" ] && run "$build/updates/orv-update-helper"
[ -x "$build/setup/orv-setup" ] && run "$build/setup/orv-setup" --version
exit $status
