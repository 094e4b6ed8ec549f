#!/usr/bin/env bash
# Runs a command on an X display of its own, with a session bus of its own:
# Xvfb picks a free display number itself (no race between tests started in
# parallel, as `xvfb-run -a` has), and both end with the command.
set -euo pipefail
number_file=$(mktemp)
cleanup() {
  if [[ -n ${xvfb:-} ]]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -f "$number_file"
}
trap cleanup EXIT
# -noreset: without it the server resets whenever its last client leaves, and
# refuses connections for a moment meanwhile (a test between two clients, or
# an application started again, would find no display).
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$number_file" 2>/dev/null &
xvfb=$!
for _ in $(seq 1 600); do
  [[ -s $number_file ]] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "with_display: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[[ -s $number_file ]] || { echo "with_display: Xvfb reported no display" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$number_file")"
unset WAYLAND_DISPLAY
dbus-run-session -- "$@"
