#!/usr/bin/env bash
# The cost of the delay estimate in a default run: a default run (band
# report, which estimates the delay from the first 30 s and warns of a
# misaligned pair) beside the same run with --delay 0 (no estimate), on a
# generated speech-like pair of MINUTES minutes at each sampling frequency
# in RATES. Prints the shortest wall and CPU time of RUNS runs of each (the
# least disturbed by other work on the machine), their difference in per
# cent, and the peak resident memory; then the estimate's own time on its
# longest prefix (Google Benchmark, build/tarvik_bench) as a share of the
# default run's CPU time, the figure that other load on the machine does
# not blur.
#
# Usage: bench/delay_cost.sh [MINUTES] (default 60; RATES="16000 48000",
# RUNS=7 in the environment)
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-60}
rates=${RATES:-16000 48000}
runs=${RUNS:-7}

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel 4 --target tarvik tarvik_make_signals >/dev/null
cmake --build build --parallel 4 --target tarvik_bench >/dev/null 2>&1 || true

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

shortest() { sort -n | head -n 1; }

printf '%-6s %-14s %10s %10s %12s\n' "Fs" "run" "wall (s)" "CPU (s)" "peak RSS"
for fs in $rates; do
  frame=$((fs / 50))
  ./build/tarvik_make_signals "$work" "$fs" $((minutes * 60)) "$frame" 1 >/dev/null
  for kind in default delay0; do
    extra=()
    [ "$kind" = delay0 ] && extra=(--delay 0)
    : > "$work/walls"
    : > "$work/cpus"
    rss=0
    for _ in $(seq "$runs"); do
      /usr/bin/time -f '%e %U %S %M' -o "$work/time" ./build/tarvik --quiet -i "$work/ref.pcm" \
        -o "$work/eval.pcm" -t "$work/results.txt" -r "$fs" "${extra[@]}" >/dev/null 2>&1
      read -r wall user sys kb < "$work/time"
      echo "$wall" >> "$work/walls"
      awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }' >> "$work/cpus"
      rss=$kb
    done
    wall=$(shortest < "$work/walls")
    cpu=$(shortest < "$work/cpus")
    eval "wall_$kind=$wall cpu_$kind=$cpu"
    printf '%-6s %-14s %10s %10s %9s KB\n' "$fs" "$kind" "$wall" "$cpu" "$rss"
  done
  awk -v a="$cpu_default" -v b="$cpu_delay0" -v wa="$wall_default" -v wb="$wall_delay0" \
    -v fs="$fs" -v m="$minutes" 'BEGIN {
      printf "%-6s default beside --delay 0 over %d min: %+.2f %% CPU, %+.2f %% wall\n",
        fs, m, (a - b) / b * 100, (wa - wb) / wb * 100 }'
  if [ -x build/tarvik_bench ]; then
    ms=$(./build/tarvik_bench --benchmark_filter="BM_DelayEstimate30s/$fs\$" \
           --benchmark_format=csv 2>/dev/null | awk -F, '/BM_DelayEstimate30s/ { print $4 }')
    awk -v ms="$ms" -v cpu="$cpu_default" -v fs="$fs" -v m="$minutes" 'BEGIN {
      printf "%-6s the estimate alone: %.1f ms, %.2f %% of the default run of %d min (limit 5 %%)\n",
        fs, ms, ms / 10 / cpu, m }'
  fi
done
