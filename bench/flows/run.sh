#!/usr/bin/env bash
# Process start to pill shown and tray item registered (median of 10), and idle whole-tree
# memory with the dashboard closed and open beside the bare WebKitGTK window, on a private
# desktop. Usage: bench/flows/run.sh [build dir] [memory rounds, default 5]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
cmake --build "$build" --target flows_bench >/dev/null
export NO_AT_BRIDGE=1 LANG=C.UTF-8 GDK_BACKEND=x11
exec "$root/tests/support/with_xvfb.sh" dbus-run-session -- "$build/bench/flows/flows_bench" "${2:-5}"
