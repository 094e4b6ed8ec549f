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

# Interleaved rounds: ctags -R, then one full index by the benchmark (which
# limits the allocator as the application does); wall and CPU seconds of
# each, and their medians. QUILLMARROW_INDEX_BASELINE names another build of
# the benchmark (an older commit's) to run in each round as well. When
# syntax_parse_bench is built, each round also times tree-sitter's parse of
# the tree alone on one thread (files already in memory): the floor that
# reading, walking and storing add to.
rounds=${QUILLMARROW_INDEX_ROUNDS:-3}
baseline=${QUILLMARROW_INDEX_BASELINE:-}
run_index() {  # label binary
  local out
  out=$(QUILLMARROW_INDEX_TREE="$tree" QUILLMARROW_INDEX_ITERATIONS=1 "$2" --benchmark_format=json 2>/dev/null)
  python3 -c "
import json, sys
b = json.loads(sys.argv[2])['benchmarks'][0]
print('%s %.3f %.3f %d' % (sys.argv[1], b['real_time'] / 1000, b['cpu_time'] / 1000, int(b['files'])))" "$1" "$out" >>"$results"
  echo "round $round: $1: $(tail -1 "$results" | cut -d' ' -f2-) (wall cpu files), load $(cut -d' ' -f1 /proc/loadavg)"
}
run_parse() {
  local out
  out=$(QUILLMARROW_INDEX_TREE="$tree" "$build/bench/syntax_parse_bench" --benchmark_filter=BM_TreeSitterParse \
    --benchmark_format=json 2>/dev/null)
  python3 -c "
import json, sys
b = json.loads(sys.argv[1])['benchmarks'][0]
print('parse-only %.3f %.3f %d' % (b['real_time'] / 1000, b['cpu_time'] / 1000, int(b['files'])))" "$out" >>"$results"
  echo "round $round: parse-only: $(tail -1 "$results" | cut -d' ' -f2-) (wall cpu files), load $(cut -d' ' -f1 /proc/loadavg)"
}
tags=$(mktemp)
results=$(mktemp)
for round in $(seq "$rounds"); do
  /usr/bin/time -f "ctags %e %U %S" -o "$results.time" ctags -R -f "$tags" --languages=Rust,TypeScript "$tree" >/dev/null 2>&1
  cat "$results.time" >>"$results"
  echo "round $round: ctags -R: $(wc -l <"$tags") tags, $(cut -d' ' -f2- "$results.time") (wall user sys), load $(cut -d' ' -f1 /proc/loadavg)"
  [[ -n $baseline ]] && run_index baseline "$baseline"
  run_index index "$build/bench/repository_index_bench"
  if [[ -x $build/bench/syntax_parse_bench ]]; then run_parse; fi
done
rm -f "$tags" "$results.time"
python3 - "$results" <<'PY'
import statistics, sys
wall, cpu = {}, {}
for line in open(sys.argv[1]):
    parts = line.split()
    wall.setdefault(parts[0], []).append(float(parts[1]))
    cpu.setdefault(parts[0], []).append(float(parts[2]) + (float(parts[3]) if parts[0] == "ctags" else 0))
m = statistics.median
for label in wall:
    print("median %-8s %.2f s wall, %.2f CPU-s" % (label + ":", m(wall[label]), m(cpu[label])))
for label in wall:
    if label != "ctags":
        print("ratio %s / ctags -R: %.2fx wall, %.2fx CPU" % (label, m(wall[label]) / m(wall["ctags"]),
                                                         m(cpu[label]) / m(cpu["ctags"])))
PY
rm -f "$results"
