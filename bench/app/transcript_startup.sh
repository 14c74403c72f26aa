#!/usr/bin/env bash
# Time and peak memory of the start-up prune and activity-log rebuild on a large transcript log.
# Usage: bench/app/transcript_startup.sh [build dir] [log size in MB, default 300]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
size="${2:-300}"
cmake --build "$build" --target transcript_startup >/dev/null
bin="$build/bench/app/transcript_startup"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
"$bin" generate "$home" "$size"
echo "log: $(du -m "$home/tavrine/transcripts/transcripts.jsonl" | cut -f1) MB, $(wc -l <"$home/tavrine/transcripts/transcripts.jsonl") lines"
/usr/bin/time -v "$bin" start "$home" 2>"$home/time.txt"
grep -E "Elapsed \(wall clock\)|Maximum resident set size" "$home/time.txt"
