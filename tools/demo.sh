#!/usr/bin/env bash
# The main job: orv-stream as a Host and a Player process on this machine, in
# two network namespaces joined by a veth pair (libwebrtc ignores loopback, so
# the two need real interface addresses; making them needs root), for a few
# seconds; then a smoke run of every other deliverable that is built.
# Exits non-zero when no decoded picture arrived or orv-stream was not built.
#
#   tools/demo.sh BUILD_DIR [SECONDS]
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

# The two namespaces, removed on every way out (with anything still running in them).
host_ns="orv-demo-host-$$" player_ns="orv-demo-player-$$"
host_address=10.79.0.1 player_address=10.79.0.2 port=47800
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  ip netns del "$host_ns" 2>/dev/null
  ip netns del "$player_ns" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM
net() { "$@" || { echo "demo: network set-up failed: $*" >&2; exit 1; }; }
net ip netns add "$host_ns"
net ip netns add "$player_ns"
net ip -n "$host_ns" link add orvh type veth peer name orvp netns "$player_ns"
net ip -n "$host_ns" addr add "$host_address/24" dev orvh
net ip -n "$player_ns" addr add "$player_address/24" dev orvp
for ns_dev in "$host_ns lo" "$host_ns orvh" "$player_ns lo" "$player_ns orvp"; do
  set -- $ns_dev
  net ip -n "$1" link set "$2" up
done

rm -rf "$out"
mkdir -p "$out"
echo "\$ orv-stream host   --listen $host_address:$port --seconds $seconds   (namespace $host_ns, $host_address)"
echo "\$ orv-stream player --connect $host_address:$port --snapshots $out   (namespace $player_ns, $player_address)"
ip netns exec "$host_ns" "$stream" host --listen "$host_address:$port" --size 1280x720 --fps 30 \
  --seconds "$seconds" --wait 30 &
host_pid=$!
ip netns exec "$player_ns" "$stream" player --connect "$host_address:$port" --snapshots "$out" --every 2 \
  --wav "$out/played.wav" --wait 30 2>&1 | tee "$out/player.log"
player_status=${PIPESTATUS[0]}
wait "$host_pid"
host_status=$?
host_pid=""
echo "(Host exit $host_status, Player exit $player_status)"
echo

# The newest snapshot, checked to be a PNG file by its signature.
snapshot=$(ls -t "$out"/snapshot-*.png 2>/dev/null | head -n 1)
status=0
if [ -n "$snapshot" ] && [ "$(head -c 8 "$snapshot" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] &&
   [ "$player_status" = 0 ]; then
  echo "decoded snapshot: $snapshot"
  echo "played sound: $out/played.wav"
else
  echo "demo: FAILED: no decoded picture arrived (Player exit $player_status)" >&2
  status=1
fi
[ "$host_status" = 0 ] || { echo "demo: FAILED: the Host ended with $host_status" >&2; status=1; }
echo

[ -x "$build/probe/orv-codec-probe" ] && run "$build/probe/orv-codec-probe" --orv-codec-profile 1920 1080 60 8 20000000 1 0 0
[ -x "$build/updates/orv-update-helper" ] && run "$build/updates/orv-update-helper"
[ -x "$build/setup/orv-setup" ] && run "$build/setup/orv-setup" --version
exit $status
