#!/usr/bin/env bash
# Runs a command in a network namespace made for it that holds only the
# loopback interface, up: what listens on 127.0.0.1 in there (a driver, the
# application's bridge and, under --automation, WebKit's inspector port) is out
# of every other local account's reach, and only there does the application
# accept --automation. As root the namespace is a network namespace
# (`unshare --net`); any other account makes it as `unshare -rn` does, in a
# user namespace of its own whose root is that account, which no other
# account can enter either.
# The command gets QUILLMARROW_OUTER_NETWORK, the namespace outside (this
# script's, which waits for it), so that a test can try to reach in from there.
# Nothing in the namespace reaches the network: install the interface's
# packages before (scripts/install-ui-packages.sh).
set -euo pipefail
if [[ $(id -u) -eq 0 ]]; then
  make_namespace=(unshare --net)
else
  make_namespace=(unshare --map-root-user --net)
fi
if ! failure=$("${make_namespace[@]}" true 2>&1); then
  echo "private_network: no network namespace can be made here (${make_namespace[*]}): $failure" >&2
  exit 1
fi
QUILLMARROW_OUTER_NETWORK=/proc/$$/ns/net
export QUILLMARROW_OUTER_NETWORK
# Not exec'd: this shell keeps the outer namespace named while the command runs.
status=0
"${make_namespace[@]}" -- bash -c 'ip link set lo up && exec "$@"' private_network "$@" || status=$?
exit "$status"
