#!/usr/bin/env bash
# Builds the tests and benchmarks (with the product) and runs the test suite.
# Slow suites (label "slow") stay out unless TOVI_SLOW_TESTS=1. TOVI_JOBS caps
# the parallel builds and tests (default: all cores). Extra arguments go to
# ctest. It ends with the skipped tests and the reason each gave. A test that
# runs longer than TOVI_TEST_TIMEOUT seconds (default 1800) fails instead of
# holding the run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/env.sh"
TOVI_BUILD_TESTS=1 "$here/build.sh"
exclude=(-LE slow)
[[ ${TOVI_SLOW_TESTS:-0} == 1 ]] && exclude=()
cd "$TOVI_BUILD_DIR"
report="$TOVI_BUILD_DIR/Testing/results.xml"
rm -f "$report"
status=0
ctest --output-on-failure -j "${TOVI_JOBS:-$(nproc)}" --timeout "${TOVI_TEST_TIMEOUT:-1800}" --output-junit "$report" "${exclude[@]}" "$@" || status=$?
[[ -f $report ]] && python3 "$here/skipped_tests.py" "$report"
exit "$status"
