#!/usr/bin/env bash
# Shows what the built system can do so far: the GPU probe's device list, the
# runner's Vulkan smoke test, and the runner booting the demo game (demo/)
# without the graphics side.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/env.sh"
bin="$TOVI_BUILD_DIR/bin"
echo "== gpuprobe --list"
"$bin/gpuprobe" --list
echo "== runner --vulkan-only"
"$bin/runner" --vulkan-only
echo "== runner demo.bin"
"$bin/runner" "$TOVI_BUILD_DIR/guest/demo.bin" --app0 "$TOVI_BUILD_DIR/demo/app0" \
  --user "$TOVI_BUILD_DIR/demo/user" --timeout 0 --cpu-only
