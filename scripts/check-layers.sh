#!/usr/bin/env bash
# Fails when a file includes a header of ours that its folder may not use,
# or by a path that is not "folder/file.h" (a relative one). The table below
# is the one place that says which folder may include which; the build
# enforces the same for src/ (each floor's include root holds only its own
# folder) and this script names the include that breaks it, everywhere.
# Includes in angle brackets name system headers unless they start with one
# of our folders.
set -euo pipefail
cd "$(dirname "$0")/.."

exec python3 - "$@" <<'PY'
import os
import re
import sys

# Folder (a "room") and the rooms its files may include. The public headers
# (include/muxbridge/) may be included from everywhere.
TABLE = {
    "src/platform":    [],
    "src/plist":       ["src/platform"],
    "src/usbmux":      ["src/plist", "src/platform"],
    "src/proxy":       ["src/usbmux", "src/plist", "src/platform"],
    "src/frame":       ["src/proxy", "src/usbmux", "src/plist", "src/platform"],
    "src/relay":       ["src/usbmux", "src/plist", "src/platform"],
    "tools/simulator": ["src/usbmux", "src/plist", "src/platform"],
    "tools/cli":       ["src/relay", "src/proxy", "src/usbmux", "src/plist", "src/platform"],
    "testing":         ["tools/simulator", "src/proxy", "src/usbmux", "src/plist", "src/platform"],
    "bench":           ["testing", "tools/simulator", "src/relay", "src/proxy", "src/usbmux",
                        "src/plist", "src/platform"],
    "fuzz":            ["src/usbmux", "src/plist", "src/platform"],
    "tests":           ["testing", "tools/simulator", "tools/cli", "src/frame", "src/relay",
                        "src/proxy", "src/usbmux", "src/plist", "src/platform"],
    "examples":        [],
    "include":         [],
}
PUBLIC = "include"

# Where a quoted include "first/rest" may be found, and the room it is then
# in: each src/ floor and each tools/ folder is its own include root, the
# tests include from tests/, and the testing library by "testing/...".
def candidates(path):
    first = path.split("/", 1)[0]
    yield os.path.join("src", path), "src/" + first
    yield os.path.join("tools", path), "tools/" + first
    yield os.path.join("tests", path), "tests"
    yield os.path.join("include", path), PUBLIC
    if first == "testing":
        yield path, "testing"

def room_of(file):
    for room in sorted(TABLE, key=len, reverse=True):
        if file == room or file.startswith(room + "/"):
            return room
    return None

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
problems = []
for room in TABLE:
    for folder, _, names in os.walk(room):
        for name in sorted(names):
            if not name.endswith((".h", ".cc", ".c")):
                continue
            file = os.path.join(folder, name)
            for number, line in enumerate(open(file, errors="replace"), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                bracket, path = match.groups()
                where = f"{file}:{number}: includes \"{path}\""
                if ".." in path.split("/"):
                    problems.append(f"{where} by a relative path")
                    continue
                if "/" not in path:
                    # A header beside the file, or a system header.
                    if bracket == '"' and not os.path.exists(os.path.join(folder, path)):
                        problems.append(f"{where}, which is not beside it")
                    continue
                found = [(c, r) for c, r in candidates(path) if os.path.isfile(c)]
                if not found:
                    if bracket == '"':
                        problems.append(f"{where}, which is no header of ours")
                    continue
                if len(found) > 1:
                    problems.append(f"{where}, which names {len(found)} of our headers")
                    continue
                target = found[0][1]
                if target in (room_of(file), PUBLIC) or target in TABLE[room_of(file)]:
                    continue
                problems.append(f"{where} from {target}, which {room_of(file)} may not use")

for problem in problems:
    print(problem, file=sys.stderr)
if problems:
    sys.exit(1)
print("layers: every include is one its folder may use")
PY
