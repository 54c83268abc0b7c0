#!/bin/sh
# Runs a command in new user, mount and network namespaces with a private
# tmpfs on /run (and on /var/run, where that is not a link to /run), so the
# library's fixed daemon path never reaches the machine's real one, and with
# a loopback interface of its own, so no port of the machine is ever taken
# or reached.
exec unshare --user --map-root-user --mount --propagation private --net \
  sh -c 'mount -t tmpfs tmpfs /run &&
         { [ "$(readlink -f /var/run)" = /run ] || mount -t tmpfs tmpfs /var/run; } &&
         ip link set lo up &&
         exec "$@"' private-run "$@"
