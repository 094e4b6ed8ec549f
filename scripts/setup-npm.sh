#!/usr/bin/env bash
# Installs typescript-language-server and TypeScript from the lock file in
# src/lsp/npm/typescript into ${QUILLMARROW_NPM_DIR:-~/.cache/quillmarrow-npm}/typescript.
# Safe to run again: an install whose lock file is unchanged is kept.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
npm_dir=${QUILLMARROW_NPM_DIR:-$HOME/.cache/quillmarrow-npm}
group=typescript
source_dir=$root/src/lsp/npm/$group
target=$npm_dir/$group
stamp=$target/.lock-sha256
want=$(sha256sum "$source_dir/package-lock.json" | cut -d' ' -f1)
if [[ -f $stamp && $(cat "$stamp") == "$want" && -x $target/node_modules/.bin/typescript-language-server ]]; then
  exit 0
fi
mkdir -p -m 0755 "$target"
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$target/"
chmod 0644 "$target/package.json" "$target/package-lock.json"
(cd "$target" && npm ci --no-audit --no-fund --ignore-scripts --engine-strict=true >/dev/null)
chmod -R go-w "$target"
echo "$want" >"$stamp"
