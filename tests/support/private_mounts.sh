#!/bin/sh
# Runs a test program in a private mount namespace when this user may make one (root, as in
# CI), so that the tests can mount a small tmpfs or a read-only bind mount that nobody else
# sees and that goes away with the program. Without the privilege the program runs as it is
# and its tests that need mounts skip.
if [ "$(id -u)" = 0 ] && unshare -m --propagation private true 2>/dev/null; then
  exec unshare -m --propagation private "$@"
fi
exec "$@"
