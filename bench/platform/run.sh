#!/usr/bin/env bash
# Measures key edge latency (XTEST press -> KeyEvent) and paste latency (inject_text -> text
# in a GTK entry) on a private desktop. Usage: bench/platform/run.sh [build dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
cmake --build "$build" --target platform_latency paste_target
exec "$root/tests/gui/platform/with_desktop.sh" "$build/bench/platform/platform_latency" \
  "$build/tests/gui/platform/paste_target"
