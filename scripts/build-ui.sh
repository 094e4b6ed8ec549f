#!/usr/bin/env bash
# Builds the user interface (ui/) into OUT_DIR, which the asset packer turns
# into the executable's asset table. Installs the interface's npm packages
# from ui/package-lock.json (npm ci, no package scripts) when the lock file
# changed, and uses a pinned Node from the npm registry when the one present
# is older than the build tools need. The build's chunk graph (Vite's
# manifest) goes beside OUT_DIR as OUT_DIR.manifest.json, out of the asset
# table: the page never reads it; the first-load journey judges by it.
#
#   build-ui.sh OUT_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: build-ui.sh OUT_DIR}
source "$root/scripts/ui-node.sh"
"$root/scripts/install-ui-packages.sh"
cd "$root/ui"
QUILLMARROW_UI_OUT_DIR=$out node node_modules/vite/bin/vite.js build --logLevel warn --manifest
mv "$out/.vite/manifest.json" "$out.manifest.json"
rmdir "$out/.vite"
