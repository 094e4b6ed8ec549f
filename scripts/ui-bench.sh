#!/usr/bin/env bash
# Runs the window benchmarks (bench/ui_*.bench.ts, bench/ui/*.bench.ts) in
# MiniBrowser and in the application's window, on an Xvfb of their own, against
# the built executable (QUILLMARROW_EXECUTABLE, default build/src/app/quillmarrow). Extra arguments
# filter the files and tests (e.g. `window.bench -t streaming`).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ui-node.sh"
"$root/scripts/install-ui-packages.sh"
export QUILLMARROW_EXECUTABLE=${QUILLMARROW_EXECUTABLE:-$root/build/src/app/quillmarrow}
cd "$root/ui"
# The window benchmarks start the application with --automation: in a network
# namespace of its own, where no other local account reaches its inspector port.
exec "$root/tests/support/private_network.sh" "$root/tests/support/with_display.sh" \
  node node_modules/vitest/vitest.mjs run --config vitest.bench.config.ts "$@"
