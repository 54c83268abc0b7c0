#!/usr/bin/env bash
# The forwarding benchmark, one command: builds a release, measures our proxy
# side by side with no proxy, socat and Debian's iproxy (and with the library
# of an earlier revision, with --before), and writes docs/benchmarks.md and
# docs/benchmarks.png from the run.
#
#   bench/run.sh [--before REF] [--rounds N] [--bytes N] [--connections N]
#
# It runs in private namespaces: the machine's usbmuxd socket is never
# touched. Takes a few minutes per round on a 2-core machine.
set -euo pipefail
cd "$(dirname "$0")/.."

before=""
passed=()
while [ $# -gt 0 ]; do
  case "$1" in
    --before) before="$2"; shift 2 ;;
    --rounds|--bytes|--connections|--idle-seconds) passed+=("$1" "$2"); shift 2 ;;
    *) echo "usage: bench/run.sh [--before REF] [--rounds N] [--bytes N] [--connections N] [--idle-seconds N]" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" \
  --target muxbridge muxbridge-cli muxbridge-sim forwarding_bench >/dev/null
build=build/release

extra=()
if [ -n "$before" ]; then
  # The earlier revision's library, built on its own in a scratch checkout.
  scratch=$(mktemp -d)
  trap 'git worktree remove --force "$scratch/src" >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
  git worktree add --detach "$scratch/src" "$before" >/dev/null 2>&1
  cmake -S "$scratch/src" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release \
    -DMUXBRIDGE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$scratch/build" -j"$(nproc)" --target muxbridge >/dev/null
  cp "$scratch/build/libmuxbridge.so" "$build/bench/libmuxbridge-before.so"
  extra=(--before-library "$PWD/$build/bench/libmuxbridge-before.so")
fi

results=$build/bench/forwarding-results.tsv
rm -f "$results"
"$build/bench/forwarding_bench" --simulator "$PWD/$build/tools/muxbridge-sim" \
  --cli "$PWD/$build/tools/muxbridge" --library "$PWD/$build/libmuxbridge.so" \
  --output "$results" "${extra[@]}" "${passed[@]}"
command="bench/run.sh${before:+ --before $before}${passed[*]:+ ${passed[*]}}"
python3 bench/report.py "$results" docs/benchmarks.md docs/benchmarks.png "$command"
echo "== wrote docs/benchmarks.md and docs/benchmarks.png"
