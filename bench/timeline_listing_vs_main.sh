#!/usr/bin/env bash
# The timeline listing benchmark of this checkout next to the same benchmark
# built with main's code, round by round (main, then this checkout), with the
# load average before and after each run. Usage:
#   bench/timeline_listing_vs_main.sh [rounds] [base ref]
# main's code is exported once per commit into /tmp/timeline-listing-<commit>
# (its build is kept between calls); this checkout's benchmark is built into
# ./build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
ref=${2:-main}
commit=$(git -C "$root" rev-parse --short "$ref")
base=/tmp/timeline-listing-$commit
jobs=${QUILLMARROW_JOBS:-2}
if [[ ! -d $base ]]; then
  mkdir -p "$base.part"
  git -C "$root" archive "$commit" | tar -x -C "$base.part"
  mv "$base.part" "$base"
fi
# Both run the very same cases.
cp "$root/bench/timeline_listing_bench.cpp" "$base/bench/"
(cd "$base" && QUILLMARROW_JOBS=$jobs ./scripts/build.sh timeline_listing_bench)
(cd "$root" && QUILLMARROW_JOBS=$jobs ./scripts/build.sh timeline_listing_bench)
out=$(mktemp -d)
for round in $(seq 1 "$rounds"); do
  for which in base branch; do
    bin=$root/build/bench/timeline_listing_bench
    [[ $which == base ]] && bin=$base/build/bench/timeline_listing_bench
    echo "== round $round, $which, $(date -u +%T), load $(cut -d' ' -f1-3 /proc/loadavg)"
    "$bin" --benchmark_filter='BM_Listing' 2> "$out/$which$round.err" | grep '^BM_' | awk '{print $1, $2, $3}'
    echo "   done $(date -u +%T), load $(cut -d' ' -f1-3 /proc/loadavg)"
  done
done
echo "plans and fill output: $out"
