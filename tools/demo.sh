#!/usr/bin/env bash
# The main job: Host and Player end to end through the peer engine, then a
# smoke run of every other deliverable that is built. Exits non-zero when the
# end-to-end run fails or the demo program was not built.
set -uo pipefail
build=${1:?build directory}
status=0
run() { echo "\$ $*"; "$@"; local rc=$?; echo "(exit $rc)"; echo; return $rc; }
for lib in "$build"/webrtc/liborv_webrtc.so "$build"/signaling/liborv-signaling.so; do
  [ -f "$lib" ] && echo "$(basename "$lib"): $(nm -D --defined-only "$lib" | grep -c ' T orv_') exports"
done
echo
if [ -x "$build/tools/orv-demo" ]; then
  run "$build/tools/orv-demo" || status=$?
else
  {
    echo "demo: $build/tools/orv-demo was not built (the peer engine needs the WebRTC library:"
    echo "      scripts/build-webrtc, and ORV_WITH_WEBRTC=ON); the end-to-end run did not happen"
  } >&2
  status=1
fi
[ -x "$build/probe/orv-codec-probe" ] && run "$build/probe/orv-codec-probe" --orv-codec-profile 1920 1080 60 8 20000000 1 0 0
[ -x "$build/updates/orv-update-helper" ] && run "$build/updates/orv-update-helper"
[ -x "$build/setup/orv-setup" ] && run "$build/setup/orv-setup" --version
exit $status
