#!/usr/bin/env bash
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer
# in a build folder of its own ($QUILLMARROW_SANITIZER_BUILD_DIR, default
# build-sanitizers) and runs it; any report fails the test that caused it.
# Not part of CI: the instrumented build and suite take several times as
# long as the plain ones, so both run niced on at most 4 jobs
# (QUILLMARROW_JOBS lowers it).
#   scripts/check-sanitizers.sh [REGEX]   runs the tests that match REGEX, or all
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLMARROW_SANITIZER_BUILD_DIR:-$root/build-sanitizers}
jobs=${QUILLMARROW_JOBS:-4}
((jobs > 4)) && jobs=4
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
if [[ ! -f $build/build.ninja ]]; then
  # The benchmarks measure speed, which the instrumentation changes; the
  # fuzz targets build their own instrumented copy (scripts/fuzz.sh).
  nice cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="$sanitizers" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" -DCMAKE_SHARED_LINKER_FLAGS="$sanitizers" \
    -DCMAKE_MODULE_LINKER_FLAGS="$sanitizers" \
    -DQUILLMARROW_BUILD_BENCH=OFF -DQUILLMARROW_RUN_EVENTS_FUZZ=OFF
fi
QUILLMARROW_JOBS=$jobs QUILLMARROW_BUILD_DIR=$build nice "$root/scripts/build.sh"

# Tests that cannot run under the sanitizers for reasons outside our code:
#   fuzz_targets (label fuzz): the libFuzzer targets, which clang builds and
#     instruments by scripts/fuzz.sh in a folder of their own.
#   ui_e2e_*: the browser journeys drive a third-party browser (WebKit's
#     MiniBrowser) through Node; the back end they reach is what the other
#     tests run instrumented.
excluded=('^ui_e2e_')
exclude=$(IFS='|'; echo "${excluded[*]}")

cd "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:check_initialization_order=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# What the system's libraries leak by design is listed there; ours is not.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0}
args=(--output-on-failure --parallel "$jobs" --timeout 1800 -LE fuzz)
(($#)) && args+=(-R "$1")
[[ -n $exclude ]] && args+=(-E "$exclude")
nice ctest "${args[@]}"
