#!/usr/bin/env bash
# From the exec of a second launch with a link to the running program's record of handling
# it (median and p95 of 20), and the second launch's own exec to exit, on a private desktop.
# Usage: bench/sign_in/run.sh [build dir] [rounds, default 20]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
cmake --build "$build" --target sign_in_bench >/dev/null
export NO_AT_BRIDGE=1 LANG=C.UTF-8 GDK_BACKEND=x11
exec "$root/tests/support/with_xvfb.sh" dbus-run-session -- "$build/bench/sign_in/sign_in_bench" "${2:-20}"
