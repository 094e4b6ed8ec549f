#!/usr/bin/env bash
# Fetches npm packages pinned by version and checked against their registry
# integrity hashes, unpacked into DEST/<name>-<version>. Nothing fetched is
# built or run. Safe to run again: a package already in place is skipped.
#
#   fetch_pinned_npm.sh DEST "name version sha512-integrity" ...
set -euo pipefail

dest=$1
shift
mkdir -p "$dest"
for entry in "$@"; do
  read -r name version integrity <<<"$entry"
  target="$dest/$name-$version"
  [[ -f $target/.complete ]] && continue
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "$name@$version" >/dev/null)
  tarball="$work/$name-$version.tgz"
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [[ $actual != "$integrity" ]]; then
    echo "fetch_pinned_npm: $name $version does not match its pinned integrity" >&2
    exit 1
  fi
  rm -rf "$target"
  mkdir -p "$target"
  tar -xzf "$tarball" -C "$target" --strip-components=1 --no-same-owner --no-same-permissions
  touch "$target/.complete"
  rm -rf "$work"
  trap - EXIT
done
