#!/usr/bin/env bash
# tarvik-batch against its alternatives, on generated speech-like pairs:
#
#   1. PAIRS one-second 16 kHz pairs (headerless): one tarvik-batch process
#      with JOBS threads against one tarvik process per pair under GNU
#      parallel with JOBS jobs (both writing every pair's results text
#      report and JSON record); wall time and the batch's peak memory.
#   2. LONG_PAIRS ten-second 16 kHz WAV pairs: tarvik-batch against a Python
#      thread pool of JOBS threads over soundfile reads and tarvik.compare.
#   3. The delay estimate's share on short pairs: tarvik-batch -j 1 on the
#      one-second pairs by default (the estimate on, as in 1 and 2) against
#      the same with --delay 0, wall and CPU time, and their ratio. The
#      pairs are where the script makes them (mktemp, /tmp: say whether
#      that is tmpfs or a disk with the figures).
#
# Each timing is run REPEAT times and the median shown. The machine should
# be otherwise idle; say so with the figures when it was not.
#
# Usage: bash bench/batch_bench.sh [BUILD_DIR]
#   environment: PAIRS (10000), LONG_PAIRS (200), JOBS (15), REPEAT (3)
# Needs GNU parallel, GNU time (/usr/bin/time), Debian's python3-numpy and
# python3-soundfile, and the Python module in BUILD_DIR/python.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(realpath "${1:-$here/../build}")
pairs=${PAIRS:-10000}
long_pairs=${LONG_PAIRS:-200}
jobs=${JOBS:-15}
repeat=${REPEAT:-3}
batch=$build/tarvik-batch
tarvik=$build/tarvik
for f in "$batch" "$tarvik"; do [ -x "$f" ] || { echo "no $f: build first" >&2; exit 1; }; done
command -v parallel >/dev/null || { echo "GNU parallel is needed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time is needed (Debian package time)" >&2; exit 1; }

work=$(mktemp -d /tmp/tarvik-batch-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" "$pairs" "$long_pairs" <<'MAKE'
import os, sys
import numpy as np
import soundfile
work, pairs, long_pairs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(7)

def speech_like(n, seed):
    t = np.arange(n)
    r = np.random.default_rng(seed)
    envelope = 0.5 + 0.5 * np.sin(2 * np.pi * t / (16000 * 0.25 * (1 + r.random())))
    voice = np.sin(2 * np.pi * (120 + 40 * r.random()) * t / 16000)
    voice += 0.5 * np.sin(2 * np.pi * (240 + 80 * r.random()) * t / 16000)
    x = 6000 * envelope * voice + r.normal(0, 600, n)
    return x

def pair(n, seed):
    ref = speech_like(n, seed)
    out = 0.6 * ref + np.random.default_rng(seed + 1).normal(0, 300, n)
    clip = lambda v: np.clip(np.round(v), -32768, 32767).astype('<i2')
    return clip(ref), clip(out)

for kind, count, seconds in (("short", pairs, 1), ("long", long_pairs, 10)):
    base = os.path.join(work, kind)
    os.makedirs(os.path.join(base, "ref"))
    os.makedirs(os.path.join(base, "eval"))
    ext = "pcm" if kind == "short" else "wav"
    with open(os.path.join(base, "plan.csv"), "w") as plan:
        plan.write("condition,reference,evaluated,rate\n")
        for k in range(count):
            ref, out = pair(16000 * seconds, k)
            names = ["%s/%05d.%s" % (side, k, ext) for side in ("ref", "eval")]
            for name, x in zip(names, (ref, out)):
                if ext == "pcm":
                    x.tofile(os.path.join(base, name))
                else:
                    soundfile.write(os.path.join(base, name), x, 16000, subtype="PCM_16")
            plan.write("c,%s,%s,%s\n" % (names[0], names[1], "16000" if ext == "pcm" else ""))
MAKE

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Wall seconds (and peak resident KiB) of one command.
timed() { /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1; cat "$work/time"; }

cd "$work/short"
batch_times=() parallel_times=() batch_memory=()
for _ in $(seq "$repeat"); do
  rm -f out.jsonl out.txt
  read -r seconds kib < <(timed "$batch" --quiet -j "$jobs" --plan plan.csv --json out.jsonl -t out.txt)
  [ "$(wc -l < out.jsonl)" = "$pairs" ] || { echo "tarvik-batch missed pairs" >&2; exit 1; }
  batch_times+=("$seconds") batch_memory+=("$kib")
  rm -f par.jsonl par.txt
  read -r seconds _ < <(timed parallel --will-cite -j "$jobs" --colsep , --skip-first-line \
    "$tarvik" --quiet --json par.jsonl -i {2} -o {3} -t par.txt -r {4} :::: plan.csv)
  [ "$(wc -l < par.jsonl)" = "$pairs" ] || { echo "GNU parallel missed pairs" >&2; exit 1; }
  parallel_times+=("$seconds")
done
b=$(printf '%s\n' "${batch_times[@]}" | median)
p=$(printf '%s\n' "${parallel_times[@]}" | median)
m=$(printf '%s\n' "${batch_memory[@]}" | sort -g | tail -n 1)
echo "$pairs one-second 16 kHz pairs, $jobs threads / jobs, median of $repeat runs:"
printf '  tarvik-batch                 %8.2f s   (runs: %s)\n' "$b" "${batch_times[*]}"
printf '  tarvik under GNU parallel    %8.2f s   (runs: %s)\n' "$p" "${parallel_times[*]}"
awk -v b="$b" -v p="$p" 'BEGIN { printf "  ratio                        %8.3f x   (target <= 0.3)\n", b / p }'
awk -v m="$m" 'BEGIN { printf "  tarvik-batch peak memory     %8.1f MiB (largest of the runs; target <= 64)\n", m / 1024 }'

cd "$work/long"
batch_times=() python_times=()
for _ in $(seq "$repeat"); do
  rm -f out.jsonl
  read -r seconds _ < <(timed "$batch" --quiet -j "$jobs" --plan plan.csv --json out.jsonl)
  batch_times+=("$seconds")
  read -r seconds _ < <(timed env PYTHONPATH="$build/python" /usr/bin/python3 - "$jobs" <<'POOL'
import csv, sys
from concurrent.futures import ThreadPoolExecutor
import soundfile
import tarvik

def one(row):
    reference, fs = soundfile.read(row["reference"], dtype="int16")
    evaluated, _ = soundfile.read(row["evaluated"], dtype="int16")
    return tarvik.compare(reference, evaluated, fs).seg_snr

with open("plan.csv") as f:
    rows = list(csv.DictReader(f))
with ThreadPoolExecutor(int(sys.argv[1])) as pool:
    figures = list(pool.map(one, rows))
assert len(figures) == len(rows)
POOL
)
  python_times+=("$seconds")
done
b=$(printf '%s\n' "${batch_times[@]}" | median)
p=$(printf '%s\n' "${python_times[@]}" | median)
echo "$long_pairs ten-second 16 kHz WAV pairs, $jobs threads, median of $repeat runs:"
printf '  tarvik-batch                 %8.2f s   (runs: %s)\n' "$b" "${batch_times[*]}"
printf '  Python pool, tarvik.compare  %8.2f s   (runs: %s)\n' "$p" "${python_times[*]}"
awk -v b="$b" -v p="$p" 'BEGIN { printf "  ratio                        %8.3f x   (target <= 1.0)\n", b / p }'

cd "$work/short"
default_times=() zero_times=() default_cpu=() zero_cpu=()
# Wall and CPU seconds (user + system) of one command.
timed_cpu() { /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >/dev/null 2>&1; awk '{ print $1, $2 + $3 }' "$work/time"; }
for _ in $(seq "$repeat"); do
  rm -f j1.jsonl
  read -r seconds cpu < <(timed_cpu "$batch" --quiet -j 1 --plan plan.csv --json j1.jsonl)
  default_times+=("$seconds") default_cpu+=("$cpu")
  rm -f j1.jsonl
  read -r seconds cpu < <(timed_cpu "$batch" --quiet -j 1 --plan plan.csv --json j1.jsonl --delay 0)
  zero_times+=("$seconds") zero_cpu+=("$cpu")
done
d=$(printf '%s\n' "${default_times[@]}" | median)
z=$(printf '%s\n' "${zero_times[@]}" | median)
dc=$(printf '%s\n' "${default_cpu[@]}" | median)
zc=$(printf '%s\n' "${zero_cpu[@]}" | median)
echo "$pairs one-second 16 kHz pairs, tarvik-batch -j 1, median of $repeat interleaved runs:"
printf '  default (delay estimate on)  %8.2f s   CPU %8.2f s   (runs: %s)\n' "$d" "$dc" "${default_times[*]}"
printf '  --delay 0                    %8.2f s   CPU %8.2f s   (runs: %s)\n' "$z" "$zc" "${zero_times[*]}"
awk -v d="$d" -v z="$z" -v dc="$dc" -v zc="$zc" \
  'BEGIN { printf "  ratio                        %8.3f x   CPU %.3f x   (target <= 1.25)\n", d / z, dc / zc }'
