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

mkdir -p "$dest"
for entry in "${SAMPLES[@]}"; do
  read -r name version integrity <<<"$entry"
  target="$dest/$name-$version"
  [[ -f $target/.complete ]] && continue
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "$name@$version" >/dev/null)
  tarball="$work/$name-$version.tgz"
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [[ $actual != "$integrity" ]]; then
    echo "fetch_index_samples: $name $version does not match its pinned integrity" >&2
    exit 1
  fi
  rm -rf "$target"
  mkdir -p "$target"
  tar -xzf "$tarball" -C "$target" --strip-components=1 --no-same-owner --no-same-permissions
  touch "$target/.complete"
  rm -rf "$work"
  trap - EXIT
done
