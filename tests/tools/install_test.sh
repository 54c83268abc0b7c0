#!/usr/bin/env bash
# The project as a user gets it, each run in a temporary folder of its own:
#   install_test.sh tree BUILD SOURCE VERSION CC [SANITIZE]
#       cmake --install into a prefix, moved elsewhere afterwards; hosts built
#       with pkg-config and with find_package; the installed programs run
#       against the simulator in a private /run.
#   install_test.sh deb BUILD SOURCE VERSION
#       the Debian package: its name, dependencies and contents.
set -euo pipefail
mode=$1 build=$2 source=$3 version=$4 cc=${5:-cc} sanitize=${6:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# A tool from scripts/install-deps.sh that is missing skips the test, or
# fails it under CI, where a missing install step must show.
require() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null && continue
    [ "${CI:-}" = true ] && fail "$tool is missing: scripts/install-deps.sh must provide it"
    echo "$tool is not installed: skipped"
    exit 77
  done
}

# The installed files under ROOT (a prefix, or usr/ of the package); sets
# libdir.
check_layout() {
  local root=$1 file
  for file in bin/muxbridge bin/muxbridge-sim include/muxbridge/muxbridge.h \
              share/man/man1/muxbridge.1 share/man/man1/muxbridge-sim.1; do
    [ -f "$root/$file" ] || fail "$file is not installed"
  done
  libdir=$(dirname "$(find "$root/lib" -name libmuxbridge.so.0.* -type f)")
  for file in libmuxbridge.so libmuxbridge.so.0 pkgconfig/muxbridge.pc \
              cmake/muxbridge/muxbridgeConfig.cmake cmake/muxbridge/muxbridgeConfigVersion.cmake; do
    [ -e "$libdir/$file" ] || fail "$file is not installed beside the library"
  done
  readelf -d "$libdir/libmuxbridge.so" | grep -q 'SONAME.*\[libmuxbridge.so.0\]' ||
    fail "the library's SONAME is not libmuxbridge.so.0"
  if readelf -d "$root/bin/muxbridge" | grep -qE 'RPATH|RUNPATH'; then
    fail "the installed program keeps a run-time search path"
  fi
  if grep -rqF "$build" "$libdir/pkgconfig" "$libdir/cmake"; then
    fail "an installed file names the build folder"
  fi
  grep -q '^\.TH MUXBRIDGE "1"' "$root/share/man/man1/muxbridge.1" || fail "muxbridge.1 is no man page"
}

# The installed muxbridge lists the simulator's device, with the library it
# found relative to itself. In a private /run: the machine's daemon socket
# is never touched.
check_programs() {
  local root=$1
  "$source/tests/support/in_private_run.sh" bash -c '
    set -eu
    root=$1 work=$2
    "$root/bin/muxbridge-sim" --device INSTALLED-0001:4776 >"$work/sim.log" 2>&1 &
    sim=$!
    trap "kill $sim; wait $sim || true" EXIT
    for _ in $(seq 200); do [ -S /var/run/usbmuxd ] && break; sleep 0.05; done
    "$root/bin/muxbridge" -v devices >"$work/devices.out" 2>"$work/devices.err"
  ' check "$root" "$work" || fail "installed muxbridge devices failed: $(cat "$work/devices.err")"
  grep -q '^INSTALLED-0001  *4776 ' "$work/devices.out" || fail "device not listed: $(cat "$work/devices.out")"
  grep -qF "library $root/bin/../lib/" "$work/devices.err" ||
    fail "library not found relative to the program: $(cat "$work/devices.err")"
}

flags=()
[ -n "$sanitize" ] && flags=(-fsanitize="$sanitize")

case $mode in
  tree)
    require pkg-config help2man readelf "$cc"
    cmake --install "$build" --prefix "$work/first" >/dev/null
    mv "$work/first" "$work/prefix"  # a relocated tree must work as well
    check_layout "$work/prefix"
    check_programs "$work/prefix"

    export PKG_CONFIG_PATH=$libdir/pkgconfig
    [ "$(pkg-config --modversion muxbridge)" = "$version" ] || fail "pkg-config gives another version"
    # shellcheck disable=SC2046  # the flags are words
    "$cc" "${flags[@]}" -Wall -Wextra -Werror -o "$work/pkg-config-host" "$source/tests/tools/installed_host.c" \
      $(pkg-config --cflags --libs muxbridge) -Wl,-rpath,"$(pkg-config --variable=libdir muxbridge)"
    "$work/pkg-config-host" || fail "the host built with pkg-config failed"

    cmake -S "$source/tests/tools/installed_host" -B "$work/find-package" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_C_FLAGS="${flags[*]}" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
    cmake --build "$work/find-package" >/dev/null
    "$work/find-package/installed_host" || fail "the host built with find_package failed"
    ;;
  deb)
    require cpack dpkg-deb dpkg-shlibdeps help2man readelf
    cpack --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null
    deb=$work/package/muxbridge_${version}_$(dpkg --print-architecture).deb
    [ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$work/package")"
    depends=$(dpkg-deb -f "$deb" Depends)
    [[ $depends == *libtinyxml2.6.2v5* ]] || fail "no dependency on the TinyXML run-time: $depends"
    dpkg-deb -x "$deb" "$work/root"
    check_layout "$work/root/usr"
    check_programs "$work/root/usr"
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
echo "$mode: ok"
