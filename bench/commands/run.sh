#!/usr/bin/env bash
# Largest gap of a 10 ms main-loop timer while the microphone and dictionary commands run.
# Usage: bench/commands/run.sh [build dir] [rounds, default 5]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
cmake --build "$build" --target main_loop_stall >/dev/null
exec "$build/bench/commands/main_loop_stall" "${2:-5}"
