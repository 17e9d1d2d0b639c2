#!/usr/bin/env bash
# Streaming evidence: one run of the built tool on a reference and an
# evaluated signal of GIB GiB each (default 4.5), each made on the fly by a
# generator (/dev/urandom) and passed through a FIFO, so that nothing but
# the FIFOs and the results line touches the disk (all removed at the end).
# Prints the wall time and the peak resident memory of the run, which must
# stay flat (at most 16 MiB) whatever the length.
#
#   bench/stream_fifo.sh [GIB] [FS] [LAYOUT]   LAYOUT: condensed (default) or band
set -euo pipefail
cd "$(dirname "$0")/.."
gib=${1:-4.5}
fs=${2:-16000}
layout=${3:-condensed}

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel 4 --target tarvik >/dev/null

work=$(mktemp -d)
generators=()
cleanup() {
  for pid in "${generators[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A whole number of samples.
bytes=$(awk -v g="$gib" 'BEGIN { printf "%.0f", int(g * 1024 * 1024 * 1024 / 2) * 2 }')
mkfifo "$work/ref.fifo" "$work/eval.fifo"
head -c "$bytes" /dev/urandom > "$work/ref.fifo" &
generators+=($!)
head -c "$bytes" /dev/urandom > "$work/eval.fifo" &
generators+=($!)

extra=()
[ "$layout" = condensed ] && extra=(-m)
/usr/bin/time -f '%e %M' -o "$work/time" ./build/tarvik -i "$work/ref.fifo" \
  -o "$work/eval.fifo" -t "$work/results.txt" -r "$fs" "${extra[@]}" >/dev/null
read -r wall rss < "$work/time"
hours=$(awk -v b="$bytes" -v f="$fs" 'BEGIN { printf "%.1f", b / 2 / f / 3600 }')
printf 'streamed %s bytes per signal (%s h at %s Hz, %s layout)\n' "$bytes" "$hours" "$fs" "$layout"
printf 'wall time %s s, peak resident memory %s KB\n' "$wall" "$rss"
printf 'results: %s' "$(head -c 300 "$work/results.txt")"
echo
if [ "$rss" -gt 16384 ]; then
  echo "peak resident memory above 16 MiB" >&2
  exit 1
fi
