#!/usr/bin/env bash
# Shows what the built system can do so far: the GPU probe's device list, the
# runner's Vulkan smoke test, and the runner running the demo game (demo/):
# settings, shader seed, the window (under Xvfb when there is no display)
# and the triangle the game draws, until the window is closed.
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
  echo "(no display: the window opens on Xvfb, and the demo ends after frame 2)"
  display=("$here/xvfb_run.sh" -s "-screen 0 1920x1080x24")
  export TOVI_DEMO_EXIT=1
fi
# The window at the frame's size, so the presenter blits it one to one.
user="$TOVI_BUILD_DIR/demo/user"
mkdir -p "$user"
config="${TOVI_CONFIG:-$user/tovi.ini}"
[[ -f $config ]] || echo "output_res=1280x720" >"$config"
echo "== runner demo.bin (close the window to end)"
TOVI_CONFIG="$config" TOVI_GPU_LOG="${TOVI_GPU_LOG:-info}" "${display[@]}" "$bin/runner" \
  "$TOVI_BUILD_DIR/guest/demo.bin" --app0 "$TOVI_BUILD_DIR/demo/app0" \
  --user "$user" --timeout 0
