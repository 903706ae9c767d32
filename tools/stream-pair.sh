#!/usr/bin/env bash
# orv-stream as a Host and a Player process on this machine, each in a network
# namespace of its own joined by a veth pair (libwebrtc ignores loopback, so
# the two need real interface addresses; making them needs root). The
# namespaces are removed on every way out. Both processes' lines go to
# standard output; the Player's are also kept in OUT/player.log, its snapshots
# and played sound in OUT. Exits with 0 when both ended with 0, else 1.
#
#   tools/stream-pair.sh ORV_STREAM OUT SECONDS [WIDTHxHEIGHT [FPS]]
set -uo pipefail
stream=${1:?usage: tools/stream-pair.sh ORV_STREAM OUT SECONDS [WIDTHxHEIGHT [FPS]]}
out=${2:?output folder}
seconds=${3:?seconds}
size=${4:-1280x720}
fps=${5:-30}
[ "$(id -u)" = 0 ] || { echo "stream-pair: the two network namespaces need root" >&2; exit 1; }

host_ns="orv-pair-host-$$" player_ns="orv-pair-player-$$"
host_address=10.79.0.1 player_address=10.79.0.2 port=47800
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  ip netns del "$host_ns" 2>/dev/null
  ip netns del "$player_ns" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM
net() { "$@" || { echo "stream-pair: network set-up failed: $*" >&2; exit 1; }; }
net ip netns add "$host_ns"
net ip netns add "$player_ns"
net ip -n "$host_ns" link add orvh type veth peer name orvp netns "$player_ns"
net ip -n "$host_ns" addr add "$host_address/24" dev orvh
net ip -n "$player_ns" addr add "$player_address/24" dev orvp
for ns_dev in "$host_ns lo" "$host_ns orvh" "$player_ns lo" "$player_ns orvp"; do
  set -- $ns_dev
  net ip -n "$1" link set "$2" up
done

mkdir -p "$out"
echo "\$ orv-stream host   --listen $host_address:$port --size $size --fps $fps --seconds $seconds   (namespace $host_ns)"
echo "\$ orv-stream player --connect $host_address:$port --snapshots $out   (namespace $player_ns, $player_address)"
ip netns exec "$host_ns" "$stream" host --listen "$host_address:$port" --size "$size" --fps "$fps" \
  --seconds "$seconds" --wait 30 &
host_pid=$!
ip netns exec "$player_ns" "$stream" player --connect "$host_address:$port" --snapshots "$out" --every 2 \
  --wav "$out/played.wav" --wait 30 2>&1 | tee "$out/player.log"
player_status=${PIPESTATUS[0]}
wait "$host_pid"
host_status=$?
host_pid=""
echo "(Host exit $host_status, Player exit $player_status)"
[ "$host_status" = 0 ] && [ "$player_status" = 0 ]
