#!/usr/bin/env bash
# What one hour of speech costs to compare, beside what the same hour costs
# to look at with sox: CPU time of tarvik's default band report and of its
# default -m run (both with the delay estimate on, as a user runs them)
# against `sox ref.wav -n stats`, all on one core.
#
# This is a comparison of cost only. sox's stats reads one file and prints
# level figures of its own; tarvik reads two and compares them frame by
# frame. Neither result is looked at here: sox's stats is a yardstick for
# "reading an hour of audio and doing a little arithmetic per sample".
#
# A speech-like pair of MINUTES minutes at 16000 Hz (tarvik_make_signals)
# is written as WAV files by sox. Each round runs the three commands once,
# in an order that turns from round to round, pinned to one core with
# taskset; the ratios are taken within a round (paired) and their medians
# over the rounds are printed with the medians of the CPU times (user +
# system, the child's resource usage in microseconds: /usr/bin/time's
# hundredths are 5 % of sox's 0.2 s).
#
# Usage: bench/sox_compare.sh [MINUTES] (default 60)
# Environment: ROUNDS [7]; CORE [the last core this process may use];
#   BUILD_DIR [build]: where tarvik and tarvik_make_signals are (built
#   there, Release, when missing); TOOLS: further tarvik binaries (say a
#   baseline build) run in the same rounds, each with its own ratios.
# Needs sox, taskset (util-linux) and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-60}
rounds=${ROUNDS:-7}
build=${BUILD_DIR:-build}

missing=()
for tool in sox taskset; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[ -x /usr/bin/python3 ] || missing+=("/usr/bin/python3")
if [ "${#missing[@]}" -gt 0 ]; then
  echo "sox_compare.sh: missing: ${missing[*]} (on Debian: apt-get install -y sox util-linux python3)" >&2
  exit 1
fi
if [ ! -x "$build/tarvik" ] || [ ! -x "$build/tarvik_make_signals" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --parallel 4 --target tarvik tarvik_make_signals >/dev/null
fi
tools=("$(realpath "$build/tarvik")")
for extra in ${TOOLS:-}; do tools+=("$(realpath "$extra")"); done
core=${CORE:-$(/usr/bin/python3 -c 'import os; print(max(os.sched_getaffinity(0)))')}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tarvik_make_signals" "$work" 16000 $((minutes * 60)) 320 1 >/dev/null
for name in ref eval; do
  sox -t raw -r 16000 -e signed-integer -b 16 -c 1 -L "$work/$name.pcm" "$work/$name.wav"
  rm -f "$work/$name.pcm"
done
rm -f "$work/vad.pcm" "$work/mask.pcm"
cat "$work/ref.wav" "$work/eval.wav" >/dev/null  # into the page cache

# run NAME [TOOL_INDEX]: one command on the core; appends "round name
# tool cpu" to times.tsv
run() {
  local cmd tool=${tools[${2:-0}]}
  case $1 in
    sox) cmd=(sox "$work/ref.wav" -n stats) ;;
    band) cmd=("$tool" -i "$work/ref.wav" -o "$work/eval.wav" -t "$work/results.txt" -r 16000) ;;
    m) cmd=("$tool" -i "$work/ref.wav" -o "$work/eval.wav" -t "$work/results.txt" -r 16000 -m) ;;
  esac
  /usr/bin/python3 -c '
import os, subprocess, sys
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, _, usage = os.wait4(child.pid, 0)
print(f"{usage.ru_utime:.6f} {usage.ru_stime:.6f}")' taskset -c "$core" "${cmd[@]}" >"$work/time"
  read -r user sys <"$work/time"
  echo "$round $1 ${2:-0} $user $sys" >>"$work/times.tsv"
}

: >"$work/times.tsv"
for ((round = 1; round <= rounds; ++round)); do
  runs=("sox")
  for ((t = 0; t < ${#tools[@]}; ++t)); do runs+=("band $t" "m $t"); done
  # A turning order: each round starts one run further on.
  for ((i = 0; i < ${#runs[@]}; ++i)); do
    # shellcheck disable=SC2086
    run ${runs[$(((i + round) % ${#runs[@]}))]}
  done
done

/usr/bin/python3 - "$work/times.tsv" "$minutes" "$core" "$rounds" "${tools[@]}" <<'PY'
import statistics, sys
from collections import defaultdict
path, minutes, core, rounds = sys.argv[1:5]
tools = sys.argv[5:]
cpu = defaultdict(dict)
for line in open(path):
    r, name, tool, user, sys_ = line.split()
    cpu[r][name if name == "sox" else (name, int(tool))] = float(user) + float(sys_)
median = statistics.median
print(f"One core (CPU {core}), {minutes} minutes of 16000 Hz speech-like WAV, {rounds} paired "
      f"rounds in turning order; CPU time (user + system), medians. A comparison of cost only.")
print(f"  {'sox ref.wav -n stats':<34} {median(c['sox'] for c in cpu.values()):7.3f} s")
for t, tool in enumerate(tools):
    print(f"  {tool}")
    for name, label, target in (("band", "default band report", 1.5),
                                ("m", "-m (default, estimate on)", 4.0)):
        ratios = [c[name, t] / c["sox"] for c in cpu.values() if c["sox"] > 0]
        ratio = (f"{median(ratios):5.2f} x sox   (rounds {min(ratios):.2f} .. {max(ratios):.2f}; "
                 f"target <= {target})" if ratios else "(sox took no measurable time)")
        print(f"    {label:<32} {median(c[name, t] for c in cpu.values()):7.3f} s   {ratio}")
PY
