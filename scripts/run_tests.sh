#!/usr/bin/env bash
# Builds and runs every test twice: in an optimised build, and in a debug
# build under AddressSanitizer and UndefinedBehaviorSanitizer, both with
# warnings as errors. The benchmark target is built (not run) with the
# first, and the comparison against the Python model runs there too.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTARVIK_WERROR=ON
cmake --build build --parallel "$jobs"
(cd build && ctest --output-on-failure --parallel "$jobs")

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTARVIK_SANITIZE=ON -DTARVIK_WERROR=ON \
  -DTARVIK_BENCHMARKS=OFF -DTARVIK_CROSSCHECK=OFF
cmake --build build-sanitize --parallel "$jobs"
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --parallel "$jobs")
