#!/usr/bin/env bash
# The main job's script, run for real: with the built orv-stream it must end 0
# and name a snapshot that is a 1280x720 PNG picture (read by Python's own
# reading of the file, not by the script); with a stand-in orv-stream that
# leaves no picture, or a file that is not one, it must fail.
#   demo_script_test.sh DEMO_SCRIPT BUILD_DIR
set -uo pipefail
demo=${1:?demo script} build=${2:?build dir}
if [ "$(id -u)" != 0 ]; then echo "needs root (network namespaces)"; exit 77; fi
work=$(mktemp -d) && trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# 1. The real programs.
output=$(ORV_DEMO_OUTPUT="$work/real" timeout 120 "$demo" "$build" 3 2>&1); status=$?
echo "$output"
[ "$status" = 0 ] || fail "the demo ended with $status"
snapshot=$(sed -n 's/^decoded snapshot: //p' <<<"$output")
[ -n "$snapshot" ] || fail "no snapshot path printed"
size=$(python3 - "$snapshot" <<'PY' 2>&1
import struct, sys
data = open(sys.argv[1], "rb").read(33)
assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", "not a PNG file"
print("%dx%d" % struct.unpack(">II", data[16:24]))
PY
)
[ "$size" = 1280x720 ] || fail "the snapshot is not a 1280x720 PNG picture: $size"
grep -q "glass-to-glass [0-9.]* ms" <<<"$output" || fail "no glass-to-glass figure in the status lines"

# 2. Stand-ins for orv-stream: the Player exits 0 but leaves nothing, or a
#    file named like a snapshot that is no picture.
for case in nothing not-a-picture; do
  fake="$work/fake-$case"
  mkdir -p "$fake/examples/orv-stream"
  cat >"$fake/examples/orv-stream/orv-stream" <<STANDIN
#!/usr/bin/env bash
if [ "\$1" = host ]; then
  echo "orv-stream host: waiting for a Player on \$3 (TCP rendezvous); pairing code 12345678"
elif [ "\$1" = player ]; then
  while [ \$# -gt 0 ] && [ "\$1" != --snapshots ]; do shift; done
  [ "$case" = not-a-picture ] && echo "plain text" > "\$2/snapshot-1.png"
  echo "player: pretending"
fi
exit 0
STANDIN
  chmod +x "$fake/examples/orv-stream/orv-stream"
  output=$(ORV_DEMO_OUTPUT="$work/$case" timeout 60 "$demo" "$fake" 1 2>&1); status=$?
  if [ "$status" = 0 ] || ! grep -q "no decoded picture arrived" <<<"$output"; then
    echo "$output"
    fail "stand-in leaving $case: the demo ended with $status"
  fi
  # The stand-in really left its file where the Player keeps snapshots, so
  # the signature check is what refused it.
  if [ "$case" = not-a-picture ] && [ ! -f "$work/$case/snapshot-1.png" ]; then
    echo "$output"
    fail "the not-a-picture stand-in left no file in the snapshot folder"
  fi
done
echo "failures: $failures"
[ "$failures" = 0 ]
