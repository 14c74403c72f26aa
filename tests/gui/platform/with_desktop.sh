#!/usr/bin/env bash
# Runs a command on a private desktop: a virtual X display, a session bus, and a PulseAudio
# server of its own (user mode, private runtime folder, a null sink as the speaker).
set -euo pipefail
if [[ -z "${TAVRINE_IN_DESKTOP:-}" ]]; then
  export TAVRINE_IN_DESKTOP=1 NO_AT_BRIDGE=1 LANG=C.UTF-8
  exec "$(dirname "$0")/../../support/with_xvfb.sh" dbus-run-session -- "$0" "$@"
fi

runtime=$(mktemp -d)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime" HOME="$runtime" PULSE_SERVER="unix:$runtime/pulse/native"
mkdir -p "$runtime/pulse"
cat > "$runtime/default.pa" <<PA
load-module module-native-protocol-unix socket=$runtime/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=speaker rate=48000
set-default-sink speaker
PA
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit=yes --disable-shm=yes \
  --use-pid-file=no --log-target=stderr --log-level=error -F "$runtime/default.pa" &
pulse=$!
cleanup() {
  kill "$pulse" 2>/dev/null || true
  wait "$pulse" 2>/dev/null || true
  rm -rf "$runtime"
}
trap cleanup EXIT
for _ in $(seq 100); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.05
done
pactl info >/dev/null
"$@"
