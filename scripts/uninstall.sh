#!/usr/bin/env bash
# Removes what `cmake --install BUILD` put under a prefix:
#   scripts/uninstall.sh BUILD [PREFIX]
# PREFIX is the one BUILD was configured with unless given (/usr/local by
# default); give the one of `cmake --install --prefix` when there was one.
# The files are those that BUILD installs, found by installing it into a
# temporary folder: install_manifest.txt names only the last install's files,
# which may have gone to another prefix. Removes those files, then the
# folders named for muxbridge that are left empty, and nothing else. Run it
# as whoever installed (root, or with sudo); then `ldconfig` for a system
# prefix.
set -euo pipefail
build=${1:?usage: scripts/uninstall.sh BUILD [PREFIX]}
prefix=${2:-$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")}
[ -n "$prefix" ] || { echo "uninstall: no prefix known for $build: give one" >&2; exit 2; }
prefix=$(realpath -m "$prefix")

# The staging install writes install_manifest.txt too: the one there was
# is put back.
work=$(mktemp -d)
manifest=$build/install_manifest.txt
restore() {
  if [ -f "$work/manifest" ]; then mv "$work/manifest" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$work"
}
if [ -f "$manifest" ]; then cp -p "$manifest" "$work/manifest"; fi
trap restore EXIT
DESTDIR=$work/staging cmake --install "$build" --prefix "$prefix" >/dev/null

staged=$work/staging$prefix
removed=0
while IFS= read -r -d '' file; do
  target=$prefix/${file#"$staged"/}
  if [ -e "$target" ] || [ -L "$target" ]; then
    rm -f "$target"
    removed=$((removed + 1))
  fi
done < <(find "$staged" ! -type d -print0)
while IFS= read -r -d '' folder; do
  rmdir "$prefix/${folder#"$staged"/}" 2>/dev/null || true
done < <(find "$staged" -depth -mindepth 1 -type d -name '*muxbridge*' -print0)
echo "removed $removed files from $prefix"
