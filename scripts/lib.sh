# Shared by the entry scripts: run the set-up when its inputs changed since the last run.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export TAVRINE_DEPS="$root/.deps"

setup_inputs_hash() {
  (cd "$root" && shopt -s nullglob && cat scripts/setup scripts/lib.sh scripts/deps/apt/*.txt scripts/setup.d/*.sh) |
    sha256sum | cut -d' ' -f1
}

ensure_setup() {
  local stamp="$TAVRINE_DEPS/setup.stamp" want
  want=$(setup_inputs_hash)
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
    "$root/scripts/setup"
    mkdir -p "$TAVRINE_DEPS"
    echo "$want" > "$stamp"
  fi
}

jobs() { echo "${TAVRINE_JOBS:-$(nproc 2>/dev/null || echo 4)}"; }
