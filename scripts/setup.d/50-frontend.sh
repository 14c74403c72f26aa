#!/usr/bin/env bash
# Front-end tools at pinned versions: Tailwind CSS (style sheet), Lucide (icons),
# inter-ui (the Inter faces the build cuts down) and playwright-core (page tests).
# Installed from the committed lock file into $TAVRINE_DEPS/frontend; nothing runs
# package scripts, so no package can fetch a browser or binaries of its own.
set -euo pipefail

deps="${TAVRINE_DEPS:-$PWD/.deps}"
dest="$deps/frontend"
src="tools/frontend"
stamp="$dest/.installed-lock.json"

if [[ -d "$dest/node_modules" ]] && cmp -s "$src/package-lock.json" "$stamp"; then
    exit 0
fi

mkdir -p "$dest"
rm -f "$stamp"
cp "$src/package.json" "$src/package-lock.json" "$dest/"
(
    cd "$dest"
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
)
cp "$src/package-lock.json" "$stamp"
echo "front-end tools installed in $dest"
