#!/usr/bin/env bash
# Runs a command on a virtual X display of its own. The server picks a free display number
# itself (-displayfd), so tests started side by side never race for one the way
# `xvfb-run -a` does (two runs can pick the same number and one then reaches the other's
# server, which refuses it). Usage: with_xvfb.sh command [args...]
set -euo pipefail
dir=$(mktemp -d)
xvfb=
cleanup() {
  if [[ -n "$xvfb" ]]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
mkfifo "$dir/display"
# -noreset: a test's first client (a window manager, say) must not meet the reset that
# follows an earlier client's disconnect. Its probing of taken numbers is noise; its log is shown only when it fails.
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
# The number is written once the server accepts connections.
if ! read -r -t 60 number <"$dir/display" || [[ -z "$number" ]]; then
  echo "with_xvfb: Xvfb did not start" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"
status=0
"$@" || status=$?
exit "$status"
