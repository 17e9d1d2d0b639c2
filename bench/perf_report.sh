#!/usr/bin/env bash
# Whole-run performance of the current tree beside a baseline build.
#
# Builds the current tree (Release, build-bench/) and the baseline commit (in
# a temporary git worktree, removed at exit, built in build-baseline/),
# generates long speech-like signal pairs in a temporary directory removed at
# exit, and runs every case several times, alternating the two binaries. Per
# case it prints the median wall and CPU (user + sys) time, the multiple of
# real time, the peak resident memory and the ratio current / baseline, and
# beside them the ratio of instructions counted by cachegrind on shorter
# pairs (30 s at 16000 Hz, 10 s at 48000 Hz). Then:
#   (a) run CPU time over frames x one pair transform at the run's size, as
#       the micro-benchmark times it: the cost of everything else;
#   (b) the fully masked run over the fully measured one, and the masked
#       run's instructions as the start-up every run pays (--version) and
#       the rest per frame;
#   (c) the run's wall time over the time to read both files once;
#   (d) --threads: the one-hour 16000 Hz -m run on 1, 2, 4 and 8 threads
#       (median wall times of interleaved runs, peak memory), the band
#       report's wall time and peak memory on 1 and 8 threads, and whether the console,
#       results file and JSON record are the same bytes for every count
#       (apart from the echoed count itself), also with AVX2 switched off;
#   (e) the one-hour -m run on a WAV file over the same samples raw;
#   (f) a one-second 16000 Hz pair from process start to exit, baseline and
#       current in 40 interleaved rounds (hyperfine), with /bin/true, the
#       tool's --version (loading and static initialisation) and the
#       dynamic loader's own statistics beside it;
#   (g) tarvik.compare on the hour already in memory against the command
#       line's -m run (Python module, where built).
#   (h) the delay estimate's cost: the default run (every case above is one:
#       the estimate on) beside the same run with --delay 0, instructions of
#       the current build on 3-s and the cachegrind pairs, band report and
#       -m, side by side with their ratio.
# The console and results file of the two builds are compared byte for byte.
#
# Environment (defaults in brackets):
#   PERF_MINUTES_16K [60]   length of the 16000 Hz pair
#   PERF_MINUTES_48K [20]   length of the 48000 Hz pair
#   PERF_REPEATS     [3]    runs of each case and build
#   PERF_CG_SECONDS_16K [30], PERF_CG_SECONDS_48K [10]
#                           length of the pairs counted under cachegrind
#   PERF_STARTUP_ROUNDS [40] interleaved rounds of the one-second pair
#   PERF_BASELINE    [16568c9] the baseline commit
# Quick check: PERF_MINUTES_16K=1 PERF_MINUTES_48K=1 PERF_REPEATS=1 \
#   PERF_CG_SECONDS_16K=3 PERF_CG_SECONDS_48K=1 PERF_STARTUP_ROUNDS=4 bash bench/perf_report.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

minutes16=${PERF_MINUTES_16K:-60}
minutes48=${PERF_MINUTES_48K:-20}
repeats=${PERF_REPEATS:-3}
cg16=${PERF_CG_SECONDS_16K:-30}
cg48=${PERF_CG_SECONDS_48K:-10}
startup_rounds=${PERF_STARTUP_ROUNDS:-40}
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
cleanup() {
  git -C "$root" worktree remove --force "$work/baseline-src" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "Building the current tree (build-bench) and $baseline (build-baseline) ..." >&2
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --parallel "$jobs" --target tarvik tarvik_bench tarvik_make_signals >/dev/null
# The Python module, where pybind11 and NumPy are there, for (g).
cmake --build build-bench --parallel "$jobs" --target tarvik_python >/dev/null 2>&1 || true
git -C "$root" worktree add --detach "$work/baseline-src" "$baseline" >/dev/null 2>&1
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
gen "$work/c16" 16000 "$cg16"
gen "$work/c48" 48000 "$cg48"
gen "$work/one" 16000 1
gen "$work/d3" 16000 3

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

# (b) what every run pays before its first frame (loading, static set-up):
# --version, counted as the runs are.
for build in baseline current; do
  (cd "$work/bin/$build" && valgrind --tool=cachegrind --cache-sim=no \
    --cachegrind-out-file=/dev/null --log-file="$work/cg.log" ./tarvik --version >/dev/null)
  echo "version $build $(sed -n 's/.*I *refs: *\([0-9,]*\).*/\1/p' "$work/cg.log" | tr -d ,)" \
    >>"$work/cg.tsv"
done

echo "The delay estimate's cost ..." >&2
# (h) default run against --delay 0: instructions of the current build.
: >"$work/delay.tsv"
for entry in "d3|16000|3 s at 16000 Hz" "c16|16000|$cg16 s at 16000 Hz" \
    "c48|48000|$cg48 s at 48000 Hz"; do
  IFS='|' read -r dir fs label <<<"$entry"
  for layout in band m; do
    opts=""
    [ "$layout" = m ] && opts="-m"
    for delay in default zero; do
      extra=$opts
      [ "$delay" = zero ] && extra="$opts --delay 0"
      run_case current "$work/$dir" "$fs" "$extra" "$work/cgd" \
        valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null \
        --log-file="$work/cg.log"
      irefs=$(sed -n 's/.*I *refs: *\([0-9,]*\).*/\1/p' "$work/cg.log" | tr -d ,)
      echo "$label|$layout|$delay|$irefs" >>"$work/delay.tsv"
    done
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

echo "Threads, WAV input, start-up, Python ..." >&2
# (d) --threads on the hour at 16000 Hz: wall time and peak memory.
current=$work/bin/current/tarvik
s16=(-i "$work/s16/ref.pcm" -o "$work/s16/eval.pcm" -t "$work/thr.txt" -r 16000)
counts=(1 2 4 8)
: >"$work/threads.tsv"
for ((rep = 1; rep <= repeats; ++rep)); do
  # A different order in each repetition, so that no count always runs first.
  for ((k = 0; k < ${#counts[@]}; ++k)); do
    n=${counts[$(((k + rep) % ${#counts[@]}))]}
    /usr/bin/time -f '%e %M' -o "$work/time" "$current" --quiet "${s16[@]}" -m --threads "$n" >/dev/null
    echo "m $n $(cat "$work/time")" >>"$work/threads.tsv"
  done
  for n in 1 8; do
    /usr/bin/time -f '%e %M %U %S' -o "$work/time" "$current" --quiet "${s16[@]}" --threads "$n" >/dev/null
    echo "band $n $(cat "$work/time") $(cut -d' ' -f1 /proc/loadavg)" >>"$work/threads.tsv"
    /usr/bin/time -f '%e %M' -o "$work/time" "$current" --quiet -i "$work/s48/ref.pcm" \
      -o "$work/s48/eval.pcm" -t "$work/thr.txt" -r 48000 -f 4096 -l 4096 --threads "$n" >/dev/null
    echo "f4096 $n $(cat "$work/time")" >>"$work/threads.tsv"
  done
done
# The same bytes for every count: console, results file and JSON record of a
# band report under VAD and of a -m run, with the count in the echoed command
# line written as N; and with AVX2 switched off.
: >"$work/threads_same.tsv"
for layout in band m; do
  opts=(-v "$work/c16/vad.pcm")
  [ "$layout" = m ] && opts=(-m -l 500)
  for variant in 1 2 8 8-sse2 8-off; do
    n=${variant%%-*}
    simd=
    [[ $variant == *-* ]] && simd=${variant#*-}
    rm -f "$work/same.txt" "$work/same.jsonl"
    (cd "$work/bin/current" && TARVIK_SIMD=$simd ./tarvik -i "$work/c16/ref.pcm" -o "$work/c16/eval.pcm" \
      -t "$work/same.txt" -r 16000 --json "$work/same.jsonl" --threads "$n" "${opts[@]}" \
      >"$work/same.con")
    cat "$work/same.con" "$work/same.txt" "$work/same.jsonl" |
      sed -e "s/--threads $n /--threads N /g" -e "s/\"--threads\",\"$n\"/\"--threads\",\"N\"/g" |
      sha256sum | cut -c1-16 >"$work/same.$layout.$variant"
  done
  first=$(cat "$work/same.$layout.1")
  verdict=identical
  for variant in 2 8 8-sse2 8-off; do
    [ "$(cat "$work/same.$layout.$variant")" = "$first" ] || verdict="DIFFER ($variant)"
  done
  echo "$layout $verdict" >>"$work/threads_same.tsv"
done

# (e) The hour at 16000 Hz as WAV files beside the same samples raw.
/usr/bin/python3 - "$work/s16" <<'PY'
import sys, wave
d = sys.argv[1]
for name in ("ref", "eval"):
    with open(f"{d}/{name}.pcm", "rb") as raw, wave.open(f"{d}/{name}.wav", "wb") as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
        while True:
            block = raw.read(1 << 20)
            if not block:
                break
            w.writeframes(block)
PY
: >"$work/wav.tsv"
for ((rep = 1; rep <= repeats; ++rep)); do
  order=(pcm wav)
  ((rep % 2 == 0)) && order=(wav pcm)
  for kind in "${order[@]}"; do
    rm -f "$work/wav.txt"
    /usr/bin/time -f '%e %M' -o "$work/time" "$current" --quiet -i "$work/s16/ref.$kind" \
      -o "$work/s16/eval.$kind" -t "$work/wav.txt" -r 16000 -m >/dev/null
    echo "$kind $(cat "$work/time") $(cat "$work/wav.txt" | sha256sum | cut -c1-16)" >>"$work/wav.tsv"
  done
done
rm -f "$work/s16/ref.wav" "$work/s16/eval.wav"

# (f) One second at 16000 Hz from process start to exit, in interleaved
# rounds; every single run's time is kept.
: >"$work/startup.tsv"
one_args=(-i "$work/one/ref.pcm" -o "$work/one/eval.pcm" -t "$work/one.txt" -r 16000)
for ((round = 1; round <= startup_rounds; ++round)); do
  order=(baseline current version true)
  ((round % 2 == 0)) && order=(current baseline true version)
  for what in "${order[@]}"; do
    case $what in
      baseline | current) dir=$work/bin/$what command=("./tarvik" "${one_args[@]}") ;;
      version) dir=$work/bin/current command=("./tarvik" --version) ;;
      true) dir=$work/bin/current command=(/bin/true) ;;
    esac
    if command -v hyperfine >/dev/null 2>&1; then
      # Started directly, not through a shell, so the time is the process's
      # own from start to exit.
      (cd "$dir" && hyperfine -N --warmup 2 --runs 5 --export-json "$work/hf.json" \
        "${command[*]}" >/dev/null 2>&1)
      /usr/bin/python3 -c 'import json, sys
for t in json.load(open(sys.argv[1]))["results"][0]["times"]:
    print(sys.argv[2], int(t * 1e9))' "$work/hf.json" "$what" >>"$work/startup.tsv"
    else
      for ((k = 0; k < 5; ++k)); do
        t0=$(now)
        (cd "$dir" && "${command[@]}" >/dev/null)
        t1=$(now)
        echo "$what $((t1 - t0))" >>"$work/startup.tsv"
      done
    fi
  done
done
: >"$work/loader.tsv"
for build in baseline current; do
  (cd "$work/bin/$build" && LD_DEBUG=statistics ./tarvik "${one_args[@]}" 2>&1 >/dev/null) |
    sed -n 's/.*total startup time in dynamic loader: *\([0-9]*\) cycles.*/\1/p' | head -1 |
    sed "s/^/$build /" >>"$work/loader.tsv"
  echo "$build-libraries $(ldd "$work/bin/$build/tarvik" | grep -c '=>')" >>"$work/loader.tsv"
done

# (g) tarvik.compare on the hour in memory against the command line's -m.
: >"$work/python.tsv"
if ls build-bench/python/tarvik*.so >/dev/null 2>&1; then
  /usr/bin/python3 - "$root/build-bench" "$work" "$repeats" <<'PY' >>"$work/python.tsv"
import os, subprocess, sys, time
import numpy as np
build, work, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
sys.path.insert(0, os.path.join(build, "python"))
import tarvik
ref = np.fromfile(f"{work}/s16/ref.pcm", dtype="<i2")
ev = np.fromfile(f"{work}/s16/eval.pcm", dtype="<i2")
argv = [f"{work}/bin/current/tarvik", "--quiet", "-i", f"{work}/s16/ref.pcm", "-o",
        f"{work}/s16/eval.pcm", "-t", f"{work}/py.txt", "-r", "16000", "-m"]
figures = tarvik.SEGMENTAL_SNR | tarvik.SPECTRAL_DISTORTION
for rep in range(repeats):
    for what in (("module", "tool") if rep % 2 == 0 else ("tool", "module")):
        if os.path.exists(f"{work}/py.txt"):
            os.remove(f"{work}/py.txt")
        t0 = time.perf_counter()
        if what == "module":
            line = tarvik.compare(ref, ev, 16000, figures=figures).condensed_line()
        else:
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        seconds = time.perf_counter() - t0
        if what == "tool":
            line = open(f"{work}/py.txt").read()
        print(what, seconds, line.strip().replace("\t", "").replace(" ", ""))
PY
fi

build-bench/tarvik_bench --benchmark_filter='BM_RealFft(Pair|Quad)?/(256|512|1024|4096)$' \
  --benchmark_repetitions=9 --benchmark_format=json >"$work/micro.json" 2>/dev/null

/usr/bin/python3 - "$work" "$repeats" "$cg16 s at 16000 Hz, $cg48 s at 48000 Hz" "$baseline" "$cores" \
  "$cg16" <<'EOF'
import json, statistics, sys
from collections import defaultdict

work, repeats, cg_seconds, baseline, cores, cg16 = sys.argv[1:7]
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
threads = defaultdict(list)
for line in open(f"{work}/threads.tsv"):
    # The band report's runs also give their user and system CPU time and
    # the load average when they ended.
    layout, n, wall, rss, *cpu = line.split()
    threads[layout, int(n)].append((float(wall), int(rss), *map(float, cpu)))
threads_same = dict(line.split(None, 1) for line in open(f"{work}/threads_same.tsv"))
wav = defaultdict(list)
for line in open(f"{work}/wav.tsv"):
    kind, wall, rss, digest = line.split()
    wav[kind].append((float(wall), digest))
loader = dict(line.split() for line in open(f"{work}/loader.tsv"))
python = defaultdict(list)
for line in open(f"{work}/python.tsv"):
    what, seconds, text = line.split(None, 2)
    python[what].append((float(seconds), text.strip()))
micro = {}
for b in json.load(open(f"{work}/micro.json"))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        micro[b["run_name"]] = b["cpu_time"]  # nanoseconds

def ratio(a, b):
    return a / b if b > 0 else float("nan")

def stats(name, build):
    r = runs[name, build]
    return (median(x[0] for x in r), median(x[1] for x in r), max(x[2] for x in r))

# Targets for current / baseline, where the issue gives one.
targets = {"band_16k": 0.13, "condensed_16k": 0.28, "band_48k": 0.13,
           "condensed_48k": 0.28, "band_16k_vad_half": 0.08}
print(f"Medians of {repeats} interleaved runs per build; baseline {baseline}; "
      f"{cores} cores; instructions on pairs of {cg_seconds}.")
print("Every run below is the default run, the delay estimate on (as a user runs it), except the")
print("--delay 0 column of (h).")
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
    t = targets.get(name)
    print(f"{'':<19} {'cur/base':<9} {'':>7} {ratio(cw, bw):>8.3f} {ratio(cc, bc):>8.3f} "
          f"{'':>8} {ratio(cr, br):>8.3f} {ratio(irefs[name, 'current'], irefs[name, 'baseline']):>14.3f}"
          f"   output identical: {same[name]}"
          + (f"   target instr <= {t}" if t else ""))
print()

print("real_fft, ns per call (median of 9):")
for n in (256, 512, 1024, 4096):
    s, p = micro.get(f"BM_RealFft/{n}"), micro.get(f"BM_RealFftPair/{n}")
    q = micro.get(f"BM_RealFftQuad/{n}")
    print(f"  n = {n:4d}: single {s:10.0f}   pair {p:10.0f}   pair / (2 x single) {p / (2 * s):.3f}"
          + (f"   four lanes {q:10.0f}   four / (2 x pair) {q / (2 * p):.3f}" if q else ""))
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
        per_build[b] = median(ratio(cpu_rep[name, b, rep], frames * micro_rep[name, rep] * 1e-9)
                              for rep in reps)
    pair_ns = median(micro_rep[name, rep] for rep in reps)
    cells = "   ".join(f"{b} {per_build[b]:6.3f}" for b in ("baseline", "current"))
    counted = "   ".join(f"{b} {irefs[name, b] / inside[name, b]:6.3f}"
                         for b in ("baseline", "current"))
    print(f"  {name:<15} n = {n:4d}, {frames} frames, pair {pair_ns / 1e3:6.1f} us: {cells}"
          f"   (earlier target <= {target})")
    print(f"  {'':<15} instructions: {counted}")
print("(b) fully masked / fully measured (16000 Hz band report): CPU time, instructions")
cells = "   ".join(f"{b} {ratio(stats('masked_16k', b)[1], stats('band_16k', b)[1]):.4f}, "
                   f"{irefs['masked_16k', b] / irefs['band_16k', b]:.4f}"
                   for b in ("baseline", "current"))
print(f"  {cells}   (earlier target <= 0.03)")
# The masked run's instructions: the start-up every run pays (--version),
# and the rest over the cachegrind pair's frames.
cg_frames = int(cg16) * 50
cells = "   ".join(f"{b} {irefs['masked_16k', b] / 1e6:.3f} M = start-up {irefs['version', b] / 1e6:.3f} M"
                   f" + {(irefs['masked_16k', b] - irefs['version', b]) / cg_frames:.0f} per frame"
                   for b in ("baseline", "current"))
print(f"  masked run, {cg_frames} frames: {cells}")
print("(c) run wall time / time to read both files once (cat, cached)")
for name in meta:
    pair = meta[name][4]
    c = median(cat[pair])
    cells = "   ".join(f"{b} {ratio(stats(name, b)[0], c):8.1f}" for b in ("baseline", "current"))
    print(f"  {name:<19} cat {c * 1e3:7.1f} ms: {cells}")
print()

print(f"(d) --threads, {meta['condensed_16k'][1] / 16000 / 60:.0f} minutes at 16000 Hz, current, default "
      f"runs (median wall of {repeats} interleaved runs; {cores} cores, machine possibly shared)")
one = median(x[0] for x in threads["m", 1])
for n in sorted(n for (layout, n) in threads if layout == "m"):
    wall = median(x[0] for x in threads["m", n])
    rss = max(x[1] for x in threads["m", n])
    print(f"  -m --threads {n}: {wall:7.3f} s   x{ratio(wall, one):6.3f} of one thread   "
          f"peak {rss / 1024:6.2f} MiB" + ("   target <= 0.25" if n == 8 else ""))
band_one, band_eight = (median(x[0] for x in threads["band", n]) for n in (1, 8))
print(f"  band report --threads 1: {band_one:7.3f} s   --threads 8: {band_eight:7.3f} s   "
      f"{ratio(band_one, band_eight):5.2f} times as fast   target >= 4")
for n in (1, 8):
    band = threads["band", n]
    print(f"    --threads {n}: CPU user {median(x[2] for x in band):6.3f} s, system "
          f"{median(x[3] for x in band):6.3f} s; load average {min(x[4] for x in band):.1f} to "
          f"{max(x[4] for x in band):.1f} while they ran")
for layout, label in (("band", "band report, 16000 Hz"),
                      ("f4096", "band report, 48000 Hz, -f 4096 -l 4096")):
    cells = "   ".join(f"--threads {n}: {max(x[1] for x in threads[layout, n]) / 1024:6.2f} MiB"
                       for n in (1, 8))
    print(f"  peak memory, {label}: {cells}   target <= 8 / 24 MiB")
for layout, verdict in threads_same.items():
    print(f"  console, results file, JSON record for 1, 2, 8 threads, and 8 with TARVIK_SIMD=sse2, off"
          f" ({'band report, VAD' if layout == 'band' else '-m -l 500'}): {verdict.strip()}")
print("(e) -m on WAV files over the same samples raw, the hour at 16000 Hz")
raw_wall, wav_wall = (median(x[0] for x in wav[k]) for k in ("pcm", "wav"))
same_wav = len({x[1] for k in ("pcm", "wav") for x in wav[k]}) == 1
print(f"  raw {raw_wall:.3f} s   WAV {wav_wall:.3f} s   WAV / raw {ratio(wav_wall, raw_wall):.3f}   "
      f"target <= 1.05   results identical: {'yes' if same_wav else 'NO'}")
print()

print(f"(f) One second at 16000 Hz, process start to exit (median of {len(startup['current'])} runs "
      f"in {len(startup['current']) // 5} interleaved rounds):")
b, c, v, t = (median(startup[k]) for k in ("baseline", "current", "version", "true"))
print(f"  baseline {b * 1e3:.2f} ms   current {c * 1e3:.2f} ms   cur/base {c / b:.3f}   target <= 0.6")
print(f"  where it goes: /bin/true {t * 1e3:.2f} ms; current --version (start, loading "
      f"{loader.get('current-libraries', '?')} shared libraries, static initialisation) "
      f"{v * 1e3:.2f} ms; the run itself {(c - v) * 1e3:.2f} ms")
print(f"  dynamic loader: baseline {loader.get('baseline', '?')} cycles for "
      f"{loader.get('baseline-libraries', '?')} libraries, current {loader.get('current', '?')} "
      f"cycles for {loader.get('current-libraries', '?')}")
if python:
    m, tl = (median(x[0] for x in python[k]) for k in ("module", "tool"))
    texts = {x[1] for k in python for x in python[k]}
    print(f"(g) tarvik.compare on the hour in memory against the command line's -m: module {m:.3f} s"
          f"   tool {tl:.3f} s   module / tool {m / tl:.3f}   target <= 1.0   "
          f"same line: {'yes' if len(texts) == 1 else 'NO'}")
peak = max(stats(name, "current")[2] for name in meta)
print(f"Peak resident memory, current, one thread, largest over the cases: {peak / 1024:.2f} MiB   "
      f"target <= 8 MiB")
print()
print("(h) The delay estimate: every case above is the default run (estimate on); here the default")
print("    run against the same run with --delay 0 (no estimate), instructions, current build")
delay = {}
for line in open(f"{work}/delay.tsv"):
    label, layout, kind, count = line.strip().split("|")
    delay[label, layout, kind] = int(count)
delay_targets = {("3 s", "band"): 1.25, ("3 s", "m"): 1.15, ("30 s", "band"): 1.10,
                 ("30 s", "m"): 1.10}
print(f"  {'pair':<22} {'layout':<7} {'default':>14} {'--delay 0':>14} {'ratio':>7} {'target':>7}")
for label, layout in dict.fromkeys((k[0], k[1]) for k in delay):
    d, z = delay[label, layout, "default"], delay[label, layout, "zero"]
    short = label.split(" at ")[0]
    t = delay_targets.get((short, layout))
    print(f"  {label:<22} {'band' if layout == 'band' else '-m':<7} {d:>14,} {z:>14,} "
          f"{ratio(d, z):>7.3f} {'<= %.2f' % t if t else '':>7}")
EOF
