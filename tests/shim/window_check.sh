#!/usr/bin/env bash
# Runs the window probe (inside xvfb-run) and drives it from outside:
#   window_check.sh probe text    types into the text entry with xdotool
#   window_check.sh probe close   asks the window to quit (SIGTERM)
#   window_check.sh probe shape   only runs the probe
# Prints the probe's output, then "status N".
set -u
probe=$1 mode=$2
out=$(mktemp)
"$probe" "$mode" >"$out" 2>/dev/null &
pid=$!
for _ in $(seq 30000); do grep -q "^ready" "$out" && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
case $mode in
  text)
    id=$(xdotool search --sync --name 'Tovi window probe' | head -1)
    xdotool windowfocus --sync "$id"
    xdotool type --delay 30 'ab!'
    xdotool key --delay 30 BackSpace
    xdotool type --delay 30 'c'
    xdotool key --delay 30 Return
    ;;
  close) kill -TERM "$pid" ;;
esac
wait "$pid"
status=$?
cat "$out"
rm -f "$out"
echo "status $status"
