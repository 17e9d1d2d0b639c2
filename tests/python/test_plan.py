"""The example test plan, run with tarvik-batch on four threads: every row
of the plan is one record, once, and one run in the table tarvik-results
makes of the records; their summary per condition."""
import csv
import json
import os
import subprocess

from conftest import EXAMPLES, RESULTS_TOOL, binary

BATCH = os.path.abspath(os.environ.get("TARVIK_BATCH", os.path.join(
    os.path.dirname(binary()), "tarvik-batch")))


def test_plan_runs_every_row_once_on_four_threads(tmp_path):
    plan = os.path.join(EXAMPLES, "plan", "plan.csv")
    done = subprocess.run([BATCH, "-j", "4", "--plan", plan, "--json", str(tmp_path / "runs.jsonl"),
                           "-t", str(tmp_path / "results.txt")], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    with open(plan) as f:
        conditions = [row["condition"] for row in csv.DictReader(f)]
    with open(tmp_path / "runs.jsonl") as f:
        records = [json.loads(line) for line in f]
    assert sorted(r["condition"] for r in records) == sorted(conditions)
    assert {r["utterance"] for r in records} == {"../reference_16k.pcm"}

    table = subprocess.run(["/usr/bin/python3", RESULTS_TOOL, str(tmp_path / "runs.jsonl")],
                           capture_output=True, text=True, timeout=120)
    assert table.returncode == 0, table.stderr
    rows = list(csv.DictReader(table.stdout.splitlines()))
    # One run per record; a band report gives a row per band of its set, a
    # condensed record one row.
    for k, record in enumerate(records, 1):
        got = [r for r in rows if r["run"] == str(k)]
        assert len(got) == (1 if record["layout"] == "condensed" else len(record["bands"]))
    # The results text file holds each row's report, in the layout asked.
    text = (tmp_path / "results.txt").read_text()
    assert text.count("For ") == sum(r["layout"] == "band_report" for r in records)

    # The summary: no row for a band without a value in every record of its
    # condition (above half the rate), and one line per condition that says so.
    summary = subprocess.run(["/usr/bin/python3", RESULTS_TOOL, "--summary", "--by", "condition",
                              str(tmp_path / "runs.jsonl")], capture_output=True, text=True,
                             timeout=120)
    assert summary.returncode == 0, summary.stderr
    assert {r["n"] for r in csv.DictReader(summary.stdout.splitlines())} == {"1"}
    notes = summary.stderr.splitlines()
    assert len(notes) == len(conditions)
    assert "tarvik-results: fine_bands: 3 figures without a value in any record, left out: " \
        "band_22_db, band_23_db, band_24_db" in notes
    assert "tarvik-results: all_bands: 1 figure without a value in any record, left out: " \
        "band_3_db" in notes
