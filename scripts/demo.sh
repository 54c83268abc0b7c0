#!/usr/bin/env bash
# The main job: builds the library and its command-line host, then forwards
# two local ports to device ports in one process and sends a message through
# each. With a real usbmuxd daemon on this machine it lists the attached
# devices. Without one it runs against the bundled simulator, in a private
# /run so nothing outside is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target muxbridge-cli muxbridge-sim >/dev/null
build=build/release

if [ -S /var/run/usbmuxd ] && [ "${MUXBRIDGE_DEMO_SIMULATOR:-0}" != 1 ]; then
  echo "== a usbmuxd daemon is running here: listing its devices"
  exec "$build/muxbridge" devices
fi

echo "== no usbmuxd daemon here: using the bundled simulator"
exec tests/support/in_private_run.sh bash -c '
  set -euo pipefail
  build="$1"
  log=$(mktemp -d)
  "$build/tools/muxbridge-sim" --device DEMO-SERIAL-0001:4776 --echo 7777 --echo 7778 \
    >"$log/sim.log" 2>&1 &
  sim=$!
  host=""
  trap "kill \$host \$sim 2>/dev/null; wait \$host \$sim 2>/dev/null || true; rm -rf $log" EXIT
  for _ in $(seq 100); do [ -S /var/run/usbmuxd ] && break; sleep 0.05; done
  echo "\$ muxbridge devices"
  "$build/muxbridge" devices
  echo "\$ muxbridge forward 27015:7777 27016:7778"
  "$build/muxbridge" forward 27015:7777 27016:7778 >"$log/forward.out" &
  host=$!
  # A "forwarding" line announces a pair once it serves clients.
  for _ in $(seq 200); do [ "$(grep -c ^forwarding "$log/forward.out")" = 2 ] && break; sleep 0.05; done
  cat "$log/forward.out"
  for port in 27015 27016; do
    # The sending side stays open until the reply is in, since a client
    # that half-closes ends the whole tunnelled connection.
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    echo "hello through port $port" >&3
    if ! read -r -t 5 reply <&3; then
      echo "== no echo came back through port $port" >&2
      exit 1
    fi
    exec 3<&-
    echo "== echoed back by the simulated device: ${reply}"
  done
  kill -TERM "$host"
  wait "$host"
  host=""
  echo "== forwarding ended cleanly"
' demo "$build"
