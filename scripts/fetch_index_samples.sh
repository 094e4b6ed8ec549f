#!/usr/bin/env bash
# Fetches the TypeScript sources that the repository index's ctags comparison
# reads (rxjs, which ships its .ts sources) from the npm registry, pinned by
# version and checked against the registry's integrity hash, into a cache
# folder outside the clone. Nothing in it is built or run. Safe to run again:
# a package already in place is skipped.
set -euo pipefail

dest=${QUILLMARROW_INDEX_SAMPLES_DIR:-$HOME/.cache/quillmarrow-index-samples}

# name version sha512-integrity
SAMPLES=(
  "rxjs 7.8.2 sha512-dhKf903U/PQZY6boNNtAGdWbG85WAbjT/1xYoZIC7FAY0yWapOBQVsVrDl58W86//e1VpMNBtRV4MaXfdMySFA=="
)

"$(dirname "$0")/fetch_pinned_npm.sh" "$dest" "${SAMPLES[@]}"
