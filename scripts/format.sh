#!/usr/bin/env bash
# Formats the C and C++ sources with clang-format-14 and the tree's
# .clang-format files: the root's describes the 4-space style, the one in
# runner/ (and in the other folders of that 2-space C style) its own.
#
#   scripts/format.sh [paths...]          rewrites the files
#   scripts/format.sh --check [paths...]  changes nothing; lists the files
#                                         that would change, status 1 if any
#
# Without paths it takes every tracked *.c, *.cpp, *.h and *.hpp file; table
# fragments (*.inc) stay as written. CLANG_FORMAT names another formatter;
# TOVI_JOBS caps the parallel runs (default: all cores).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
formatter="${CLANG_FORMAT:-clang-format-14}"
check=0
if [[ ${1:-} == --check ]]; then
  check=1
  shift
fi
command -v "$formatter" >/dev/null || { echo "format.sh: $formatter is not installed" >&2; exit 2; }
mapfile -t files < <(git ls-files -- "$@" | grep -E '\.(c|cpp|h|hpp)$' || true)
((${#files[@]})) || exit 0
jobs="${TOVI_JOBS:-$(nproc)}"
if ((check == 0)); then
  printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "$jobs" "$formatter" -i
  exit 0
fi
# --dry-run prints "file:line:column: warning: code should be clang-formatted".
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" |
  xargs -0 -n 32 -P "$jobs" "$formatter" --dry-run 2>&1 |
  sed -nE 's/^(.+):[0-9]+:[0-9]+: (warning|error): code should be clang-formatted.*/\1/p' |
  sort -u)
if ((${#unformatted[@]})); then
  printf '%s\n' "${unformatted[@]}"
  echo "format.sh: ${#unformatted[@]} of ${#files[@]} files are not formatted" \
       "(scripts/format.sh rewrites them)" >&2
  exit 1
fi
