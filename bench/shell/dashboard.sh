#!/usr/bin/env bash
# Dashboard creation -> Settings page filled (median of 10, or the given rounds) under a
# virtual display and a private session bus. Usage: bench/shell/dashboard.sh [build dir] [rounds]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build="${1:-build}"
cmake --build "$build" --target bench_dashboard >/dev/null
export NO_AT_BRIDGE=1 LANG=C.UTF-8 GDK_BACKEND=x11
exec tests/support/with_xvfb.sh dbus-run-session -- "$build/bench/shell/bench_dashboard" "${2:-10}"
