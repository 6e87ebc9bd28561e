#!/usr/bin/env bash
# Shows what the built system can do so far: the GPU probe's device list, the
# runner's Vulkan smoke test, and the runner booting the demo game (demo/)
# with the graphics side: settings, shader seed, the window (under Xvfb when
# there is no display) and the game's own exit.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/env.sh"
bin="$TOVI_BUILD_DIR/bin"
echo "== gpuprobe --list"
"$bin/gpuprobe" --list
echo "== runner --vulkan-only"
"$bin/runner" --vulkan-only
display=()
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "(no display: the window opens on Xvfb)"
  display=(xvfb-run -a -s "-screen 0 1280x800x24")
fi
echo "== runner demo.bin"
TOVI_GPU_LOG="${TOVI_GPU_LOG:-info}" "${display[@]}" "$bin/runner" \
  "$TOVI_BUILD_DIR/guest/demo.bin" --app0 "$TOVI_BUILD_DIR/demo/app0" \
  --user "$TOVI_BUILD_DIR/demo/user" --timeout 0
