#!/usr/bin/env bash
# Builds tarvik and runs it on the example signals in examples/: the band
# gain report over the active frames, then the condensed distortion line,
# both appended to build/examples_results.txt, which is then shown.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build --parallel

results=build/examples_results.txt
rm -f "$results"
# The progress line ends in a carriage return; show only its last state.
./build/tarvik -i examples/reference_16k.pcm -o examples/evaluated_16k.pcm \
  -t "$results" -r 16000 -v examples/vad_16k.pcm
./build/tarvik -i examples/reference_16k.pcm -o examples/evaluated_16k.pcm \
  -t "$results" -r 16000 -m
echo "==== $results ===="
cat "$results"
