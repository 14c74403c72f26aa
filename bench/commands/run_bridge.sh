#!/usr/bin/env bash
# Largest gap of a 10 ms main-loop timer while a page calls the settings, microphone and
# dictionary commands through the shell's bridge, under a virtual display and a private bus.
# Usage: bench/commands/run_bridge.sh [build dir] [rounds, default 5]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
cmake --build "$build" --target bridge_stall >/dev/null
export NO_AT_BRIDGE=1 LANG=C.UTF-8 GDK_BACKEND=x11
exec "$root/tests/support/with_xvfb.sh" dbus-run-session -- "$build/bench/commands/bridge_stall" "${2:-5}"
