#!/usr/bin/env bash
# Benchmarks the shell against a bare WebKitGTK window under a virtual display and a private
# session bus. Usage: bench/shell/run.sh [build dir] [run.py options]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build="${1:-build}"
shift || true
cmake --build "$build" --target bench_shell_windows bench_bare_webkit >/dev/null
export NO_AT_BRIDGE=1 LANG=C.UTF-8 GDK_BACKEND=x11
exec tests/support/with_xvfb.sh dbus-run-session -- \
  python3 bench/shell/run.py --build "$build" "$@"
