#!/usr/bin/env bash
# Builds the three fuzz targets with clang++ (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each for SECONDS on
# a working copy of its seeds (build-fuzz/corpus/<target>; the seeds in
# fuzz/seeds/ are never written). A crash, leak, hang or sanitizer report
# stops the script with a failure and leaves the input in
# build-fuzz/artifacts/<target>/.
#
#   fuzz/run_fuzzers.sh SECONDS           one process per target, in turn
#   FUZZ_WORKERS=2 fuzz/run_fuzzers.sh S  two processes per target
set -euo pipefail
seconds=${1:?usage: fuzz/run_fuzzers.sh SECONDS}
workers=${FUZZ_WORKERS:-1}
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build-fuzz

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVIK_FUZZ=ON -DTARVIK_WERROR=ON -DBUILD_TESTING=OFF -DTARVIK_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --parallel 4 --target fuzz_command_line fuzz_input_files fuzz_engine_api

for name in command_line input_files engine_api; do
  corpus=$build/corpus/$name
  artifacts=$build/artifacts/$name
  logs=$build/logs/$name
  mkdir -p "$corpus" "$artifacts" "$logs"
  cp "$root/fuzz/seeds/$name/"* "$corpus/"
  echo "== fuzz_$name: $seconds s, $workers process(es)"
  args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=16384
        -print_final_stats=1 -artifact_prefix="$artifacts/")
  if [ "$workers" -gt 1 ]; then
    # Each job writes its own log there (libFuzzer shows it when the job ends).
    (cd "$logs" && "$build/fuzz/fuzz_$name" "${args[@]}" -jobs="$workers" -workers="$workers" \
      "$corpus")
  else
    "$build/fuzz/fuzz_$name" "${args[@]}" "$corpus"
  fi
done
