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

mkdir -p "$dest"
for entry in "${GRAMMARS[@]}"; do
  read -r name version integrity <<<"$entry"
  target="$dest/$name-$version"
  [[ -f $target/.complete ]] && continue
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "$name@$version" >/dev/null)
  tarball="$work/$name-$version.tgz"
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [[ $actual != "$integrity" ]]; then
    echo "fetch_grammars: $name $version does not match its pinned integrity" >&2
    exit 1
  fi
  rm -rf "$target"
  mkdir -p "$target"
  tar -xzf "$tarball" -C "$target" --strip-components=1 --no-same-owner --no-same-permissions
  touch "$target/.complete"
  rm -rf "$work"
  trap - EXIT
done
