#!/usr/bin/env bash
# The onboarding key trial: XTEST press of the activation key to the wizard's trial card drawn
# as held (median and p95), each sample a fresh first run on a private desktop.
# Usage: bench/flows/run_trial.sh [build dir] [samples, default 50]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
cmake --build "$build" --target trial_bench >/dev/null
export NO_AT_BRIDGE=1 LANG=C.UTF-8 GDK_BACKEND=x11
exec "$root/tests/support/with_xvfb.sh" dbus-run-session -- "$build/bench/flows/trial_bench" "${2:-50}"
