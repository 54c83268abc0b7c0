#!/usr/bin/env bash
# Installs the Debian packages muxbridge needs to build, test and run its demo.
# Idempotent: does nothing when everything is present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config        # toolchain
  libtinyxml-dev                          # XML parsing in the library
  nlohmann-json3-dev                      # the JSON the muxbridge program writes
  libmicrohttpd-dev                       # serve's metrics over HTTP
  libtomlplusplus-dev                     # serve's config file
  libsystemd-dev                          # serve tells systemd it is ready
  googletest libgtest-dev                 # unit tests
  clang libclang-rt-14-dev                # thread-safety analysis, fuzzers
  clang-format                            # the source format CI checks
  usbmuxd                                 # the real daemon, an integration peer
  libusbmuxd-tools socat                  # third-party daemon clients; raw relay for baselines
  libimobiledevice-utils                  # idevice_id, a stock client through a share
  libplist-utils python3                  # independent plist writers for interop tests
  util-linux binutils procps iproute2     # unshare, nm, ps; ip for a private loopback
  help2man dpkg-dev                       # man pages; the Debian packages' dependencies
  lintian                                 # checks the Debian packages
  bash-completion                         # where shell completions go, and the shell's helpers
  systemd man-db                          # systemd-analyze verify of the user unit, and its man: link
  gnuplot-nox                             # the benchmark report's chart
)

# One query for all of them: the demo runs this every time.
# (dpkg-query fails when it knows some of them not at all.)
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
            awk '/ install ok installed$/ { print $1 }' || true)
missing=()
for package in "${packages[@]}"; do
  grep -qx "$package" <<<"$installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
