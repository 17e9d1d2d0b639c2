#!/usr/bin/env bash
# Runs a test plan: one tarvik run per row of a CSV of conditions, in
# parallel with GNU parallel, each writing its JSON record with --json,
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
# OUT_DIR receives records/CONDITION.jsonl and results/CONDITION.txt (each
# row's JSON record and results text file), joblog (GNU parallel's job log)
# and table.csv (one row per band line or condensed line, from the records).
# Options after OUT_DIR go to GNU parallel, for instance
#   --sshlogin 8/host1,8/host2,:   (the plan, the signals, OUT_DIR and the
#                                   tool at the same paths on every machine)
# The exit status is 1 when any run failed; table.csv then holds the runs
# that completed.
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
[ -x "$tarvik" ] || { echo "run_plan.sh: no tarvik at $tarvik (set TARVIK)" >&2; exit 1; }
[ -f "$results_tool" ] || {
  echo "run_plan.sh: no tarvik-results at $results_tool (set TARVIK_RESULTS)" >&2
  exit 1
}

mkdir -p "$out/results" "$out/records"
# A table from an earlier plan must not stand for this one.
rm -f "$out/results/"*.txt "$out/records/"*.jsonl "$out/table.csv"

# One row: run from the plan's directory, so that the plan's relative names
# hold; its own results text file and record file, named after the
# condition (one file per row also keeps records whole on network file
# systems, where appends from several machines are not atomic).
q() { printf '%q' "$1"; }
row="cd $(q "$(dirname "$plan")") && $(q "$(realpath "$tarvik")") --quiet"
row+=" --json $(q "$out")/records/{1}.jsonl -i {2} -o {3} -t $(q "$out")/results/{1}.txt"
row+=" -r {4} {=5 uq=} > /dev/null"

status=0
parallel --will-cite --jobs "$jobs" --colsep , --skip-first-line --joblog "$out/joblog" "$@" \
  "$row" :::: "$plan" || status=1

shopt -s nullglob
records=("$out/records/"*.jsonl)
if [ ${#records[@]} -gt 0 ]; then
  /usr/bin/python3 "$results_tool" -o "$out/table.csv" "${records[@]}"
else
  echo "run_plan.sh: no run completed" >&2
  status=1
fi
exit $status
