#!/usr/bin/env bash
# Runs a command on a private Xvfb display, as `xvfb-run -a` does, without
# xvfb-run's start-up race: xvfb-run waits for the server's ready signal with
# `wait`, and when the signal lands before the wait has begun it waits for the
# server to exit, which it never does, and the test hangs. Here the server
# picks a free display itself and writes its number once it accepts
# connections (-displayfd); the wait for it is bounded.
#   xvfb_run.sh [-a] [-s "server arguments"] command [arguments...]
# Exits with the command's status, or 1 with a message when no server starts.
set -uo pipefail
server_args="-screen 0 1280x1024x24"
while (($#)); do
  case $1 in
    -a | --auto-servernum) shift ;;
    -s | --server-args)
      server_args=$2
      shift 2
      ;;
    --server-args=*)
      server_args=${1#*=}
      shift
      ;;
    --)
      shift
      break
      ;;
    *) break ;;
  esac
done
if (($# == 0)); then
  echo "xvfb_run.sh: no command to run" >&2
  exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/tovi-xvfb.XXXXXX") || exit 1
server= command=
# Ends the server. A server that takes its SIGTERM while it is still
# starting up may lose it and go on serving, and an unbounded wait for it
# would hold the run for good: the signal is sent again every 0.2 s while
# the server runs, and after 5 s it is killed. Whether it runs is asked of
# the shell's own jobs, which never name another process.
server_running() {
  local pid
  for pid in $(jobs -rp); do
    [[ $pid == "$server" ]] && return 0
  done
  return 1
}
stop_server() {
  local tick
  server_running && kill "$server" 2>/dev/null
  for ((tick = 1; tick <= 250; tick++)); do
    server_running || break
    ((tick % 10 == 0)) && kill "$server" 2>/dev/null
    sleep 0.02
  done
  server_running && kill -KILL "$server" 2>/dev/null
  wait "$server" 2>/dev/null
}
cleanup() {
  # A second signal must not cut the clean-up short (it is bounded).
  trap '' TERM INT
  [[ -n $command ]] && kill "$command" 2>/dev/null
  [[ -n $server ]] && stop_server
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# The server loads every cookie of its authority file at start; the client
# looks one up by display number, added once the number is known.
cookie=$(mcookie)
auth=$dir/auth
: >"$auth"
xauth -q -f "$auth" add :0 . "$cookie" || exit 1
mkfifo "$dir/display" || exit 1
# shellcheck disable=SC2086 # the server arguments are words, as xvfb-run has them
Xvfb -displayfd 3 $server_args -nolisten tcp -auth "$auth" 3>"$dir/display" 2>"$dir/log" &
server=$!
display=
read -r -t 300 display <"$dir/display"
if [[ ! $display =~ ^[0-9]+$ ]]; then
  echo "xvfb_run.sh: Xvfb did not start:" >&2
  cat "$dir/log" >&2
  exit 1
fi
xauth -q -f "$auth" add ":$display" . "$cookie" || exit 1
# In the background, so that a signal to this script ends the command and
# the server at once; the command keeps this script's standard input.
DISPLAY=":$display" XAUTHORITY="$auth" "$@" <&0 &
command=$!
wait "$command"
status=$?
command=
exit "$status"
