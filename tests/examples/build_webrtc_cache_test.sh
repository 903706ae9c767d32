#!/usr/bin/env bash
# scripts/build-webrtc's choice of library in a cache of the test's own
# (ORV_WEBRTC_CACHE), with prefixes made by the test: which one it names, and
# that a change of the list of objects left out names another. Nothing is
# built: every case has a usable prefix or only asks (--print-prefix).
#   build_webrtc_cache_test.sh SOURCE_DIR
set -uo pipefail
source_dir=${1:?source dir}
work=$(mktemp -d) && trap 'rm -rf "$work"' EXIT
failures=0
expect() {  # expect WHAT ACTUAL EXPECTED
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAIL: $1: got '$2', expected '$3'"; failures=$((failures + 1)); fi
}
# A copy of the scripts and of what the keys digest, so the list can be changed.
copy="$work/repo"
mkdir -p "$copy/scripts" "$copy/webrtc"
cp "$source_dir/scripts/build-webrtc" "$copy/scripts/"
cp -r "$source_dir/webrtc/patches" "$source_dir/webrtc/trim" "$copy/webrtc/"
export ORV_WEBRTC_CACHE="$work/cache"
script="$copy/scripts/build-webrtc"

trimmed=$("$script" --print-prefix)
complete=$(ORV_WEBRTC_TRIM=0 "$script" --print-prefix)
[ "$trimmed" != "$complete" ] || { echo "FAIL: the trimmed and the complete library share a prefix"; exit 1; }
expect "an empty cache names the trimmed prefix" "$(dirname "$trimmed")" "$ORV_WEBRTC_CACHE/prefix"

# The complete library of the same patches, alone in the cache, is used as it is.
mkdir -p "$complete" && touch "$complete/.complete"
expect "a complete library serves" "$("$script" --print-prefix)" "$complete"
expect "and is used without a build" "$(timeout 20 "$script" 2>&1)" "$complete"
# An unfinished trimmed build (no .complete) is not used.
mkdir -p "$trimmed"
expect "an unfinished trimmed library is passed over" "$("$script" --print-prefix)" "$complete"
touch "$trimmed/.complete"
expect "a finished trimmed library is preferred" "$(timeout 20 "$script" 2>&1)" "$trimmed"
expect "ORV_WEBRTC_TRIM=0 names the complete one" "$(ORV_WEBRTC_TRIM=0 "$script" --print-prefix)" "$complete"

# Another list of objects left out: another prefix, so the old library is not
# taken for it; the complete library still serves.
echo "CMakeFiles/tg_owt.dir/src/rtc_base/some_other_object.cc.o" >> "$copy/webrtc/trim/unused-objects.txt"
changed=$(ORV_WEBRTC_TRIM=1 "$script" --print-prefix)
expect "a changed list falls back to the complete library" "$changed" "$complete"
rm -rf "$complete"
changed=$("$script" --print-prefix)
differs() { [ "$1" != "$2" ] && [ "$(dirname "$1")" = "$ORV_WEBRTC_CACHE/prefix" ] && echo new || echo same; }
expect "a changed list names a new prefix" "$(differs "$changed" "$trimmed")" new
# A changed patch: neither old library is taken.
echo "# changed" >> "$copy/webrtc/patches/$(ls "$copy/webrtc/patches" | head -n 1)"
expect "a changed patch names a new prefix" "$(differs "$("$script" --print-prefix)" "$changed")" new
echo "failures: $failures"
[ "$failures" = 0 ]
