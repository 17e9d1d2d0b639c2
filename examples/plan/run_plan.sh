#!/usr/bin/env bash
# Runs a test plan: one tarvik run per row of a CSV of conditions, in
# parallel with GNU parallel, each appending its JSON record to one file,
# then collects every run into one CSV table with tarvik-results.
#
# Usage: run_plan.sh [-j JOBS] PLAN.csv OUT_DIR [extra GNU parallel options]
#
# The plan's first line names the columns; each further line is one
# condition:
#   condition  a name for the row (letters, digits, '_', '-', '.')
#   reference  reference signal file    } relative to the plan's directory,
#   evaluated  evaluated signal file    } or absolute
#   rate       sampling frequency in Hz (-r)
#   options    further tarvik options, blank-separated (may be empty);
#              file names in them are relative to the plan's directory too
# Fields hold no commas and no quotes.
#
# OUT_DIR receives runs.jsonl (one record per completed run), results/
# (each condition's results text file, CONDITION.txt), joblog (GNU
# parallel's job log) and table.csv (one row per band line or condensed
# line). The exit status is 1 when any run failed; table.csv then holds the
# runs that completed.
#
# Environment: TARVIK (default: tarvik on PATH, else ../../build/tarvik),
# TARVIK_RESULTS (default: tarvik-results on PATH, else ../../tools/tarvik-results).
set -euo pipefail

jobs=4
if [ "${1:-}" = "-j" ]; then
  jobs=$2
  shift 2
fi
if [ $# -lt 2 ]; then
  sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 1
fi
plan=$(realpath "$1")
out=$(realpath -m "$2")
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

tarvik=${TARVIK:-$(command -v tarvik || echo "$here/../../build/tarvik")}
results_tool=${TARVIK_RESULTS:-$(command -v tarvik-results || echo "$here/../../tools/tarvik-results")}
command -v parallel >/dev/null || { echo "run_plan.sh: GNU parallel is needed (Debian package parallel)" >&2; exit 1; }

mkdir -p "$out/results"
: > "$out/runs.jsonl"
rm -f "$out/results/"*.txt

# One row: runs from the plan's directory, so the plan's relative names hold.
run_row() {
  local condition=$1 reference=$2 evaluated=$3 rate=$4 options=${5:-}
  local -a extra=()
  read -r -a extra <<< "$options"
  cd "$PLAN_DIR"
  "$TARVIK_BIN" --quiet --json "$OUT_DIR/runs.jsonl" -i "$reference" -o "$evaluated" \
    -t "$OUT_DIR/results/$condition.txt" -r "$rate" "${extra[@]}" > /dev/null
}
export -f run_row
export PLAN_DIR=$(dirname "$plan") OUT_DIR=$out TARVIK_BIN=$(realpath "$tarvik")

status=0
parallel --will-cite --jobs "$jobs" --colsep , --skip-first-line --joblog "$out/joblog" "$@" \
  run_row {1} {2} {3} {4} {5} :::: "$plan" || status=1

/usr/bin/python3 "$results_tool" -o "$out/table.csv" "$out/runs.jsonl"
exit $status
