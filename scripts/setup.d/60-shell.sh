#!/usr/bin/env bash
# Registers tavrine as the handler of tavrine:// links for this user, pointing at the
# checkout's build, so that a sign-in in the browser comes back to the running program.
# An installed copy gets the same entry from `cmake --install` (share/applications).
# Idempotent; does nothing in CI, where no browser ever opens a link.
set -euo pipefail

if [[ "${CI:-}" == "true" || -z "${HOME:-}" ]]; then
    exit 0
fi

root="$(pwd)"
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
entry="$apps/tavrine.desktop"
launcher="$root/build/src/tavrine"

# Desktop entries quote arguments with spaces in double quotes.
exec_arg="$launcher"
if [[ "$exec_arg" == *[[:space:]]* ]]; then
    exec_arg="\"$exec_arg\""
fi
wanted="$(sed "s|^Exec=.*|Exec=$exec_arg %u|" packaging/tavrine.desktop)"

mkdir -p "$apps"
if [[ ! -f "$entry" ]] || [[ "$(cat "$entry")" != "$wanted" ]]; then
    printf '%s\n' "$wanted" > "$entry.tmp"
    mv "$entry.tmp" "$entry"
    echo "registered $entry for tavrine:// links"
fi
if command -v xdg-mime >/dev/null 2>&1; then
    xdg-mime default tavrine.desktop x-scheme-handler/tavrine 2>/dev/null || true
fi
if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database "$apps" 2>/dev/null || true
fi
