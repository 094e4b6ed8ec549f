#!/usr/bin/env bash
# Runs a command in a network namespace of its own that holds only the
# loopback interface, up: what listens on 127.0.0.1 in there (a driver, the
# application's bridge and, under --automation, WebKit's inspector port) is out
# of every other local account's reach, and only there does the application
# accept --automation. Making the namespace needs root (CAP_SYS_ADMIN).
# The command gets QUILLMARROW_OUTER_NETWORK, the namespace outside (this
# script's, which waits for it), so that a test can try to reach in from there.
# Nothing in the namespace reaches the network: install the interface's
# packages before (scripts/install-ui-packages.sh).
set -euo pipefail
if ! failure=$(unshare --net true 2>&1); then
  echo "private_network: no network namespace can be made here (it needs root): $failure" >&2
  exit 1
fi
QUILLMARROW_OUTER_NETWORK=/proc/$$/ns/net
export QUILLMARROW_OUTER_NETWORK
# Not exec'd: this shell keeps the outer namespace named while the command runs.
status=0
unshare --net -- bash -c 'ip link set lo up && exec "$@"' private_network "$@" || status=$?
exit "$status"
