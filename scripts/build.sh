#!/usr/bin/env bash
# Configures and builds the project with all cores into build/ (or
# $TOVI_BUILD_DIR). Extra arguments go to the CMake configure step, for
# example -DCMAKE_BUILD_TYPE=TSan.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/env.sh"
# ccache may serve objects built with precompiled headers.
# Paths under the checkout are hashed relative to it, so several checkouts
# of the tree share one compiler cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd "$here/.." && pwd)}"
# Debug objects name their build folder; without this the folder is part of
# every cache key and no checkout ever hits another's objects (the debug
# info of a shared object then names the checkout that built it first).
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
cmake -S "$here/.." -B "$TOVI_BUILD_DIR" -G Ninja -DTOVI_PREFIX="$TOVI_PREFIX" "$@"
# TOVI_JOBS caps the parallel jobs (default: all cores).
cmake --build "$TOVI_BUILD_DIR" -j "${TOVI_JOBS:-$(nproc)}"
