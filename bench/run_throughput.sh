#!/usr/bin/env bash
# Whole-run throughput and memory: runs the built tool on MINUTES minutes of
# random full-scale samples at each sampling frequency, in both report
# layouts, and prints the wall time, the time per hour of audio and the peak
# resident memory. Usage: bench/run_throughput.sh [MINUTES] (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel --target tarvik >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '%-6s %-9s %10s %16s %12s\n' "Fs" "layout" "wall (s)" "s per audio hour" "peak RSS"
for fs in 8000 16000 32000 48000; do
  bytes=$((fs * 60 * minutes * 2))
  head -c "$bytes" /dev/urandom > "$work/ref.pcm"
  head -c "$bytes" /dev/urandom > "$work/eval.pcm"
  for layout in band condensed; do
    extra=()
    [ "$layout" = condensed ] && extra=(-m)
    /usr/bin/time -f '%e %M' -o "$work/time" ./build/tarvik -i "$work/ref.pcm" \
      -o "$work/eval.pcm" -t "$work/results.txt" -r "$fs" -k 0 "${extra[@]}" >/dev/null
    read -r wall rss < "$work/time"
    per_hour=$(awk -v w="$wall" -v m="$minutes" 'BEGIN { printf "%.2f", w * 60 / m }')
    printf '%-6s %-9s %10s %16s %9s KB\n' "$fs" "$layout" "$wall" "$per_hour" "$rss"
  done
done
