#!/usr/bin/env bash
# Configures and builds into ./build (or $QUILLMARROW_BUILD_DIR). Extra
# arguments name targets; none builds everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/as-checkout-owner.sh"
as_checkout_owner "$root" "$0" "$@"
build=${QUILLMARROW_BUILD_DIR:-$root/build}
# The compiler cache lives outside the clone so that fresh clones reuse it.
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/quillmarrow-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths relative to the checkout, so that other clones and worktrees hit the same entries.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# The tests share a precompiled header, which the cache can only key safely
# with these allowances (the header holds no time macros of ours).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
mkdir -p "$CCACHE_DIR"
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
jobs=${QUILLMARROW_JOBS:-$(nproc)}
if (($#)); then
  cmake --build "$build" --parallel "$jobs" --target "$@"
else
  cmake --build "$build" --parallel "$jobs"
fi
