#!/usr/bin/env bash
# Installs the interface's npm packages from ui/package-lock.json (exact
# versions, integrity hashes, no package scripts). Safe to run again: an
# install whose lock file is unchanged is kept.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ui-node.sh"
cd "$root/ui"
want=$(sha256sum package-lock.json | cut -d' ' -f1)
stamp=node_modules/.lock-sha256
if [[ -f $stamp && $(cat "$stamp") == "$want" ]]; then
  exit 0
fi
# Several builds may start at once (worktrees share nothing here, but one
# tree's configure and test steps can): one installs, the others wait.
exec 9>"$root/ui/.install.lock"
flock 9
if [[ -f $stamp && $(cat "$stamp") == "$want" ]]; then
  exit 0
fi
npm ci --no-audit --no-fund --ignore-scripts >/dev/null
echo "$want" >"$stamp"
