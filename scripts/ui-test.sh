#!/usr/bin/env bash
# Runs one of the interface's checks, with its packages installed:
#   ui-test.sh check          types of every module and component
#   ui-test.sh unit [FILE...] the stores' and logic's tests (Vitest)
#   ui-test.sh e2e [FILE...]  journeys in MiniBrowser (needs a display and the built executable)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ui-node.sh"
"$root/scripts/install-ui-packages.sh"
cd "$root/ui"
case ${1:-} in
  check) exec node node_modules/svelte-check/bin/svelte-check --tsconfig ./tsconfig.json --fail-on-warnings --output machine ;;
  unit) shift; exec node node_modules/vitest/vitest.mjs run --config vitest.config.ts "$@" ;;
  e2e) shift; exec node node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts "$@" ;;
  *) echo "usage: ui-test.sh check|unit|e2e [FILE...]" >&2; exit 2 ;;
esac
