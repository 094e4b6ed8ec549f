#!/usr/bin/env bash
# Fetches the C sources of the tree-sitter grammars the repository index uses
# from the npm registry, pinned by version and checked against their
# registry integrity hashes, into a cache folder outside the clone. Safe to
# run again: a grammar already in place is skipped.
set -euo pipefail

dest=${QUILLMARROW_GRAMMARS_DIR:-$HOME/.cache/quillmarrow-grammars}

# name version sha512-integrity
GRAMMARS=(
  "tree-sitter-rust 0.23.2 sha512-mpII54xsZxTMdtNFxVk9WqhPTEP7kKEBkZyb8ulWlhnNJIFBQISpfmABpdqXtnaETeduVHEWABQ5H5o7KUH8XA=="
  "tree-sitter-typescript 0.23.2 sha512-e04JUUKxTT53/x3Uq1zIL45DoYKVfHH4CZqwgZhPg5qYROl5nQjV+85ruFzFGZxu+QeFVbRTPDRnqL9UbU4VeA=="
)

"$(dirname "$0")/fetch_pinned_npm.sh" "$dest" "${GRAMMARS[@]}"
