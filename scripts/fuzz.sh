#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz/targets) with clang's libFuzzer in a
# build folder of their own and runs each from its seed corpus
# (tests/fuzz/corpus/<target>); new inputs go to a temporary folder, so the
# corpus in the checkout stays as committed. A crash, leak or undefined
# behaviour fails the run and leaves the input in the build folder
# (crash-…, leak-…).
#   scripts/fuzz.sh [--seconds N] [--build DIR] [TARGET...]
# N defaults to 60 seconds per target; the suite runs every target for a few.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=60
build=${QUILLMARROW_FUZZ_BUILD_DIR:-$root/build/fuzz}
targets=()
while (($#)); do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ((${#targets[@]} == 0)); then
  targets=(bridge_request record_reader companion_request lsp_frames stdio_lines)
fi

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/quillmarrow-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root/tests/fuzz/targets" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQM_SOURCE_DIR="$root" "${launcher[@]}" >/dev/null
fi
cmake --build "$build" --parallel "${QUILLMARROW_JOBS:-$(nproc)}" --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  echo "fuzz: $target for ${seconds}s"
  "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/$target-" "$work/$target" "$root/tests/fuzz/corpus/$target"
done
