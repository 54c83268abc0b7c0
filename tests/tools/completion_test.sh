#!/usr/bin/env bash
# The bash completion of muxbridge and muxbridge-sim:
#   completion_test.sh FILE
# FILE loads in a plain bash and registers both programs; each line below is
# completed as bash would (COMP_LINE, COMP_POINT, COMP_WORDS and COMP_CWORD
# set, the function called) and the candidates compared. Serials come from a
# stand-in muxbridge that lists two devices, so no daemon is asked.
set -euo pipefail
file=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

registered=$(bash -c 'source "$1" && complete -p muxbridge muxbridge-sim' check "$file") ||
  fail "the completion does not load"
[ "$registered" = "$(printf '%s\n' 'complete -F _muxbridge muxbridge' \
  'complete -F _muxbridge_sim muxbridge-sim')" ] || fail "registered: $registered"

# A muxbridge that prints the UDIDs of `devices --list` and records its
# arguments.
cat >"$work/muxbridge" <<EOF
#!/bin/sh
echo "\$*" >"$work/arguments"
printf '00008030-AAAA\n00008030-BBBB\n'
EOF
chmod +x "$work/muxbridge"
touch "$work/socket"

# completions FUNCTION LINE: the candidates for LINE, space-separated.
completions() {
  bash -c '
    source "$1"
    COMP_LINE=$3 COMP_POINT=${#3}
    read -ra COMP_WORDS <<<"$3"
    [[ $3 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    "$2" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    echo "${COMPREPLY[*]}"' check "$file" "$1" "$2"
}

# FUNCTION|LINE|CANDIDATES; {program} is the stand-in, {work} its folder.
while IFS='|' read -r function line expected; do
  line=${line//\{program\}/$work/muxbridge} line=${line//\{work\}/$work}
  expected=${expected//\{work\}/$work}
  got=$(completions "$function" "$line")
  [ "$got" = "$expected" ] || fail "'$line' completes to '$got', not '$expected'"
done <<'EOF'
_muxbridge|muxbridge dev|devices
_muxbridge|muxbridge |devices watch forward share serve ctl
_muxbridge|muxbridge serve --c|--control --close-when-detached --config
_muxbridge|muxbridge serve --port 22 --st|--state
_muxbridge|muxbridge serve --port |
_muxbridge|muxbridge serve --prefer n|network
_muxbridge|muxbridge ctl |list add remove health events
_muxbridge|muxbridge ctl --json h|health
_muxbridge|{program} ctl add |any 00008030-AAAA 00008030-BBBB
_muxbridge|muxbridge ctl list --|--socket --debug --verbose --help --version --control --json
_muxbridge|muxbridge share --allow-|--allow-pair-records
_muxbridge|muxbridge share --listen {work}/so|{work}/socket
_muxbridge|{program} share -u 00008030-A|00008030-AAAA
_muxbridge|muxbridge share --allow |
_muxbridge|muxbridge -d --socket /run/x w|watch
_muxbridge|muxbridge --|--socket --debug --verbose --help --version
_muxbridge|muxbridge devices --|--socket --debug --verbose --help --version --json --list --details --wait-ms
_muxbridge|muxbridge devices -|--socket -d --debug --verbose -h --help -v --version --json -l --list --details --wait-ms
_muxbridge|muxbridge watch --w|
_muxbridge|muxbridge forward 8100:8100 --p|--prefer
_muxbridge|muxbridge forward 8100:8100 --n|--network
_muxbridge|muxbridge forward 8100 8100 --l|--local
_muxbridge|muxbridge forward -n |
_muxbridge|muxbridge forward 8100:8100 |
_muxbridge|muxbridge forward --prefer |usb network
_muxbridge|muxbridge forward --prefer=n|network
_muxbridge|muxbridge devices --wait-ms |
_muxbridge|{program} forward --device |00008030-AAAA 00008030-BBBB
_muxbridge|{program} forward -u 00008030-B|00008030-BBBB
_muxbridge|{program} forward --udid=00008030-A|00008030-AAAA
_muxbridge|muxbridge --socket {work}/so|{work}/socket
_muxbridge|muxbridge --socket={work}/so|{work}/socket
_muxbridge|muxbridge --socket UNIX:{work}/so|{work}/socket
_muxbridge_sim|muxbridge-sim --e|--echo
_muxbridge_sim|muxbridge-sim --device |
_muxbridge_sim|muxbridge-sim --control {work}/so|{work}/socket
_muxbridge_sim|muxbridge-sim --service 7777=so|source
_muxbridge_sim|muxbridge-sim --service 7777=sink:d|digest
_muxbridge_sim|muxbridge-sim --unix-service {work}/so|{work}/socket
_muxbridge_sim|muxbridge-sim --service 62078=l|lockdown
_muxbridge_sim|muxbridge-sim --service 7000=se|serial
_muxbridge_sim|muxbridge-sim --max|--max-clients
_muxbridge_sim|muxbridge-sim --max-clients |
_muxbridge_sim|muxbridge-sim --network-device |
_muxbridge_sim|muxbridge-sim --no|--no-socket
EOF

# Serials are listed from the daemon the command line names.
completions _muxbridge "$work/muxbridge --socket UNIX:/run/other forward --device " >/dev/null
[ "$(cat "$work/arguments")" = "--socket UNIX:/run/other devices --list" ] ||
  fail "serials were listed with: $(cat "$work/arguments")"
echo "completion: ok"
