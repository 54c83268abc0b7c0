#!/usr/bin/env bash
# Builds muxbridge and runs the whole test suite.
#   scripts/test.sh            the debug build
#   scripts/test.sh PRESET...  the named presets (debug, release, asan, tsan, clang)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(debug)
jobs=$(( $(nproc) * 2 ))
for preset in "${presets[@]}"; do
  echo "== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)"
  echo "== ${preset}: test"
  ctest --preset "$preset" -j"$jobs"
done
