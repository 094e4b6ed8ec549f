#!/usr/bin/env bash
# Formats the whole tree with the checked-in formatters: Prettier (ui/, with
# ui/.prettierrc) and clang-format 14 (the C++ of src/, tests/ and bench/,
# with .clang-format). scripts/lint.sh checks what this writes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lint-files.sh"
source "$root/scripts/ui-node.sh"
"$root/scripts/install-ui-packages.sh"
(cd "$root/ui" && node node_modules/prettier/bin/prettier.cjs --write --log-level warn .)
cd "$root"
cpp_sources "$root" | xargs -0 -r -n 40 -P "$(lint_jobs)" clang-format-14 -i --style=file
