#!/usr/bin/env bash
# Checks that the tree reads as the formatters write it and that ESLint finds
# nothing; changes no file. With no argument it runs every check; each check
# alone is one CTest entry (lint_ui_format, lint_ui_eslint, lint_cpp_format):
#   lint.sh [ui-format|ui-eslint|cpp-format]...
# scripts/format.sh fixes what ui-format and cpp-format report; cpp-format
# shows the first place in each file that the formatter would change.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lint-files.sh"

ui_ready() {
  source "$root/scripts/ui-node.sh"
  "$root/scripts/install-ui-packages.sh"
}

ui_format() {
  ui_ready
  (cd "$root/ui" && node node_modules/prettier/bin/prettier.cjs --check --log-level warn .)
}

# The cache only skips files whose content is unchanged since they passed.
ui_eslint() {
  ui_ready
  (cd "$root/ui" && node node_modules/eslint/bin/eslint.js --max-warnings 0 \
    --cache --cache-strategy content --cache-location node_modules/.cache/eslint/ .)
}

cpp_format() {
  local found
  found=$(cpp_sources "$root" | tr -cd '\0' | wc -c)
  if ((found == 0)); then
    echo "lint: no C++ source found under $root" >&2
    return 1
  fi
  (cd "$root" && cpp_sources "$root" | xargs -0 -r -n 40 -P "$(lint_jobs)" clang-format-14 --dry-run --Werror --ferror-limit=1 --style=file)
}

checks=("$@")
if ((${#checks[@]} == 0)); then
  checks=(ui-format ui-eslint cpp-format)
fi
failed=()
for check in "${checks[@]}"; do
  case $check in
    ui-format) ui_format || failed+=("$check") ;;
    ui-eslint) ui_eslint || failed+=("$check") ;;
    cpp-format) cpp_format || failed+=("$check") ;;
    *) echo "usage: lint.sh [ui-format|ui-eslint|cpp-format]..." >&2; exit 2 ;;
  esac
done
if ((${#failed[@]})); then
  echo "lint: ${failed[*]} failed; scripts/format.sh rewrites what the formatters report" >&2
  exit 1
fi
