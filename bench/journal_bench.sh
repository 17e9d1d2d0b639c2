#!/usr/bin/env bash
# The batch's journal, before and after: the kernel's share of the CPU of
# tarvik-batch -j 1 over PAIRS one-second 16 kHz pairs (the default run,
# delay estimate on) with a results text file, and the file-creating and
# -removing system calls it makes per record. BEFORE is another build's
# tarvik-batch (one journal file made and removed per record); AFTER this
# build's (one journal for the batch).
#
# Usage: bash bench/journal_bench.sh BEFORE_BATCH [AFTER_BATCH]
#   environment: PAIRS (2000), REPEAT (3)
# Needs GNU time (/usr/bin/time) and strace. Run on a real disk: the work
# directory is made in the build tree, where /tmp may be a memory file
# system.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
before=$(realpath "$1")
after=$(realpath "${2:-$here/../build/tarvik-batch}")
pairs=${PAIRS:-2000}
repeat=${REPEAT:-3}
[ -x /usr/bin/time ] || { echo "GNU time is needed (Debian package time)" >&2; exit 1; }
work=$(mktemp -d "$here/../build/journal-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" "$pairs" <<'MAKE'
import math, os, random, struct, sys
work, pairs = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
def signal(n, seed, scale):
    r = random.Random(seed)
    return [max(-32768, min(32767, int(scale * (6000 * math.sin(0.031 * k) +
            2500 * math.sin(0.57 * k + seed) + r.gauss(0, 700))))) for k in range(n)]
with open(os.path.join(work, "ref.pcm"), "wb") as f:
    f.write(struct.pack("<16000h", *signal(16000, 1, 1.0)))
with open(os.path.join(work, "out.pcm"), "wb") as f:
    f.write(struct.pack("<16000h", *signal(16000, 2, 0.6)))
with open(os.path.join(work, "plan.csv"), "w") as f:
    f.write("condition,reference,evaluated,rate,label\n")
    for k in range(pairs):
        f.write("c%d,ref.pcm,out.pcm,16000,u%d\n" % (k % 4, k))
MAKE

run_one() {  # BATCH -> "user sys"
  rm -f "$work"/b.jsonl* "$work"/b.txt*
  (cd "$work" && /usr/bin/time -f "%U %S" -o time.txt "$1" --quiet -j 1 --plan plan.csv \
    --json b.jsonl -t b.txt >/dev/null 2>&1)
  cat "$work/time.txt"
}

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

echo "tarvik-batch -j 1, $pairs one-second 16 kHz pairs with -t, median of $repeat (CPU seconds):"
printf '%-8s %8s %8s %8s %14s\n' build user system "kernel%" "calls/record"
for which in before after; do
  batch=$before; [ "$which" = after ] && batch=$after
  users=(); systems=()
  for _ in $(seq "$repeat"); do
    read -r u s < <(run_one "$batch")
    users+=("$u"); systems+=("$s")
  done
  u=$(printf '%s\n' "${users[@]}" | median)
  s=$(printf '%s\n' "${systems[@]}" | median)
  calls="-"
  if command -v strace >/dev/null; then
    rm -f "$work"/b.jsonl* "$work"/b.txt*
    (cd "$work" && strace -f -qq -c -o calls.txt -e trace=openat,link,linkat,unlink,unlinkat \
      "$batch" --quiet -j 1 --plan plan.csv --json b.jsonl -t b.txt >/dev/null 2>&1)
    total=$(awk '$NF ~ /^(openat|link|linkat|unlink|unlinkat)$/ {n += $4} END {print n}' \
      "$work/calls.txt")
    calls=$(awk -v n="$total" -v p="$pairs" 'BEGIN {printf "%.2f", n / p}')
  fi
  awk -v w="$which" -v u="$u" -v s="$s" -v c="$calls" \
    'BEGIN {printf "%-8s %8.2f %8.2f %7.1f%% %14s\n", w, u, s, 100 * s / (u + s), c}'
done
echo "(calls/record: openat, link(at) and unlink(at) per record, every file of a pair counted)"
