#!/usr/bin/env bash
# Release-to-text latency over 20 dictations and a soak of many more, on a private desktop.
# Usage: bench/app/run.sh [build dir] [soak dictations, default 500]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
cmake --build "$build" --target dictation_bench
export NO_AT_BRIDGE=1 LANG=C.UTF-8 GDK_BACKEND=x11
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$build/bench/app/dictation_bench" "${2:-500}"
