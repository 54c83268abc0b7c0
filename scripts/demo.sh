#!/usr/bin/env bash
# The main job: builds the library, its command-line host and the example
# host application, then shows them at work against the bundled simulator,
# in namespaces of their own (a private /run and a private loopback, so
# nothing of this machine is touched, its ports included): lists the device,
# forwards two local ports to device ports in one process and sends a fresh
# random token through each, then runs the example host (examples/host.c),
# which loads libmuxbridge.so as an application does and sends a byte through
# a proxy of its own. Exits non-zero, saying why, when a pair cannot start or
# anything does not come back exactly. With a real usbmuxd daemon on this
# machine (unless MUXBRIDGE_DEMO_SIMULATOR=1) it lists that daemon's devices.
#   scripts/demo.sh          install what is needed, build (release) and run,
#                            saying what it is doing at each long step
#   scripts/demo.sh BUILD    run the programs already built in BUILD
# For its tests, MUXBRIDGE_DEMO_TAKEN_PORT=PORT has another process listen on
# PORT first, inside the demo's namespaces, and MUXBRIDGE_DEMO_PRESET=NAME
# builds that preset rather than release.
set -euo pipefail
cd "$(dirname "$0")/.."

pairs=(8100:7777 8101:7778)
# The build made when none is given (the tests name their own).
preset=${MUXBRIDGE_DEMO_PRESET:-release}

# fail MESSAGE: says what failed and ends the demo.
fail() {
  echo "== FAILED: $*" >&2
  exit 1
}

# note_while NOTE COMMAND...: runs COMMAND and, every 20 s until it ends,
# says it is still at NOTE, so that a long step does not look like a hang.
note_while() {
  local note=$1 status=0 ticker
  shift
  (
    seconds=0
    while sleep 20; do
      seconds=$((seconds + 20))
      echo "   ... still $note (${seconds} s)"
    done
  ) &
  ticker=$!
  "$@" || status=$?
  kill "$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  return "$status"
}

# build_programs: builds what the demo runs, showing make's progress line
# at the end of each part.
build_programs() {
  cmake --build --preset "$preset" -j"$(nproc)" --target muxbridge muxbridge-cli muxbridge-sim |
    awk '/Built target/ { print "   " $0; fflush() }'
}

# wait_for FD TEXT: reads lines of FD, up to 5 s each, until one holds TEXT.
wait_for() {
  local line
  while read -r -t 5 -u "$1" line; do
    [[ $line == *"$2"* ]] && return 0
  done
  return 1
}

# start_forward PAIR...: starts `muxbridge forward PAIR...` and waits for
# its word on each pair, in order: announced, or why it cannot start. Sets
# `started` to the pairs announced and `forward` to its process.
start_forward() {
  local output pair line
  exec {output}< <(exec "$build/muxbridge" forward "$@" 2>&1)
  forward=$!
  children+=("$forward")
  started=()
  for pair in "$@"; do
    while read -r -t 5 -u "$output" line; do
      echo "$line"
      if [[ $line == "forwarding 127.0.0.1:${pair%%:*} "* ]]; then
        started+=("$pair")
        break
      fi
      [[ $line == *"cannot forward $pair:"* ]] && break
    done
  done
}

# echo_token PORT: sends a fresh random token to 127.0.0.1:PORT and checks
# that exactly that token comes back.
echo_token() {
  local token reply="" connection
  token=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  exec {connection}<>"/dev/tcp/127.0.0.1/$1"
  printf '%s\n' "$token" >&"$connection"
  read -r -t 5 -u "$connection" reply || true
  exec {connection}>&-
  [ "$reply" = "$token" ] || fail "port $1: sent $token, got back '${reply}'"
  echo "== port $1: the token $token came back"
}

# The demo proper, inside the namespaces, with the programs in BUILD.
inside() {
  build=$1
  children=()
  trap 'kill "${children[@]}" 2>/dev/null || true' EXIT
  local sim
  exec {sim}< <(exec "$build/tools/muxbridge-sim" --device DEMO-SERIAL-0001:4776 \
                  --echo 7777 --echo 7778 2>&1)
  children+=("$!")
  wait_for "$sim" "simulator ready" || fail "the simulator did not start"
  if [ -n "${MUXBRIDGE_DEMO_TAKEN_PORT:-}" ]; then
    start_forward "$MUXBRIDGE_DEMO_TAKEN_PORT:7777" >/dev/null
    [ ${#started[@]} = 1 ] || fail "could not take port $MUXBRIDGE_DEMO_TAKEN_PORT"
  fi
  echo "\$ muxbridge devices"
  "$build/muxbridge" devices
  echo "\$ muxbridge forward ${pairs[*]}"
  start_forward "${pairs[@]}"
  [ ${#started[@]} = ${#pairs[@]} ] ||
    fail "$((${#pairs[@]} - ${#started[@]})) of ${#pairs[@]} pairs did not start"
  for pair in "${started[@]}"; do echo_token "${pair%%:*}"; done
  kill -TERM "$forward"
  wait "$forward" || fail "muxbridge forward did not end cleanly"
  echo "\$ examples/host ${pairs[0]/:/ }    # loads libmuxbridge.so as an application does"
  LD_LIBRARY_PATH=$(PKG_CONFIG_PATH=$build pkg-config --variable=libdir muxbridge) \
    "$build/examples/host" "${pairs[0]%%:*}" "${pairs[0]#*:}" || fail "the example host failed"
  echo "== every token and byte came back"
}

if [ "${1:-}" = --inside ]; then
  inside "$2"
  exit
fi
if [ $# -ge 1 ]; then
  build=$1
else
  echo "== checking the Debian packages the build needs (scripts/install-deps.sh)"
  note_while "installing packages" scripts/install-deps.sh
  # Configured once; the build configures again when a CMake file changed.
  if [ ! -f "build/$preset/CMakeCache.txt" ]; then
    echo "== configuring the $preset build (cmake --preset $preset)"
    note_while "configuring" cmake --preset "$preset" >/dev/null
  fi
  echo "== building the library, muxbridge and muxbridge-sim ($preset; minutes on a fresh machine)"
  note_while "building" build_programs
  build=build/$preset
fi
# The example host, built as a host developer builds it: with pkg-config,
# here the build tree's file ($CC and $CFLAGS as usual).
if [ ! "$build/examples/host" -nt examples/host.c ]; then
  mkdir -p "$build/examples"
  # shellcheck disable=SC2046,SC2086  # pkg-config and CFLAGS give separate words
  "${CC:-cc}" -Wall -Wextra -Werror ${CFLAGS:-} examples/host.c \
    $(PKG_CONFIG_PATH=$build pkg-config --cflags muxbridge) -ldl -o "$build/examples/host"
fi

if [ -S /var/run/usbmuxd ] && [ "${MUXBRIDGE_DEMO_SIMULATOR:-0}" != 1 ]; then
  echo "== a usbmuxd daemon is running here: listing its devices"
  exec "$build/muxbridge" devices
fi
echo "== no usbmuxd daemon here: the bundled simulator, with its own /run and loopback"
exec testing/in_private_run.sh scripts/demo.sh --inside "$build"
