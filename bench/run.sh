#!/usr/bin/env bash
# The forwarding benchmark, one command: builds a release, measures our proxy
# side by side with no proxy, socat and Debian's iproxy (straight at the
# daemon, and through `muxbridge share`) (and with the command
# and library of an earlier revision, with --before), and writes
# docs/benchmarks.md and docs/benchmarks.png from the run; then serve for a
# farm against iproxy run once per device (bench/serve_bench.cc), its
# section of the report ("Serving a farm") written by bench/serve_report.py.
#
#   bench/run.sh [--before REF] [--rounds N] [--bytes N] [--connections N]
#                [--idle-seconds N] [--subjects none,ours,before,socat,iproxy,share]
#                [--only-serve] [--devices N] [--connections-open N]
#                [--in-a-row N] [--serve-bytes N]
#
# It runs in private namespaces: the machine's usbmuxd socket is never
# touched. Takes about eight minutes a round on a 2-core machine; what the
# relays and the simulator printed is left in build/release/bench/logs.
set -euo pipefail
cd "$(dirname "$0")/.."

before=""
passed=()
serve=()
only_serve=""
while [ $# -gt 0 ]; do
  case "$1" in
    --before) before="$2"; shift 2 ;;
    --devices|--in-a-row) serve+=("$1" "$2"); shift 2 ;;
    --connections-open) serve+=(--connections "$2"); shift 2 ;;
    --serve-bytes) serve+=(--bytes "$2"); shift 2 ;;
    --only-serve) only_serve=1; shift ;;
    --rounds|--bytes|--connections|--idle-seconds|--subjects) passed+=("$1" "$2"); shift 2 ;;
    *) echo "usage: bench/run.sh [--before REF] [--rounds N] [--bytes N] [--connections N] [--idle-seconds N] [--subjects LIST] [--only-serve] [--devices N] [--connections-open N] [--in-a-row N] [--serve-bytes N]" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" \
  --target muxbridge muxbridge-cli muxbridge-sim forwarding_bench serve_bench >/dev/null
build=build/release

extra=()
if [ -n "$before" ]; then
  # The earlier revision's command line and library, built on their own in
  # a scratch checkout.
  scratch=$(mktemp -d)
  trap 'git worktree remove --force "$scratch/src" >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
  git worktree add --detach "$scratch/src" "$before" >/dev/null 2>&1
  cmake -S "$scratch/src" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release \
    -DMUXBRIDGE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$scratch/build" -j"$(nproc)" --target muxbridge muxbridge-cli >/dev/null
  extra=(--before-cli "$scratch/build/muxbridge" --before-library "$scratch/build/libmuxbridge.so")
  # A command line that loads the library at run time may need telling which.
  if "$scratch/build/muxbridge" --help 2>&1 | grep -q -- '--library'; then
    extra+=(--before-cli-library "$scratch/build/libmuxbridge.so")
  fi
fi

logs=$build/bench/logs
mkdir -p "$logs"
if [ -z "$only_serve" ]; then
  results=$build/bench/forwarding-results.tsv
  rm -rf "$results" "$logs" && mkdir -p "$logs"
  "$build/bench/forwarding_bench" --simulator "$PWD/$build/tools/muxbridge-sim" \
    --cli "$PWD/$build/muxbridge" --library "$PWD/$build/libmuxbridge.so" \
    --output "$results" --logs "$PWD/$logs" "${extra[@]}" "${passed[@]}"
  command="bench/run.sh${before:+ --before $before}${passed[*]:+ ${passed[*]}}"
  python3 bench/report.py "$results" docs/benchmarks.md docs/benchmarks.png "$command"
fi
# serve for a farm, against iproxy run once per device: its own section.
serve_results=$build/bench/serve-results.tsv
rm -f "$serve_results"
"$build/bench/serve_bench" --simulator "$PWD/$build/tools/muxbridge-sim" \
  --cli "$PWD/$build/muxbridge" --output "$serve_results" --logs "$PWD/$logs" "${serve[@]}"
python3 bench/serve_report.py "$serve_results" docs/benchmarks.md \
  "bench/run.sh${only_serve:+ --only-serve}${serve[*]:+ ${serve[*]}}"
if [ -n "$only_serve" ]; then echo "== wrote docs/benchmarks.md"; else echo "== wrote docs/benchmarks.md and docs/benchmarks.png"; fi
