#!/usr/bin/env bash
# The README's main job, scripts/demo.sh, against the simulator with the
# programs of a build:
#   demo_test.sh SOURCE BUILD CC [SANITIZE]
# It passes and says so; with one of its ports taken (inside its own
# namespaces) it fails, and says which pair and why; without a build named
# it says what it installs and builds. The example host is
# built with CC, and with the build's sanitizers, so it can load its library.
set -euo pipefail
source=$1 build=$2
export CC=$3
if [ -n "${4:-}" ]; then export CFLAGS="-fsanitize=$4"; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

export MUXBRIDGE_DEMO_SIMULATOR=1
"$source/scripts/demo.sh" "$build" >"$work/pass.out" 2>&1 ||
  fail "the demo failed: $(cat "$work/pass.out")"
grep -qx "== every token and byte came back" "$work/pass.out" ||
  fail "the demo did not say it passed: $(cat "$work/pass.out")"

if MUXBRIDGE_DEMO_TAKEN_PORT=8101 "$source/scripts/demo.sh" "$build" >"$work/taken.out" 2>&1; then
  fail "the demo passed with port 8101 taken: $(cat "$work/taken.out")"
fi
grep -qx "muxbridge: cannot forward 8101:7778: 127.0.0.1:8101: Address already in use" \
  "$work/taken.out" || fail "the taken port was not named: $(cat "$work/taken.out")"
grep -qx "== FAILED: 1 of 2 pairs did not start" "$work/taken.out" ||
  fail "the failure was not told: $(cat "$work/taken.out")"
if grep -q "came back" "$work/taken.out"; then fail "the demo went on: $(cat "$work/taken.out")"; fi
# Without a build named it checks the packages and builds first, saying so
# and showing the build's progress: here the test's own build tree, up to
# date, when it is a preset's.
preset=$(basename "$build")
if [ "$(cd "$build" && pwd -P)" = "$(cd "$source" && pwd -P)/build/$preset" ]; then
  MUXBRIDGE_DEMO_PRESET=$preset "$source/scripts/demo.sh" >"$work/built.out" 2>&1 ||
    fail "the demo failed after building: $(cat "$work/built.out")"
  for line in "== checking the Debian packages the build needs (scripts/install-deps.sh)" \
              "== building the library, muxbridge and muxbridge-sim ($preset; minutes on a fresh machine)" \
              "== every token and byte came back"; do
    grep -qxF "$line" "$work/built.out" || fail "no line '$line': $(cat "$work/built.out")"
  done
  grep -qE '^   \[ *[0-9]+%\] Built target muxbridge-cli$' "$work/built.out" ||
    fail "no progress of the build: $(cat "$work/built.out")"
fi
echo "demo: ok"
