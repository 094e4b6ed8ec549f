#!/usr/bin/env bash
# Times the workspace search walk on a generated tree of text files (100,000
# files of about 10 KiB, about 1 GB) next to ripgrep on the same tree: a
# content search, and a file-name search next to `rg --files | grep`.
# QUILLMARROW_SEARCH_FILES sets a smaller tree. Installs Debian's ripgrep when
# it is missing. Runs after ./scripts/build.sh workspace_search_bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLMARROW_BUILD_DIR:-$root/build}
files=${QUILLMARROW_SEARCH_FILES:-100000}
tree=${QUILLMARROW_SEARCH_TREE_DIR:-/tmp/qm-search-bench-$files}
query=quillneedle
files_query=needle

if ! command -v rg >/dev/null; then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends ripgrep >/dev/null
fi

if [[ ! -f $tree/.done ]]; then
  echo "Generating $files files in $tree ..."
  rm -rf "$tree"
  python3 - "$tree" "$files" <<'PY'
import os, random, sys
tree, count = sys.argv[1], int(sys.argv[2])
random.seed(7)
words = ["let", "value", "return", "compute", "struct", "impl", "fn", "match", "self", "data",
         "index", "buffer", "result", "error", "option", "string", "vector", "config", "parse", "write"]
def line():
    return " ".join(random.choice(words) for _ in range(random.randint(4, 12))) + ";\n"
blobs = ["".join(line() for _ in range(210)) for _ in range(64)]
per_folder = 100
for i in range(count):
    folder = os.path.join(tree, "pkg%03d" % (i // (per_folder * 10)), "mod%02d" % ((i // per_folder) % 10))
    if i % per_folder == 0:
        os.makedirs(folder, exist_ok=True)
    name = ("needle_%d.rs" % i) if i % 500 == 0 else ("file_%d.rs" % i)
    text = blobs[i % len(blobs)]
    if i % 1000 == 3:
        cut = text.index("\n", len(text) // 2) + 1
        text = text[:cut] + "    QuillNeedle(%d);\n" % i + text[cut:]
    with open(os.path.join(folder, name), "w") as out:
        out.write(text)
open(os.path.join(tree, ".done"), "w").close()
PY
fi

du -sh --apparent-size "$tree" | cut -f1 | sed 's/^/Tree size: /'
# Warm the page cache so that every run reads from memory.
rg --no-ignore --hidden -c zzzz-never "$tree" >/dev/null || true

best() {  # best of three wall times in seconds of the command given
  local best=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    best=$(python3 -c "a='$best'; t=$end-$start; print(t if not a or t < float(a) else a)")
  done
  echo "$best"
}

ours() {  # best real time in seconds of one benchmark of ours
  QUILLMARROW_SEARCH_TREE=$tree QUILLMARROW_SEARCH_QUERY=$query QUILLMARROW_SEARCH_FILES_QUERY=$files_query \
    "$build/bench/workspace_search_bench" --benchmark_filter="$1" --benchmark_format=csv \
      --benchmark_repetitions=3 --benchmark_min_time=0 2>/dev/null |
    awk -F, -v name="$1" '$1 ~ name && $1 !~ /_(mean|median|stddev|cv)/ { t = $3 / 1000; if (!b || t < b) b = t } END { print b }'
}

files_rg() { rg --files --no-ignore --hidden "$tree" | grep -i "$files_query"; }

ours_content=$(ours BM_ContentSearch)
rg_content=$(best rg --no-ignore --hidden -i -F -m 1 -n "$query" "$tree")
rg1_content=$(best rg -j1 --no-ignore --hidden -i -F -m 1 -n "$query" "$tree")
ours_files=$(ours BM_FileNameSearch)
rg_files=$(best files_rg)

python3 - "$ours_content" "$rg_content" "$rg1_content" "$ours_files" "$rg_files" <<'PY'
import sys
oc, rc, r1, of, rf = map(float, sys.argv[1:])
print(f"content search : ours {oc:.3f} s, rg {rc:.3f} s (ratio {oc/rc:.2f}), rg -j1 {r1:.3f} s (ratio {oc/r1:.2f})")
print(f"file-name search: ours {of:.3f} s, rg --files | grep {rf:.3f} s (ratio {of/rf:.2f})")
PY
