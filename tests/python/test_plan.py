"""The example test plan, run with GNU parallel on four jobs: every row of
the plan is one run in the collected table, once."""
import csv
import os
import subprocess

from conftest import EXAMPLES, RESULTS_TOOL, binary


def test_plan_runs_every_row_once_on_four_jobs(tmp_path):
    plan = os.path.join(EXAMPLES, "plan", "plan.csv")
    env = dict(os.environ, TARVIK=binary(), TARVIK_RESULTS=RESULTS_TOOL)
    done = subprocess.run(["bash", os.path.join(EXAMPLES, "plan", "run_plan.sh"), "-j", "4",
                           plan, str(tmp_path / "out")], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    with open(plan) as f:
        conditions = [row["condition"] for row in csv.DictReader(f)]
    with open(tmp_path / "out" / "table.csv") as f:
        rows = list(csv.DictReader(f))
    runs = {}
    for row in rows:
        runs.setdefault((row["source"], row["run"]), set()).add(row["results_file"])
    assert all(len(files) == 1 for files in runs.values())
    ran = sorted(os.path.basename(files.pop())[:-4] for files in runs.values())
    assert ran == sorted(conditions)
    # Each run's rows are its results file's lines: band lines or one condensed line.
    for condition in conditions:
        text = (tmp_path / "out" / "results" / (condition + ".txt")).read_text()
        expected = text.count("\nEner Ratio") or text.count("\n")
        got = [r for r in rows if r["results_file"].endswith("/" + condition + ".txt")
               and (r["layout"] == "condensed" or float(r["reference_energy"]) > 0)]
        assert len(got) == expected, condition
    with open(tmp_path / "out" / "joblog") as f:
        assert [line.split("\t")[6] for line in f][1:] == ["0"] * len(conditions)
