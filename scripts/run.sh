#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/as-checkout-owner.sh"
as_checkout_owner "$root" "$0" "$@"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" quillmarrow
exec "${QUILLMARROW_BUILD_DIR:-$root/build}/src/app/quillmarrow" "$@"
