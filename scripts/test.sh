#!/usr/bin/env bash
# Runs the test suite of a built tree. Slow suites (label "slow") stay out
# unless TOVI_SLOW_TESTS=1. TOVI_JOBS caps the parallel tests (default: all
# cores). Extra arguments go to ctest.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/env.sh"
exclude=(-LE slow)
[[ ${TOVI_SLOW_TESTS:-0} == 1 ]] && exclude=()
cd "$TOVI_BUILD_DIR"
ctest --output-on-failure -j "${TOVI_JOBS:-$(nproc)}" "${exclude[@]}" "$@"
