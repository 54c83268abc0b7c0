#!/usr/bin/env bash
# Fails when a C or C++ file git tracks is not as clang-format (with the
# project's .clang-format) writes it, and names each such file. With --fix
# it formats them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cc' '*.h')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
status=0
for file in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    echo "$file: not formatted (scripts/check-format.sh --fix formats it)" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "format: every C and C++ file is as clang-format writes it"
exit $status
