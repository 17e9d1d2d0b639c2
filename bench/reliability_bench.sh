#!/usr/bin/env bash
# Reliability figures of a release build:
#   1. the cost of the synced append (tarvik_append_bench, in build/: a
#      real disk, where /tmp may be a memory file system);
#   2. peak memory of one hour of 16 kHz audio through a pipe in each
#      container, beside the same WAV from a file;
#   3. the killed-writer test, repeated (45 kills with a 1.8 MB echo each);
#   4. the container mutation run (fuzz/mutate_containers.py) for SECONDS.
# Usage: bench/reliability_bench.sh [SECONDS] [KILL_REPEATS] (600 and 20).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
repeats=${2:-20}

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel 4 --target tarvik tarvik_tests tarvik_append_bench >/dev/null

echo "== 1. synced append, 1 kB report + 3 kB record"
(cd build && ./tarvik_append_bench)

echo "== 2. one hour at 16000 Hz through a pipe: peak resident memory"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sox -n -r 16000 -b 16 -c 1 "$work/hour.wav" synth 3600 sine 440 2>/dev/null
sox "$work/hour.wav" -t raw "$work/hour.pcm"
# sox writes no RF64: libsndfile (python3-soundfile) does.
/usr/bin/python3 -c "import soundfile as sf, sys; d, _ = sf.read(sys.argv[1], dtype='int16');
sf.write(sys.argv[2], d, 16000, format='RF64', subtype='PCM_16')" "$work/hour.wav" "$work/hour.rf64"
for kind in wav-file wav aiff au rf64 flac; do
  case $kind in
    wav-file) input=("$work/hour.wav") ;;
    rf64) input=(<(cat "$work/hour.rf64")) ;;
    *) input=(<(sox "$work/hour.wav" -t "$kind" - 2>/dev/null)) ;;
  esac
  /usr/bin/time -f '%e %M' -o "$work/time" ./build/tarvik -i "${input[@]}" -o "$work/hour.pcm" \
    -t "$work/results.txt" -r 16000 -m --quiet >/dev/null
  read -r wall rss < "$work/time"
  printf '%-9s %7s s %9s KB\n' "$kind" "$wall" "$rss"
done

echo "== 3. killed writers: $repeats x 45 kills"
./build/tarvik_tests --gtest_filter='RunReliability.KilledWriters*' --gtest_repeat="$repeats" \
  | grep -E 'runs killed|PASSED|FAILED' | sort | uniq -c

echo "== 4. container mutation run, $seconds s"
/usr/bin/python3 fuzz/mutate_containers.py --tarvik build/tarvik --seconds "$seconds" \
  --artifacts build/mutation-artifacts
