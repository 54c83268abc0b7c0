#!/usr/bin/env bash
# Fails when a file under src/ includes a header from a floor above its own,
# or a header of ours by a path that is not "floor/file.h" (a relative one).
# Floors, bottom to top: platform plist usbmux proxy frame. The public
# headers (muxbridge/) sit below them all. Includes in angle brackets name
# system headers unless they start with a floor.
set -euo pipefail
cd "$(dirname "$0")/.."

floors=(platform plist usbmux proxy frame)
declare -A rank
for i in "${!floors[@]}"; do rank[${floors[$i]}]=$i; done
rank[muxbridge]=-1

status=0
for floor in "${floors[@]}"; do
  while IFS=: read -r file line include; do
    target=${include%%/*}
    if [ -z "${rank[$target]+set}" ]; then
      echo "$file:$line: includes \"$include\" from no known floor" >&2
      status=1
    elif [ "${rank[$target]}" -gt "${rank[$floor]}" ]; then
      echo "$file:$line: $floor includes \"$include\" from the floor above ($target)" >&2
      status=1
    fi
  done < <(grep -Hn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' -r "src/$floor" |
           sed -E 's/^([^:]*):([0-9]+):.*#[[:space:]]*include[[:space:]]*([<"])([^">]*)[">].*/\1:\2:\3\4/' |
           while IFS=: read -r file line include; do
             # A quoted include is always ours; an angle-bracket one only
             # when it starts with a floor's folder.
             name=${include:1}
             if [ "${include:0:1}" = '"' ] || [ -n "${rank[${name%%/*}]+set}" ]; then
               echo "$file:$line:$name"
             fi
           done)
done
[ $status -eq 0 ] && echo "layers: no include runs up a floor"
exit $status
