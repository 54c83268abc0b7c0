#!/bin/sh
# Runs a command in a new user+mount namespace with a private tmpfs on /run
# (and on /var/run, where that is not a link to /run), so the library's fixed
# daemon path never reaches the machine's real one.
exec unshare --user --map-root-user --mount --propagation private \
  sh -c 'mount -t tmpfs tmpfs /run &&
         { [ "$(readlink -f /var/run)" = /run ] || mount -t tmpfs tmpfs /var/run; } &&
         exec "$@"' private-run "$@"
