#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/as-checkout-owner.sh"
as_checkout_owner "$root" "$0" "$@"
build=${QUILLMARROW_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure --parallel "${QUILLMARROW_JOBS:-$(nproc)}" --timeout 600
