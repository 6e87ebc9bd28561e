#!/usr/bin/env bash
# Configures and builds the project with all cores into build/ (or
# $TOVI_BUILD_DIR). Extra arguments go to the CMake configure step, for
# example -DCMAKE_BUILD_TYPE=TSan.
#
# By default it builds the product: runner, libtovigpu, gpuprobe, the demo
# game and the tools they need. The tests and benchmarks are built as well
# with TOVI_BUILD_TESTS=1 (scripts/test.sh sets it), and kept up to date in a
# tree that has built them before; TOVI_BUILD_TESTS=0 leaves them out always.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/env.sh"
started=$(date +%s)
targets=(all)
what="the product"
tests="${TOVI_BUILD_TESTS:-}"
if [[ -z $tests ]] && compgen -G "$TOVI_BUILD_DIR/tests/*_test" >/dev/null; then tests=1; fi
if [[ $tests == 1 ]]; then
  targets+=(tovi_tests)
  what="the product, the tests and the benchmarks"
fi
cmake -S "$here/.." -B "$TOVI_BUILD_DIR" -G Ninja -DTOVI_PREFIX="$TOVI_PREFIX" "$@"
# TOVI_JOBS caps the parallel jobs (default: all cores).
cmake --build "$TOVI_BUILD_DIR" -j "${TOVI_JOBS:-$(nproc)}" --target "${targets[@]}"
elapsed=$(($(date +%s) - started))
printf 'build: %s built in %d min %02d s (%s)\n' "$what" $((elapsed / 60)) $((elapsed % 60)) "$TOVI_BUILD_DIR"
if [[ $tests != 1 ]]; then
  echo "build: tests not built; scripts/test.sh builds and runs them"
fi
