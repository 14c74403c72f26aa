#!/usr/bin/env bash
# An update of a 50 MB package on loopback (median of 5, with and without Content-Length), then
# the main-thread cost of its progress events in the real shell on a private display.
# Usage: bench/update/run.sh [build dir] [MB] [runs]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
cmake --build "$build" --target update_bench update_events_bench
"$build/bench/update/update_bench" "${2:-50}" "${3:-5}"
export NO_AT_BRIDGE=1 LANG=C.UTF-8 GDK_BACKEND=x11
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$build/bench/update/update_events_bench" 400
