#!/bin/sh
# Runs a command in a new user+mount namespace with a private tmpfs on /run,
# so the library's fixed daemon path never reaches the machine's real one.
exec unshare --user --map-root-user --mount --propagation private \
  sh -c 'mount -t tmpfs tmpfs /run && exec "$@"' private-run "$@"
