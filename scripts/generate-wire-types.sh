#!/usr/bin/env bash
# Writes the interface's wire types, ui/src/transport/wire.generated.ts, from
# the C++ records of the command table (building the generator first).
#   generate-wire-types.sh                      build the generator, write the file
#   generate-wire-types.sh --check PROGRAM      compare PROGRAM's output with the file
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=$root/ui/src/transport/wire.generated.ts
if [[ ${1:-} == --check ]]; then
  program=${2:?usage: generate-wire-types.sh --check PROGRAM}
  generated=$(mktemp)
  trap 'rm -f "$generated"' EXIT
  "$program" >"$generated"
  if ! diff -u "$target" "$generated"; then
    echo "ui/src/transport/wire.generated.ts is not current: run scripts/generate-wire-types.sh" >&2
    exit 1
  fi
  exit 0
fi
build=${QUILLMARROW_BUILD_DIR:-$root/build}
"$root/scripts/build.sh" quillmarrow_wire_types
generated=$(mktemp)
trap 'rm -f "$generated"' EXIT
"$build/src/app/quillmarrow_wire_types" >"$generated"
cat "$generated" >"$target"
echo "wrote $target"
