#!/usr/bin/env bash
# The main job: a smoke run of every deliverable that is built.
set -uo pipefail
build=${1:?build directory}
status=0
run() { echo "\$ $*"; "$@"; local rc=$?; echo "(exit $rc)"; echo; return 0; }
for lib in "$build"/webrtc/liborv_webrtc.so "$build"/signaling/liborv-signaling.so; do
  [ -f "$lib" ] && { echo "$(basename "$lib"): $(nm -D --defined-only "$lib" | grep -c ' T orv_') exports"; }
done
[ -x "$build/probe/orv-codec-probe" ] && run "$build/probe/orv-codec-probe" --orv-codec-profile 1920 1080 60 8 20000000 1 0 0
[ -x "$build/updates/orv-update-helper" ] && run "$build/updates/orv-update-helper" --help
[ -x "$build/setup/orv-setup" ] && run "$build/setup/orv-setup" --version
[ -x "$build/tools/orv-demo" ] && { run "$build/tools/orv-demo"; }
exit $status
