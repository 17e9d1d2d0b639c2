#!/usr/bin/env bash
# Whole-run performance of the current tree beside a baseline build.
#
# Builds the current tree (Release, build-bench/) and the baseline commit
# (build-baseline/, from `git archive`), generates long speech-like signal
# pairs in a temporary directory removed at exit, and runs every case
# several times, alternating the two binaries. Per case it prints the median
# wall and CPU (user + sys) time, the multiple of real time, the peak
# resident memory and the ratio current / baseline, and beside them the
# ratio of instructions counted by cachegrind on a shorter pair. Then:
#   (a) run CPU time over frames x one pair transform at the run's size, as
#       the micro-benchmark times it: the cost of everything else;
#   (b) the fully masked run over the fully measured one;
#   (c) the run's wall time over the time to read both files once;
# each of them in CPU time against the micro-benchmark's pair transform timed
# beside every repetition, and in instructions against those counted inside
# the run's transform calls (callgrind); and the time of a one-second 16000
# Hz pair from process start to exit (hyperfine, where installed, starts it
# without a shell in between).
# The console and results file of the two builds are compared byte for byte.
#
# Environment (defaults in brackets):
#   PERF_MINUTES_16K [60]   length of the 16000 Hz pair
#   PERF_MINUTES_48K [20]   length of the 48000 Hz pair
#   PERF_REPEATS     [3]    runs of each case and build
#   PERF_CG_SECONDS  [60]   length of the pairs counted under cachegrind
#   PERF_STARTUP_RUNS [100] runs per timed batch of the one-second pair
#   PERF_BASELINE    [16568c9] the baseline commit
# Quick check: PERF_MINUTES_16K=1 PERF_MINUTES_48K=1 PERF_REPEATS=1 \
#   PERF_CG_SECONDS=5 PERF_STARTUP_RUNS=10 bash bench/perf_report.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

minutes16=${PERF_MINUTES_16K:-60}
minutes48=${PERF_MINUTES_48K:-20}
repeats=${PERF_REPEATS:-3}
cg_seconds=${PERF_CG_SECONDS:-60}
startup_runs=${PERF_STARTUP_RUNS:-100}
baseline=${PERF_BASELINE:-16568c9}
cores=$(nproc 2>/dev/null || echo 2)
# The machine may be shared: build with at most four jobs.
jobs=$((cores < 4 ? cores : 4))

missing=()
for tool in cmake git valgrind c++; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[ -x /usr/bin/time ] || missing+=("/usr/bin/time")
[ -x /usr/bin/python3 ] || missing+=("/usr/bin/python3")
if [ "${#missing[@]}" -gt 0 ]; then
  echo "perf_report.sh: missing: ${missing[*]}" >&2
  echo "  (on Debian: apt-get install -y cmake git python3 valgrind time g++ hyperfine)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "Building the current tree (build-bench) and $baseline (build-baseline) ..." >&2
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --parallel "$jobs" --target tarvik tarvik_bench tarvik_make_signals >/dev/null
mkdir -p "$work/baseline-src"
git -C "$root" archive "$baseline" | tar -x -C "$work/baseline-src"
rm -rf build-baseline  # its cache names the temporary source directory
cmake -S "$work/baseline-src" -B build-baseline -DCMAKE_BUILD_TYPE=Release \
  -DTARVIK_BENCHMARKS=OFF >/dev/null
cmake --build build-baseline --parallel "$jobs" --target tarvik >/dev/null
# Each build runs as ./tarvik from a directory of its own: the results file
# records the command line, which must be the same for both.
for build in baseline current; do mkdir -p "$work/bin/$build"; done
cp build-baseline/tarvik "$work/bin/baseline/tarvik"
cp build-bench/tarvik "$work/bin/current/tarvik"

echo "Generating signals ..." >&2
gen() {  # gen DIR FS SECONDS
  mkdir -p "$1"
  build-bench/tarvik_make_signals "$1" "$2" "$3" $(($2 / 50)) 1
}
gen "$work/s16" 16000 $((minutes16 * 60))
gen "$work/s48" 48000 $((minutes48 * 60))
gen "$work/c16" 16000 "$cg_seconds"
gen "$work/c48" 48000 "$cg_seconds"
gen "$work/one" 16000 1

# name | pair (16 or 48) | options | transform size
cases=(
  "band_16k|16||512"
  "condensed_16k|16|-m|512"
  "band_48k|48||1024"
  "condensed_48k|48|-m|1024"
  "band_16k_vad_half|16|-v VAD|512"
  "masked_16k|16|-s MASK|512"
  "memory_48k_f4096|48|-f 4096 -l 4096|4096"
)

# run_case BUILD DIR FS OPTIONS OUT [WRAPPER...]: one run, console to OUT.con
run_case() {
  local build=$1 dir=$2 fs=$3 opts=${4//VAD/$2/vad.pcm} out=$5
  shift 5
  opts=${opts//MASK/$dir/mask.pcm}
  # Both builds write the same results file name: it is echoed on the
  # console and recorded in the results file.
  rm -f "$work/results.txt"
  # shellcheck disable=SC2086
  (cd "$work/bin/$build" && "$@" ./tarvik -i "$dir/ref.pcm" -o "$dir/eval.pcm" \
    -t "$work/results.txt" -r "$fs" $opts >"$out.con")
  mv "$work/results.txt" "$out.txt"
}

: >"$work/runs.tsv"
: >"$work/cg.tsv"
: >"$work/same.tsv"
: >"$work/meta.tsv"
: >"$work/micro_rep.tsv"
: >"$work/fft_irefs.tsv"
for entry in "${cases[@]}"; do
  IFS='|' read -r name pair opts n <<<"$entry"
  fs=$((pair * 1000))
  frame=$((fs / 50))
  [[ $opts == *"-f 4096"* ]] && frame=4096
  bytes=$(stat -c %s "$work/s$pair/ref.pcm")
  samples=$((bytes / 2))
  echo "$name $fs $samples $((samples / frame)) $n $pair" >>"$work/meta.tsv"
  echo "Running $name ..." >&2
  for ((rep = 1; rep <= repeats; ++rep)); do
    order=(baseline current)
    ((rep % 2 == 0)) && order=(current baseline)
    for build in "${order[@]}"; do
      run_case "$build" "$work/s$pair" "$fs" "$opts" "$work/$name.$build" \
        /usr/bin/time -f '%e %U %S %M' -o "$work/time"
      echo "$name $build $rep $(cat "$work/time")" >>"$work/runs.tsv"
    done
    # The pair transform at the run's size, timed beside the runs it is the
    # floor of, so that (a) compares times taken under the same load.
    build-bench/tarvik_bench --benchmark_filter="BM_RealFftPair/$n\$" \
      --benchmark_repetitions=3 --benchmark_format=json 2>/dev/null |
      /usr/bin/python3 -c 'import json, sys
print(sys.argv[1], sys.argv[2], [b["cpu_time"] for b in json.load(sys.stdin)["benchmarks"]
                                 if b.get("aggregate_name") == "median"][0])' \
        "$name" "$rep" >>"$work/micro_rep.tsv"
  done
  same=yes
  cmp -s "$work/$name.baseline.txt" "$work/$name.current.txt" || same=NO
  cmp -s "$work/$name.baseline.con" "$work/$name.current.con" || same=NO
  echo "$name $same" >>"$work/same.tsv"
  for build in baseline current; do
    run_case "$build" "$work/c$pair" "$fs" "$opts" "$work/cg" \
      valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null \
      --log-file="$work/cg.log"
    irefs=$(sed -n 's/.*I *refs: *\([0-9,]*\).*/\1/p' "$work/cg.log" | tr -d ,)
    echo "$name $build $irefs" >>"$work/cg.tsv"
    # Instructions inside the transform calls (the sines and cosines
    # included), for (a) counted rather than timed.
    run_case "$build" "$work/c$pair" "$fs" "$opts" "$work/cg" \
      valgrind --tool=callgrind --callgrind-out-file=/dev/null \
      --toggle-collect='tarvik::real_fft*' --log-file="$work/cg.log"
    inside=$(sed -n 's/.*Collected *: *\([0-9]*\).*/\1/p' "$work/cg.log")
    echo "$name $build $inside" >>"$work/fft_irefs.tsv"
  done
done

echo "Reading the files, the one-second pair, the micro-benchmark ..." >&2
now() { date +%s%N; }
: >"$work/cat.tsv"
for pair in 16 48; do
  cat "$work/s$pair/ref.pcm" "$work/s$pair/eval.pcm" >/dev/null  # into the cache
  for ((rep = 1; rep <= 5; ++rep)); do
    t0=$(now)
    cat "$work/s$pair/ref.pcm" "$work/s$pair/eval.pcm" >/dev/null
    t1=$(now)
    echo "$pair $(((t1 - t0)))" >>"$work/cat.tsv"
  done
done

: >"$work/startup.tsv"
one_args=(-i "$work/one/ref.pcm" -o "$work/one/eval.pcm" -t "$work/one.txt" -r 16000)
for ((rep = 1; rep <= 5; ++rep)); do
  order=(baseline current)
  ((rep % 2 == 0)) && order=(current baseline)
  for build in "${order[@]}" true; do
    program=$work/bin/$build/tarvik
    [ "$build" = true ] && program=/bin/true
    if command -v hyperfine >/dev/null 2>&1; then
      # Started directly, not through a shell, so the time is the process's
      # own from start to exit.
      (cd "$work/bin/${build/true/current}" &&
        hyperfine -N --warmup 5 --runs "$startup_runs" --export-json "$work/hf.json" \
          "$program ${one_args[*]}" >/dev/null 2>&1)
      ns=$(/usr/bin/python3 -c 'import json, sys
print(int(json.load(open(sys.argv[1]))["results"][0]["median"] * 1e9))' "$work/hf.json")
    else
      t0=$(now)
      for ((k = 0; k < startup_runs; ++k)); do "$program" "${one_args[@]}" >/dev/null; done
      t1=$(now)
      ns=$(((t1 - t0) / startup_runs))
    fi
    echo "$build $ns" >>"$work/startup.tsv"
  done
done

build-bench/tarvik_bench --benchmark_filter='BM_RealFft(Pair)?/(256|512|1024|4096)$' \
  --benchmark_repetitions=9 --benchmark_format=json >"$work/micro.json" 2>/dev/null

/usr/bin/python3 - "$work" "$repeats" "$cg_seconds" "$baseline" "$cores" <<'EOF'
import json, statistics, sys
from collections import defaultdict

work, repeats, cg_seconds, baseline, cores = sys.argv[1:6]
median = statistics.median

runs = defaultdict(list)
cpu_rep = {}
for line in open(f"{work}/runs.tsv"):
    name, build, rep, wall, user, syst, rss = line.split()
    runs[name, build].append((float(wall), float(user) + float(syst), int(rss)))
    cpu_rep[name, build, rep] = float(user) + float(syst)
micro_rep = {}
for line in open(f"{work}/micro_rep.tsv"):
    name, rep, ns = line.split()
    micro_rep[name, rep] = float(ns)
inside = {}
for line in open(f"{work}/fft_irefs.tsv"):
    name, build, count = line.split()
    inside[name, build] = int(count)
irefs = {}
for line in open(f"{work}/cg.tsv"):
    name, build, count = line.split()
    irefs[name, build] = int(count)
same = dict(line.split() for line in open(f"{work}/same.tsv"))
meta = {}
for line in open(f"{work}/meta.tsv"):
    name, fs, samples, frames, n, pair = line.split()
    meta[name] = (int(fs), int(samples), int(frames), int(n), pair)
cat = defaultdict(list)
for line in open(f"{work}/cat.tsv"):
    pair, ns = line.split()
    cat[pair].append(int(ns) * 1e-9)
startup = defaultdict(list)
for line in open(f"{work}/startup.tsv"):
    build, ns = line.split()
    startup[build].append(int(ns) * 1e-9)
micro = {}
for b in json.load(open(f"{work}/micro.json"))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        micro[b["run_name"]] = b["cpu_time"]  # nanoseconds

def stats(name, build):
    r = runs[name, build]
    return (median(x[0] for x in r), median(x[1] for x in r), max(x[2] for x in r))

# Targets for current / baseline, where the issue gives one.
targets = {"band_16k": 0.55, "condensed_16k": 0.72, "band_48k": 0.55,
           "condensed_48k": 0.72, "band_16k_vad_half": 0.35}
print(f"Medians of {repeats} interleaved runs per build; baseline {baseline}; "
      f"{cores} cores; instructions on {cg_seconds} s pairs.")
print()
print(f"{'case':<19} {'build':<9} {'audio':>7} {'wall s':>8} {'CPU s':>8} {'x real':>8} "
      f"{'RSS MiB':>8} {'instr':>14}")
for name in meta:
    fs, samples, frames, n, pair = meta[name]
    audio = samples / fs
    for build in ("baseline", "current"):
        wall, cpu, rss = stats(name, build)
        xr = audio / wall if wall > 0 else float("inf")
        print(f"{name:<19} {build:<9} {audio / 60:>5.1f}mn {wall:>8.2f} {cpu:>8.2f} {xr:>8.0f} "
              f"{rss / 1024:>8.2f} {irefs[name, build]:>14,}")
    bw, bc, br = stats(name, "baseline")
    cw, cc, cr = stats(name, "current")
    ratio = lambda a, b: a / b if b > 0 else float("nan")
    t = targets.get(name)
    print(f"{'':<19} {'cur/base':<9} {'':>7} {ratio(cw, bw):>8.3f} {ratio(cc, bc):>8.3f} "
          f"{'':>8} {ratio(cr, br):>8.3f} {ratio(irefs[name, 'current'], irefs[name, 'baseline']):>14.3f}"
          f"   output identical: {same[name]}"
          + (f"   target CPU, instr <= {t}" if t else ""))
print()

print("real_fft, ns per call (median of 9):")
for n in (256, 512, 1024, 4096):
    s, p = micro.get(f"BM_RealFft/{n}"), micro.get(f"BM_RealFftPair/{n}")
    print(f"  n = {n:4d}: single {s:10.0f}   pair {p:10.0f}   pair / (2 x single) {p / (2 * s):.3f}")
print()

print("(a) run CPU time / (frames x one pair transform at the run's size), the transform")
print("    timed by the micro-benchmark beside each repetition (median over repetitions);")
print("    then the run's instructions over those inside its transform calls")
for name, target in (("band_16k", 1.10), ("condensed_16k", 1.35), ("band_48k", 1.10),
                     ("condensed_48k", 1.35)):
    fs, samples, frames, n, pair = meta[name]
    reps = sorted({rep for (case, rep) in micro_rep if case == name})
    per_build = {}
    for b in ("baseline", "current"):
        per_build[b] = median(cpu_rep[name, b, rep] / (frames * micro_rep[name, rep] * 1e-9)
                              for rep in reps)
    pair_ns = median(micro_rep[name, rep] for rep in reps)
    cells = "   ".join(f"{b} {per_build[b]:6.3f}" for b in ("baseline", "current"))
    counted = "   ".join(f"{b} {irefs[name, b] / inside[name, b]:6.3f}"
                         for b in ("baseline", "current"))
    print(f"  {name:<15} n = {n:4d}, {frames} frames, pair {pair_ns / 1e3:6.1f} us: {cells}"
          f"   target <= {target}")
    print(f"  {'':<15} instructions: {counted}")
print("(b) fully masked / fully measured (16000 Hz band report): CPU time, instructions")
cells = "   ".join(f"{b} {stats('masked_16k', b)[1] / stats('band_16k', b)[1]:.4f}, "
                   f"{irefs['masked_16k', b] / irefs['band_16k', b]:.4f}"
                   for b in ("baseline", "current"))
print(f"  {cells}   target <= 0.03")
print("(c) run wall time / time to read both files once (cat, cached)")
for name in meta:
    pair = meta[name][4]
    c = median(cat[pair])
    cells = "   ".join(f"{b} {stats(name, b)[0] / c:8.1f}" for b in ("baseline", "current"))
    print(f"  {name:<19} cat {c * 1e3:7.1f} ms: {cells}")
print()

print("One second at 16000 Hz, process start to exit (median of 5 batches):")
b, c, t = (median(startup[k]) for k in ("baseline", "current", "true"))
print(f"  baseline {b * 1e3:.2f} ms   current {c * 1e3:.2f} ms   cur/base {c / b:.3f}   "
      f"(/bin/true {t * 1e3:.2f} ms)   target <= 0.7")
peak = max(stats(name, "current")[2] for name in meta)
print(f"Peak resident memory, current, largest over the cases: {peak / 1024:.2f} MiB   "
      f"target <= 8 MiB")
EOF
