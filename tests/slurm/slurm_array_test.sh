#!/usr/bin/env bash
# A real SLURM run of tarvik-batch: starts munged, slurmctld and slurmd on
# this machine with a configuration, state, spool, ports and logs of their
# own in a temporary folder, submits a 4-task array over a small plan (one
# `tarvik-batch --shard K/4` per task) and a summary job that depends on
# it (tarvik-results --summary over the tasks' records), and checks that
# every pair of the plan is recorded exactly once.
# Every daemon is stopped by its pid at the end. When the daemons cannot be
# started here (no SLURM or munge installed, not root) the test says why
# and is skipped (exit status 77).
#
# Usage: slurm_array_test.sh TARVIK_BATCH SOURCE_DIR
set -uo pipefail
batch=$(realpath "$1")
source_dir=$(realpath "$2")
results_tool=$source_dir/tools/tarvik-results
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; show_logs; exit 1; }

for tool in munged slurmctld slurmd sbatch squeue sinfo; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (Debian slurm-wlm, munge)"
done
[ "$(id -u)" = 0 ] || skip "a private slurmd needs root to start jobs as their user"

work=$(mktemp -d /tmp/tarvik-slurm.XXXXXX)
chmod 755 "$work"
pids=()
stop_daemons() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap stop_daemons EXIT
show_logs() {
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $log"; tail -n 20 "$log"; }
  done
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# munge, with a key and a socket of its own.
mkdir -p "$work/munge"
chmod 700 "$work/munge"
head -c 1024 /dev/urandom > "$work/munge/munge.key"
chmod 400 "$work/munge/munge.key"
munged --foreground --force --key-file="$work/munge/munge.key" \
  --socket="$work/munge/socket" --pid-file="$work/munge/munged.pid" \
  --log-file="$work/munged.log" --seed-file="$work/munge/seed" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$work/munge/socket" ] && break; sleep 0.1; done
[ -S "$work/munge/socket" ] || { show_logs; skip "munged did not start"; }

host=$(hostname -s)
cores=$(nproc)
mkdir -p "$work/state" "$work/spool"
cat > "$work/slurm.conf" <<CONF
ClusterName=tarvik$$
SlurmctldHost=$host
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
AuthType=auth/munge
AuthInfo=socket=$work/munge/socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ReturnToService=2
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
InactiveLimit=0
KillWait=5
NodeName=$host CPUs=$cores State=UNKNOWN
PartitionName=batch Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$work/slurm.conf

slurmctld -D -i >/dev/null 2>&1 &
pids+=($!)
slurmd -D >/dev/null 2>&1 &
pids+=($!)
state=""
for _ in $(seq 150); do
  state=$(sinfo -h -o %T 2>/dev/null | head -n 1)
  [ "$state" = idle ] && break
  sleep 0.2
done
[ "$state" = idle ] || { show_logs; skip "the local SLURM node did not come up (state '$state')"; }

# The data set: a plan of 24 pairs over the example signals in two
# conditions.
data="$work/data"
mkdir -p "$data/out"
cp "$source_dir/examples/reference_16k.pcm" "$source_dir/examples/evaluated_16k.pcm" "$data/"
{
  echo "condition,reference,evaluated,rate,options,label"
  for k in $(seq 1 12); do
    echo "bands,reference_16k.pcm,evaluated_16k.pcm,16000,,u$k"
    echo "distortion,reference_16k.pcm,evaluated_16k.pcm,16000,-m,u$k"
  done
} > "$data/plan.csv"
chmod -R a+rwX "$data"

cat > "$data/plan.sbatch" <<JOB
#!/bin/bash
#SBATCH --job-name=tarvik-plan
#SBATCH --array=1-4
#SBATCH --cpus-per-task=1
#SBATCH --output=$data/out/task_%a.log
cd $data
exec "$batch" --quiet -j 1 --shard \$SLURM_ARRAY_TASK_ID/4 --plan plan.csv \
  --json out/part_\$SLURM_ARRAY_TASK_ID.jsonl
JOB
array=$(sbatch --parsable "$data/plan.sbatch") || fail "sbatch of the array refused"
summary=$(sbatch --parsable --dependency=afterok:"$array" --output="$data/out/summary.log" \
  --chdir="$data" --wrap "cat out/part_*.jsonl > out/all.jsonl && /usr/bin/python3 \
    $results_tool --summary --by condition -o out/summary.csv out/all.jsonl") ||
  fail "sbatch of the summary job refused"

for _ in $(seq 600); do
  [ -z "$(squeue -h -j "$array,$summary" 2>/dev/null)" ] && break
  sleep 0.2
done
[ -z "$(squeue -h -j "$array,$summary" 2>/dev/null)" ] || fail "the jobs did not finish in 120 s"
[ -f "$data/out/all.jsonl" ] || fail "the summary job left no out/all.jsonl: $(cat "$data"/out/*.log)"

python3 - "$data" <<'CHECK' || fail "the records do not hold every pair once"
import json, os, sys
data = sys.argv[1]
with open(os.path.join(data, "out", "all.jsonl")) as f:
    records = [json.loads(line) for line in f]
pairs = sorted((r["condition"], r["label"]) for r in records)
want = sorted((c, "u%d" % k) for c in ("bands", "distortion") for k in range(1, 13))
assert pairs == want, pairs
assert all("error" not in r for r in records)
parts = [len(open(os.path.join(data, "out", "part_%d.jsonl" % k)).readlines()) for k in range(1, 5)]
assert parts == [6, 6, 6, 6], parts
import csv
with open(os.path.join(data, "out", "summary.csv")) as f:
    summary = {(row["group"], row["figure"]): row for row in csv.DictReader(f)}
for group, figure in (("bands", "band_0_db"), ("distortion", "seg_snr")):
    assert summary[group, figure]["n"] == "12", summary[group, figure]
print("every one of the 24 pairs recorded once, 6 by each of the 4 tasks; "
      "the summary job counts 12 per condition")
CHECK
