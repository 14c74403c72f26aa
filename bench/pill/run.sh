#!/usr/bin/env bash
# What the pill costs while recording: CPU time and wake-ups of the program's whole process
# tree over a recording, against idle in the same run, on a private virtual display.
# Usage: bench/pill/run.sh [build dir] [--seconds N] [--limit PERCENT] [--compositor] [--threads]
#        [--keep-dashboard] [--warm-up SECONDS] [--env NAME=VALUE] [--perf FILE] [--during COMMAND] [--log FILE]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
shift || true
cmake --build "$build" --target tavrine xtest_keys fake_service
export NO_AT_BRIDGE=1 LANG=C.UTF-8 GDK_BACKEND=x11
exec "$root/tests/support/with_xvfb.sh" dbus-run-session -- python3 "$root/bench/pill/pill_cost.py" --build "$build" "$@"
