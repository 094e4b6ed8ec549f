#!/usr/bin/env bash
# Lines per second of the run event pipeline (framing, parsing, redaction,
# conversion) on 50,000 recorded Claude and Codex lines, next to `jq -c .`
# reading the same lines. Run after building: bench/run_events_vs_jq.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QUILLMARROW_BUILD_DIR:-$root/build}}
bench="$build/bench/run_events_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" --write-lines "$work"
"$bench" --benchmark_filter='RecordedLines' --benchmark_format=json --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true > "$work/ours.json"
for agent in claude codex; do
  ours=$(jq -r --arg n "BM_$([[ $agent == claude ]] && echo Claude || echo Codex)RecordedLines_median" \
    '.benchmarks[] | select(.name == $n) | .items_per_second' "$work/ours.json")
  lines=$(wc -l < "$work/$agent.jsonl")
  start=$(date +%s.%N)
  jq -c . "$work/$agent.jsonl" > /dev/null
  end=$(date +%s.%N)
  theirs=$(echo "$lines / ($end - $start)" | bc -l)
  printf '%s: %.0f lines/s here, %.0f lines/s with jq -c . (%.1fx)\n' "$agent" "$ours" "$theirs" \
    "$(echo "$ours / $theirs" | bc -l)"
done
