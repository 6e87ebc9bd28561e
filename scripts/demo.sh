#!/usr/bin/env bash
# Shows the built system at work: the GPU probe's device list, the runner's
# Vulkan smoke test, and the runner running the demo game (demo/) in a window
# until the window is closed: a triangle that a compute dispatch of the game
# turns each frame, a textured quad, a short tone at start, and the in-game
# menu on Insert. Without a display the window opens on Xvfb and the demo
# ends by itself after 30 frames.
#
# The runner's lines are cut to a short report: the demo's own lines, the
# window's and the menu's, errors, and the runner's report at the end; the
# rest (the loader's progress, the library's warnings about what the device
# lacks) is counted, and the whole output goes to build/demo/demo.log. The
# library logs at its default level (warnings); TOVI_GPU_LOG=info shows more.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/env.sh"
bin="$TOVI_BUILD_DIR/bin"
user="$TOVI_BUILD_DIR/demo/user"
log="$TOVI_BUILD_DIR/demo/demo.log"
shots="$user/screenshots"
echo "== gpuprobe --list"
"$bin/gpuprobe" --list
echo "== runner --vulkan-only"
"$bin/runner" --vulkan-only
display=()
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "(no display: the window opens on Xvfb, and the demo ends after 30 frames)"
  display=("$here/xvfb_run.sh" -s "-screen 0 1920x1080x24")
  export TOVI_DEMO_EXIT=1 TOVI_DEMO_FRAMES="${TOVI_DEMO_FRAMES:-30}"
fi
# The window at the frame's size, so the presenter blits it one to one.
mkdir -p "$user"
config="${TOVI_CONFIG:-$user/tovi.ini}"
[[ -f $config ]] || echo "output_res=1280x720" >"$config"
marker="$TOVI_BUILD_DIR/demo/.started"
touch "$marker"
echo "== runner demo.bin (close the window to end)"
echo "In the window:"
echo "  Insert opens and closes the in-game menu (R3+L2 on a pad)"
echo "  F12 saves a screenshot into $shots"
echo "  closing the window ends the demo"
set +e
TOVI_CONFIG="$config" "${display[@]}" "$bin/runner" "$TOVI_BUILD_DIR/guest/demo.bin" \
  --app0 "$TOVI_BUILD_DIR/demo/app0" --user "$user" --timeout 0 2>&1 | tee "$log" | awk '
  # The runner report follows the guest exit or the window close.
  /^Runtime: guest requested exit|^Window: .*closing the game/ { report = 1 }
  /^(demo|Window|Overlay|GPU|Settings): |^Runtime: audio (backend|port)|STOP: |ERROR: |<(Error|Critical)>/ ||
  (report && /^Runtime: /) { print; fflush(); next }
  { hidden++ }
  END { if (hidden) printf "(%d more lines in %s)\n", hidden, logfile }
' logfile="$log"
status=("${PIPESTATUS[@]}")
set -e
taken=$(find "$shots" -name '*.png' -newer "$marker" 2>/dev/null | wc -l)
if ((taken > 0)); then
  echo "Screenshots taken: $taken, in $shots"
fi
exit "${status[0]}"
