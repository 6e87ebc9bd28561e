#!/usr/bin/env bash
# Builds the AddressSanitizer tree (build-asan/, or $TOVI_BUILD_DIR; the
# ASan build type checks UndefinedBehaviorSanitizer's rules as well, and
# either ends a program at its first report) and runs the tests of the
# readers of outside input and the fuzzers in it, each test in a process of
# its own as CTest runs them:
# - the PM4 fuzz: random command buffers through the command processor,
#   each in a child process (TOVI_FUZZ_CASES of them, 1000 here);
# - the boot image, every cut of it a loader error, and the patch file,
#   content profile and rewrite table read without a guest;
# - the settings file (in a program of its own, so that no library is built
#   for shim_test's probes);
# - the blob store and the precompile's readers: manifest, shader list, code
#   files, table file, damaged metas and hostile folder entries, and the
#   precompile's runs over scratch cache folders (damaged metas, markers,
#   hostile dump folders among them);
# - the recompiler's decoder against LLVM's assembler, its edge cases and
#   the kernel corpus, and random shader words through decode, graph,
#   structuring and translation (TOVI_FUZZ_CASES of them).
# Only the targets it runs are built (TOVI_JOBS caps the parallel jobs and
# tests). It ends with the skipped tests and the reason each gave. Extra
# arguments go to ctest.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
: "${TOVI_BUILD_DIR:=$here/../build-asan}"
source "$here/env.sh"
targets=(liverpool_switches_fuzz_test runner_loader_test shim_settings_test vk_shader_files_test
         gcn_decode_test gcn_translate_test)
suites=(LiverpoolFuzz Loader PatchFileReader ContentProfileReader RewriteTableReader
        SettingsAlone.Settings SettingsAlone.SettingsFile BlobStoreTest StoredRecords
        PrecompileFolder PrecompileKeys PrecompileCode PrecompileRun GcnDecodeCorpus
        GcnDecodeEdge GcnKernelCorpus GcnTablesGenerator GcnFuzz)
regex="^($(IFS='|'; echo "${suites[*]}"))\\."
cmake -S "$here/.." -B "$TOVI_BUILD_DIR" -G Ninja -DTOVI_PREFIX="$TOVI_PREFIX" \
  -DCMAKE_BUILD_TYPE=ASan >/dev/null
cmake --build "$TOVI_BUILD_DIR" -j "${TOVI_JOBS:-$(nproc)}" --target "${targets[@]}"
export TOVI_FUZZ_CASES="${TOVI_FUZZ_CASES:-1000}"
cd "$TOVI_BUILD_DIR"
report="$TOVI_BUILD_DIR/Testing/asan-results.xml"
rm -f "$report"
status=0
ctest --output-on-failure -j "${TOVI_JOBS:-$(nproc)}" --timeout "${TOVI_TEST_TIMEOUT:-1800}" \
  --output-junit "$report" -R "$regex" "$@" || status=$?
[[ -f $report ]] && python3 "$here/skipped_tests.py" "$report"
exit "$status"
