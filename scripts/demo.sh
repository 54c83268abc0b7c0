#!/usr/bin/env bash
# The main job: builds the library and its command-line host, then forwards a
# local port to a device port and sends a message through it.
# With a real usbmuxd daemon on this machine it lists the attached devices.
# Without one it runs against the bundled simulator, in a private /run so
# nothing outside is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target muxbridge muxbridge-cli muxbridge-sim >/dev/null
bin=build/release/tools

if [ -S /var/run/usbmuxd ] && [ "${MUXBRIDGE_DEMO_SIMULATOR:-0}" != 1 ]; then
  echo "== a usbmuxd daemon is running here: listing its devices"
  exec "$bin/muxbridge" devices --wait-ms 3000
fi

echo "== no usbmuxd daemon here: using the bundled simulator"
exec tests/support/in_private_run.sh bash -c '
  set -euo pipefail
  bin="$1"
  "$bin/muxbridge-sim" --device DEMO-SERIAL-0001:4776 --echo 7777 >/tmp/muxbridge-sim.log 2>&1 &
  sim=$!
  trap "kill $sim 2>/dev/null; wait $sim 2>/dev/null || true" EXIT
  for _ in $(seq 100); do [ -S /var/run/usbmuxd ] && break; sleep 0.05; done
  "$bin/muxbridge" devices --wait-ms 3000
  "$bin/muxbridge" forward 27015 7777 iOS.Any --seconds 3 &
  host=$!
  # One client: connect (retrying until the proxy listens), send a line,
  # read the echo. The sending side stays open until the reply is in, since
  # a client that half-closes ends the whole tunnelled connection.
  for _ in $(seq 100); do { exec 3<>/dev/tcp/127.0.0.1/27015; } 2>/dev/null && break; sleep 0.05; done
  echo "hello through the device tunnel" >&3
  if ! read -r -t 5 reply <&3; then
    echo "== no echo came back through the tunnel" >&2
    exit 1
  fi
  exec 3<&-
  echo "== echoed back by the simulated device: ${reply}"
  wait $host
' demo "$bin"
