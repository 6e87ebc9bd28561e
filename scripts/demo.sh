#!/usr/bin/env bash
# Shows what the built system can do so far: the GPU probe's device list and
# the runner's Vulkan smoke test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/env.sh"
bin="$TOVI_BUILD_DIR/bin"
echo "== gpuprobe --list"
"$bin/gpuprobe" --list
echo "== runner --vulkan-only"
"$bin/runner" --vulkan-only
