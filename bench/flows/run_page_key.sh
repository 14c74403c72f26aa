#!/usr/bin/env bash
# The onboarding key trial: XTEST press of the activation key to the setup page having handled
# "fn-key-down" (median and p95), under a virtual display and a private session bus.
# Usage: bench/flows/run_page_key.sh [build dir] [samples, default 50]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
cmake --build "$build" --target page_key_bench >/dev/null
export NO_AT_BRIDGE=1 LANG=C.UTF-8 GDK_BACKEND=x11
exec "$root/tests/support/with_xvfb.sh" dbus-run-session -- "$build/bench/flows/page_key_bench" "${2:-50}"
