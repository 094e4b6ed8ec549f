#!/usr/bin/env bash
# Times a full repository index of 20,000 source files next to `ctags -R` on
# the same tree. The tree is made of real sources: the Rust files of Debian's
# semver crate and the TypeScript files of the rxjs package (both installed by
# scripts/setup.sh), copied round-robin into folders of 100 files, half Rust
# and half TypeScript. QUILLMARROW_INDEX_FILES sets another count. Runs after
# ./scripts/build.sh repository_index_bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLMARROW_BUILD_DIR:-$root/build}
files=${QUILLMARROW_INDEX_FILES:-20000}
tree=${QUILLMARROW_INDEX_TREE_DIR:-/tmp/qm-index-bench-$files}
crate=$(ls -d /usr/share/cargo/registry/semver-1.* 2>/dev/null | head -1)
samples=${QUILLMARROW_INDEX_SAMPLES_DIR:-$HOME/.cache/quillmarrow-index-samples}/rxjs-7.8.2/src

if [[ -z $crate || ! -d $samples ]] || ! command -v ctags >/dev/null; then
  echo "repository_index_bench: run scripts/setup.sh first (ctags, librust-semver-dev, rxjs sources)" >&2
  exit 1
fi

if [[ ! -f $tree/.done ]]; then
  echo "Generating $files files in $tree ..."
  rm -rf "$tree"
  python3 - "$tree" "$files" "$crate" "$samples" <<'PY'
import os, shutil, sys
tree, count, crate, samples = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def sources(top, ext):
    out = []
    for folder, _, names in os.walk(top):
        out += [os.path.join(folder, n) for n in names if n.endswith(ext) and not n.endswith(".d.ts")]
    return sorted(out)
rust, ts = sources(crate, ".rs"), sources(samples, ".ts")
for i in range(count):
    folder = os.path.join(tree, "pkg%03d" % (i // 1000), "mod%02d" % ((i // 100) % 10))
    if i % 100 == 0:
        os.makedirs(folder, exist_ok=True)
    if i % 2 == 0:
        source, name = rust[(i // 2) % len(rust)], "file_%d.rs" % i
    else:
        source, name = ts[(i // 2) % len(ts)], "file_%d.ts" % i
    shutil.copyfile(source, os.path.join(folder, name))
open(os.path.join(tree, ".done"), "w").close()
PY
fi

du -sh --apparent-size "$tree" | cut -f1 | sed 's/^/Tree size: /'
find "$tree" -type f -print0 | xargs -0 cat >/dev/null  # warm the page cache

best() {  # best of three wall times in seconds of the command given
  local best=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    best=$(python3 -c "a='$best'; t=$end-$start; print(t if not a or t < float(a) else a)")
  done
  echo "$best"
}

tags=$(mktemp)
ctags_time=$(best ctags -R -f "$tags" --languages=Rust,TypeScript "$tree")
echo "ctags -R: $(wc -l <"$tags") tags in ${ctags_time}s"
rm -f "$tags"

out=$(QUILLMARROW_INDEX_TREE="$tree" "$build/bench/repository_index_bench" --benchmark_format=json)
index_ms=$(python3 -c "import json,sys; d=json.loads(sys.argv[1]); print(min(b['real_time'] for b in d['benchmarks']))" "$out")
index_files=$(python3 -c "import json,sys; d=json.loads(sys.argv[1]); print(int(d['benchmarks'][0]['files']))" "$out")
echo "repository index: $index_files files in $(python3 -c "print($index_ms/1000)")s (best of 3)"
python3 -c "print('ratio index / ctags -R: %.2f' % (($index_ms/1000)/$ctags_time))"
