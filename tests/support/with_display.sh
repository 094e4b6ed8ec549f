#!/usr/bin/env bash
# Runs a command on an X display of its own, with a session bus of its own:
# Xvfb picks a free display number itself (no race between tests started in
# parallel, as `xvfb-run -a` has), and both end with the command. The display
# asks for a random cookie kept in a folder only this account reads
# (XAUTHORITY), as the application's own private display does: its socket in
# /tmp/.X11-unix is open to every account, which would otherwise see and
# type into the window.
set -euo pipefail
auth=$(mktemp -d)
cleanup() {
  if [[ -n ${xvfb:-} ]]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$auth"
}
trap cleanup EXIT
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
[[ ${#cookie} -eq 32 ]] || { echo "with_display: no random cookie could be read" >&2; exit 1; }
# The server reads every cookie of its file whatever the display named; the
# clients' file names the display once it is known.
: >"$auth/server"
xauth -q -f "$auth/server" add :0 MIT-MAGIC-COOKIE-1 "$cookie"
# -noreset: without it the server resets whenever its last client leaves, and
# refuses connections for a moment meanwhile (a test between two clients, or
# an application started again, would find no display).
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset -auth "$auth/server" 3>"$auth/number" 2>/dev/null &
xvfb=$!
for _ in $(seq 1 600); do
  [[ -s $auth/number ]] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "with_display: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[[ -s $auth/number ]] || { echo "with_display: Xvfb reported no display" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$auth/number")"
export XAUTHORITY=$auth/client
: >"$XAUTHORITY"
xauth -q -f "$XAUTHORITY" add "$DISPLAY" MIT-MAGIC-COOKIE-1 "$cookie"
unset WAYLAND_DISPLAY
dbus-run-session -- "$@"
