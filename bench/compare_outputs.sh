#!/usr/bin/env bash
# Runs two builds of the tool on the same cases and compares their console
# output and results file byte for byte: the check that a speed change (or
# another compiler) left every printed digit alone.
#
#   bench/compare_outputs.sh TOOL_A TOOL_B
#
# Cases: the example signals in examples/, and generated speech-like pairs
# of a few seconds at 8000, 16000, 32000 and 48000 Hz (made by
# tarvik_make_signals, looked for beside TOOL_A, else in build/), each in
# both layouts, plain, with the VAD file, with a mask that passes every
# other stretch, with both, with a window longer and one shorter than the
# frame, and with a history longer than the frame under VAD and mask
# gates. Prints one line per differing case and a closing count; exits 1 on
# any difference.
#
# COMPARE_OPTIONS_A and COMPARE_OPTIONS_B are put before every case's
# options of TOOL_A and TOOL_B: with "--json record.jsonl" the JSON records
# are compared too, and "--threads N" on either side is taken out of the
# echoed command lines (the other bytes must agree). With
# COMPARE_IGNORE_WARNINGS=1 the records' "warnings" arrays are taken out
# before the comparison (against a build whose records lack them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 2 ] || { echo "usage: $0 TOOL_A TOOL_B" >&2; exit 2; }
tool_a=$(realpath "$1")
tool_b=$(realpath "$2")
make_signals=$(dirname "$tool_a")/tarvik_make_signals
[ -x "$make_signals" ] || make_signals=$root/build/tarvik_make_signals
[ -x "$make_signals" ] || { echo "$0: tarvik_make_signals not built" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/a" "$work/b" "$work/ex"
cp "$root"/examples/reference_16k.pcm "$root"/examples/evaluated_16k.pcm \
  "$root"/examples/vad_16k.pcm "$work/ex/"

# A mask passing the stretches of odd frames, with values other than 0 and 1
# in between (only a first value of exactly 1 passes).
/usr/bin/python3 - "$work" <<'PY'
import struct, sys
work = sys.argv[1]
def mask(path, samples, frame):
    with open(path, "wb") as f:
        out = bytearray()
        for i in range(samples):
            frame_no, at = divmod(i, frame)
            v = (1 if frame_no % 2 else 2) if at == 0 else -1
            out += struct.pack("<h", v)
        f.write(out)
import os
for d, fs in (("ex", 16000),):
    n = os.path.getsize(f"{work}/{d}/evaluated_16k.pcm") // 2
    mask(f"{work}/{d}/mask.pcm", n, fs // 50)
PY
for fs in 8000 16000 32000 48000; do
  mkdir -p "$work/s$fs"
  "$make_signals" "$work/s$fs" "$fs" 3 $((fs / 50)) 7
  /usr/bin/python3 - "$work/s$fs/mask.pcm" "$((fs / 50))" <<'PY'
import struct, sys
path, frame = sys.argv[1], int(sys.argv[2])
n = len(open(path, "rb").read()) // 2
out = bytearray()
for i in range(n):
    frame_no, at = divmod(i, frame)
    out += struct.pack("<h", (1 if frame_no % 2 else 0) if at == 0 else 5)
open(path, "wb").write(out)
PY
done

# dir | ref | eval | vad | mask | rate
inputs=("ex|reference_16k.pcm|evaluated_16k.pcm|vad_16k.pcm|mask.pcm|16000")
for fs in 8000 16000 32000 48000; do inputs+=("s$fs|ref.pcm|eval.pcm|vad.pcm|mask.pcm|$fs"); done

# Both run as ./tarvik in a directory of their own: the results file
# records the command line.
cp "$tool_a" "$work/a/tarvik"
cp "$tool_b" "$work/b/tarvik"

cases=0
differing=0
for input in "${inputs[@]}"; do
  IFS='|' read -r dir ref eval vad mask fs <<<"$input"
  frame=$((fs / 50))
  for layout in "" "-m"; do
    for extra in "" "-v VAD" "-s MASK" "-v VAD -s MASK" "-l $((frame * 3 / 2 + 1))" \
      "-f $((frame / 2)) -l $((frame - 3))" "-k 0 -b 2 -c 20" \
      "-v VAD -s MASK -l $((frame * 3 / 2 + 1))" "-s MASK -f $((frame / 4)) -l $((frame * 2))"; do
      opts="$layout ${extra//VAD/$work/$dir/$vad}"
      opts=${opts//MASK/$work/$dir/$mask}
      for side in a b; do
        side_opts=${COMPARE_OPTIONS_A:-}
        [ $side = b ] && side_opts=${COMPARE_OPTIONS_B:-}
        rm -f "$work/$side/results.txt" "$work/$side/record.jsonl"
        # shellcheck disable=SC2086
        (cd "$work/$side" && ./tarvik $side_opts -i "$work/$dir/$ref" -o "$work/$dir/$eval" \
          -t results.txt -r "$fs" $opts >console.txt 2>&1; echo "exit $?" >>console.txt) || true
        for file in console.txt results.txt record.jsonl; do
          [ -f "$work/$side/$file" ] || continue
          sed -i -e 's/--threads [0-9]* //g' -e 's/"--threads","[0-9]*",//g' "$work/$side/$file"
        done
        if [ "${COMPARE_IGNORE_WARNINGS:-0}" = 1 ] && [ -f "$work/$side/record.jsonl" ]; then
          sed -i -e 's/,"warnings":\[.*\]}$/}/' "$work/$side/record.jsonl"
        fi
      done
      cases=$((cases + 1))
      if ! cmp -s "$work/a/console.txt" "$work/b/console.txt" ||
        ! cmp -s "$work/a/results.txt" "$work/b/results.txt" ||
        { [ -f "$work/a/record.jsonl" ] || [ -f "$work/b/record.jsonl" ]; } &&
        ! cmp -s "$work/a/record.jsonl" "$work/b/record.jsonl"; then
        differing=$((differing + 1))
        echo "differs: $dir -r $fs $opts"
      fi
    done
  done
done
echo "compare_outputs: $cases cases, $differing differing"
[ "$differing" -eq 0 ]
