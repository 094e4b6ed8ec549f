#!/usr/bin/env bash
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer
# in a build folder of its own ($QUILLMARROW_SANITIZER_BUILD_DIR, default
# build-sanitizers) and runs it; any report fails the test that caused it.
# Not part of CI: the instrumented build and suite take several times as
# long as the plain ones. Extra arguments go to ctest (e.g. -R terminals).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLMARROW_SANITIZER_BUILD_DIR:-$root/build-sanitizers}
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
if [[ ! -f $build/build.ninja ]]; then
  # The benchmarks measure speed, which the instrumentation changes; the
  # fuzz targets build their own instrumented copy (scripts/fuzz.sh).
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="$sanitizers" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" -DCMAKE_SHARED_LINKER_FLAGS="$sanitizers" \
    -DCMAKE_MODULE_LINKER_FLAGS="$sanitizers" \
    -DQUILLMARROW_BUILD_BENCH=OFF -DQUILLMARROW_RUN_EVENTS_FUZZ=OFF
fi
QUILLMARROW_BUILD_DIR=$build "$root/scripts/build.sh"
cd "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:check_initialization_order=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --output-on-failure --parallel "${QUILLMARROW_JOBS:-$(nproc)}" --timeout 1800 -LE fuzz "$@"
