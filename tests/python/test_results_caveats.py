"""tarvik-results on the records of a batch: the table keeps their keys
(condition, utterance, label, the plan's factors) and caveats (alignment,
warnings) after today's columns; --failures and --warnings list the pairs;
summaries and paired tables count and mark the warned pairs, group by
several fields and compare within the levels of one; a comparison of pairs
measured with different settings is refused. End to end on a small spoken
data set run through tarvik-batch, and on records made by hand where the
warnings are concerned."""
import csv
import io
import json
import os
import subprocess

import pytest

import fixtures as fx
import speech_set
from conftest import RESULTS_TOOL
from test_batch import BATCH

PY = "/usr/bin/python3"

# Today's columns of the table, which stand first and in this order.
TODAY = ["source", "line", "run", "layout", "command_line", "reference", "evaluated",
         "vad_file", "mask_file", "results_file", "json_file", "sampling_frequency",
         "frame_length", "window_length", "transform_size", "band_set", "first_band",
         "last_band", "worst_case_length", "vad", "mask", "frames_read", "frames_measured",
         "frames_active", "band", "lower_hz", "upper_hz", "reference_energy",
         "evaluated_energy", "ratio", "db", "percent", "seg_snr", "lsd_bin", "lsd_band"]

LAG_TEXT = ("the evaluated signal lags the reference by 80 samples (5.0 ms); --delay 80 or "
            "--delay auto compensates")


def results_tool(args, cwd, stdin=None):
    return subprocess.run([PY, RESULTS_TOOL] + args, cwd=cwd, capture_output=True, text=True,
                          input=stdin, timeout=120)


def rows(text):
    return list(csv.DictReader(io.StringIO(text)))


@pytest.fixture(scope="module")
def spoken(tmp_path_factory):
    """The spoken data set measured by tarvik-batch (condensed lines), and
    the same with B's pairs of snr 10 measured with --delay 80."""
    d = tmp_path_factory.mktemp("spoken")
    plan = speech_set.make(str(d))
    done = subprocess.run([BATCH, "-m", "--quiet", "--plan", plan, "--json", "runs.jsonl"],
                          cwd=d, capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr
    with open(plan) as f:
        lines = f.read().splitlines()
    mixed = [lines[0] + ",options"] + [
        line + (",--delay 80" if line.startswith("sysB_snr10") else ",") for line in lines[1:]]
    with open(d / "mixed.csv", "w") as f:
        f.write("\n".join(mixed) + "\n")
    done = subprocess.run([BATCH, "-m", "--quiet", "--plan", "mixed.csv", "--json",
                           "mixed.jsonl"], cwd=d, capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr
    done = subprocess.run([BATCH, "-m", "--quiet", "--delay", "auto", "--plan", plan, "--json",
                           "auto.jsonl"], cwd=d, capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return d


def test_the_table_of_batch_records_keeps_their_keys_after_today_s_columns(spoken):
    done = results_tool(["runs.jsonl"], spoken)
    assert done.returncode == 0, done.stderr
    header = done.stdout.splitlines()[0].split(",")
    assert header == TODAY + ["condition", "utterance", "label", "system", "snr",
                              "delay_applied", "delay_lag", "inverted", "warnings", "error"]
    got = {(r["condition"], r["utterance"]): r for r in rows(done.stdout)}
    assert len(got) == 12
    for (condition, utterance), r in got.items():
        system, snr = condition.split("_snr")
        assert (r["label"], r["system"], r["snr"]) == (utterance, system, str(int(snr)))
        # B is 80 samples late: the estimate says so, nothing was dropped.
        assert (r["delay_applied"], r["delay_lag"], r["inverted"]) == (
            "0", "80" if system == "sysB" else "0", "false")
    # Standard input is read once, and its factors still make columns.
    with open(spoken / "runs.jsonl") as f:
        piped = results_tool(["-"], spoken, stdin=f.read())
    assert piped.stdout.splitlines()[0] == done.stdout.splitlines()[0]
    assert len(piped.stdout.splitlines()) == 13


def test_factors_group_and_pair_within_each_level(spoken):
    done = results_tool(["--summary", "--by", "system,snr", "runs.jsonl"], spoken)
    assert done.returncode == 0, done.stderr
    seg = {r["group"]: r for r in rows(done.stdout) if r["figure"] == "seg_snr"}
    assert sorted(seg) == ["sysA/10", "sysA/5", "sysB/10", "sysB/5"]
    assert {r["n"] for r in seg.values()} == {"3"}
    # The noise at 10 dB leaves a better segmental SNR than at 5 dB.
    assert float(seg["sysA/10"]["mean"]) > float(seg["sysA/5"]["mean"])

    # Without --within, an utterance is in each level once: a group has it twice.
    twice = results_tool(["--paired", "sysA", "sysB", "--by", "system", "runs.jsonl"], spoken)
    assert twice.returncode == 1
    assert "appears a second time in its group" in twice.stderr

    done = results_tool(["--paired", "sysA", "sysB", "--by", "system", "--within", "snr",
                         "runs.jsonl"], spoken)
    assert done.returncode == 0, done.stderr
    paired = [r for r in rows(done.stdout) if r["figure"] == "seg_snr"]
    assert [(r["snr"], r["n"], r["b_better"]) for r in paired] == [
        ("5", "3", "0"), ("10", "3", "0"), ("(pooled)", "6", "0")]
    assert all(float(r["mean_difference"]) < -1 for r in paired)
    # The pooled mean difference is the mean of the two levels' (three
    # utterances each).
    assert float(paired[2]["mean_difference"]) == pytest.approx(
        (float(paired[0]["mean_difference"]) + float(paired[1]["mean_difference"])) / 2)
    assert list(rows(done.stdout)[0])[-1] == "snr"


def test_paired_refuses_pairs_measured_with_other_settings(spoken):
    done = results_tool(["--paired", "sysA", "sysB", "--by", "system", "--within", "snr",
                         "mixed.jsonl"], spoken)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (
        "tarvik-results: --paired: the pairs of sysA and sysB were measured with different "
        "settings: delay 0 (sysA: 6 pairs, sysB: 3 pairs) and delay 80 (sysB: 3 pairs); measure "
        "them alike, or give --pool-settings to compare them as they are\n")
    pooled = results_tool(["--paired", "sysA", "sysB", "--by", "system", "--within", "snr",
                           "--pool-settings", "mixed.jsonl"], spoken)
    assert pooled.returncode == 0, pooled.stderr
    # Under --delay auto each pair's own lag is dropped: one setting, and B
    # is A again (its 80 samples of lead-in noise aside).
    auto = results_tool(["--paired", "sysA", "sysB", "--by", "system", "--within", "snr",
                         "auto.jsonl"], spoken)
    assert auto.returncode == 0, auto.stderr
    seg = [r for r in rows(auto.stdout) if r["figure"] == "seg_snr"]
    assert all(abs(float(r["mean_difference"])) < 0.5 for r in seg)
    table = rows(results_tool(["auto.jsonl"], spoken).stdout)
    assert {(r["system"], r["delay_applied"]) for r in table} == {("sysA", "0"), ("sysB", "80")}


def warned_records():
    """Two conditions of two utterances: B's pairs warn of the lag (one of
    them also of an inversion), one pair of B failed; a record of a version
    before the warnings carries none."""
    edges = fx.EDGES_K1_16K[:1]
    records = []
    for condition, offset in (("A", 0.0), ("B", -5.0)):
        for u in (1, 2):
            rec = fx.batch_record(condition, "u%d" % u, 10.0 + offset + u, 4.0, 5.0, [-1.0],
                                  edges)
            rec["factors"] = {"system": condition}
            rec["warnings"] = []
            if condition == "B":
                rec["warnings"].append({"code": "delay", "text": LAG_TEXT, "lag": 80})
                if u == 2:
                    rec["warnings"].append({"code": "inverted",
                                            "text": "the evaluated signal is inverted"})
            records.append(rec)
    failed = fx.failed_record("B", "u3", "Error opening evaluated input file: b/u3.wav !!")
    failed["factors"] = {"system": "B"}
    records.append(failed)
    return "".join(json.dumps(r) + "\n" for r in records)


def test_warned_pairs_are_counted_per_group_and_marked(tmp_path):
    (tmp_path / "w.jsonl").write_text(warned_records())
    done = results_tool(["--summary", "--by", "condition", "w.jsonl"], tmp_path)
    assert done.returncode == 0, done.stderr
    got = rows(done.stdout)
    assert list(got[0])[-2:] == ["warned_pairs", "warned_by_kind"]
    assert {(r["group"], r["warned_pairs"], r["warned_by_kind"]) for r in got} == {
        ("A", "0", ""), ("B", "2", "delay=2;inverted=1")}
    assert done.stderr.splitlines()[-1] == (
        "tarvik-results: B: 2 of 2 pairs warned: delay 2, inverted 1 (--warnings lists them)")

    md = results_tool(["--summary", "--by", "condition", "--format", "md", "w.jsonl"],
                      tmp_path).stdout
    assert "| B \u26a0 | seg_snr | dB | higher | 2 |" in md
    assert "| A | seg_snr | dB | higher | 2 |" in md
    assert md.splitlines()[0].endswith(
        " \u26a0: a group with warned pairs (warned_pairs, warned_by_kind; --warnings lists "
        "them).")

    paired = results_tool(["--paired", "A", "B", "--by", "system", "w.jsonl"], tmp_path)
    assert paired.returncode == 0, paired.stderr
    seg = rows(paired.stdout)[0]
    assert list(seg)[-4:] == ["a_warned_pairs", "a_warned_by_kind", "b_warned_pairs",
                              "b_warned_by_kind"]
    assert (seg["figure"], seg["n"], seg["a_warned_pairs"], seg["b_warned_pairs"],
            seg["b_warned_by_kind"]) == ("seg_snr", "2", "0", "2", "delay=2;inverted=1")
    md = results_tool(["--paired", "A", "B", "--by", "system", "--format", "md", "w.jsonl"],
                      tmp_path).stdout
    assert md.splitlines()[0].endswith(
        " \u26a0 B: 2 of 2 pairs warned: delay 2, inverted 1 (--warnings lists them).")


def test_records_without_warnings_keep_today_s_summary(tmp_path):
    """Records of a version before the warnings: no column is added, and
    the bytes are those of the summary of the same records without their
    factors."""
    text = warned_records()
    old = [json.loads(line) for line in text.splitlines()]
    for rec in old:
        rec.pop("warnings", None)
    (tmp_path / "old.jsonl").write_text("".join(json.dumps(r) + "\n" for r in old))
    done = results_tool(["--summary", "--by", "condition", "old.jsonl"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == \
        "group,figure,unit,better,n,mean,std,ci_low,ci_high,median"
    assert "warned" not in done.stderr


def test_failures_and_warnings_list_the_pairs(tmp_path):
    (tmp_path / "w.jsonl").write_text(warned_records())
    done = results_tool(["--warnings", "w.jsonl"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        "condition,utterance,label,system,code,text,source,line\n"
        "B,u1,,B,delay,%s,w.jsonl,3\n"
        "B,u2,,B,delay,%s,w.jsonl,4\n"
        "B,u2,,B,inverted,the evaluated signal is inverted,w.jsonl,4\n" % (LAG_TEXT, LAG_TEXT))
    done = results_tool(["--failures", "-o", "failed.md", "w.jsonl"], tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert (tmp_path / "failed.md").read_text() == (
        "The failed pairs, with the reason each failed.\n\n"
        "| condition | utterance | label | system | error | source | line |\n"
        "|---|---|---|---|---|---|---:|\n"
        "| B | u3 |  | B | Error opening evaluated input file: b/u3.wav !! | w.jsonl | 5 |\n")


@pytest.mark.parametrize("args, message", [
    (["--failures", "--warnings"], "--failures and --warnings are two different lists: give "
     "one"),
    (["--warnings", "--summary", "--by", "condition"], "--warnings lists pairs: it takes "
     "FILEs, -o and --format (no --summary, --paired, --by, --plot or --plot-frames)"),
    (["--failures", "--by", "condition"], "--failures lists pairs: it takes FILEs, -o and "
     "--format (no --summary, --paired, --by, --plot or --plot-frames)"),
    (["--within", "snr", "--summary", "--by", "condition"], "--within goes with --paired"),
    (["--pool-settings", "--summary", "--by", "condition"], "--pool-settings goes with "
     "--paired"),
    (["--failures", "--format", "jsonl"], "--format jsonl is for the table; a list is csv or md"),
    (["--summary", "--by", "condition,"], "--by condition,: a field's name is missing"),
])
def test_list_and_grouping_options_that_cannot_apply_are_refused(tmp_path, args, message):
    (tmp_path / "w.jsonl").write_text(warned_records())
    done = results_tool(args + ["w.jsonl"], tmp_path)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.splitlines()[-1] == "tarvik-results: " + message


def test_a_factor_named_as_a_column_of_the_table_keeps_both(tmp_path):
    rec = fx.batch_record("A", "u1", 10.0, 4.0, 5.0, [-1.0], fx.EDGES_K1_16K[:1])
    rec["factors"] = {"run": "r7", "system": "A"}
    (tmp_path / "f.jsonl").write_text(json.dumps(rec) + "\n")
    done = results_tool(["f.jsonl"], tmp_path)
    assert done.returncode == 0, done.stderr
    row = rows(done.stdout)[0]
    assert list(row)[len(TODAY):len(TODAY) + 5] == ["condition", "utterance", "label",
                                                    "factor_run", "system"]
    assert (row["run"], row["factor_run"], row["warnings"]) == ("1", "r7", "")


def test_warnings_of_records_that_do_not_carry_them_are_said_unknown(tmp_path):
    old = [json.loads(line) for line in warned_records().splitlines()]
    for rec in old:
        rec.pop("warnings", None)
    (tmp_path / "old.jsonl").write_text("".join(json.dumps(r) + "\n" for r in old))
    done = results_tool(["--warnings", "old.jsonl"], tmp_path)
    assert (done.returncode, done.stdout) == (
        0, "condition,utterance,label,system,code,text,source,line\n")
    assert done.stderr == ("tarvik-results: old.jsonl: 4 records without a warnings list "
                           "(written before records had one, or a text report): their "
                           "warnings are not known\n")


def test_records_of_single_runs_keep_today_s_columns(tmp_path):
    """No batch record, no further column: also where a name holds the
    text of a batch record's key."""
    rec = fx.record("condensed")
    rec["inputs"]["evaluated"]["name"] = 'take "condition": 2.wav'
    rec["command_line"][8] = 'take "condition": 2.wav'
    (tmp_path / "single.jsonl").write_text(json.dumps(rec) + "\n")
    done = results_tool(["single.jsonl"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0].split(",") == TODAY
    assert rows(done.stdout)[0]["evaluated"] == 'take "condition": 2.wav'


def test_the_marked_markdown_summary_leaves_the_plot_as_it_is(tmp_path):
    pytest.importorskip("matplotlib")
    (tmp_path / "w.jsonl").write_text(warned_records())
    both = results_tool(["--summary", "--by", "condition", "-o", "s.md", "--plot", "both.png",
                         "w.jsonl"], tmp_path)
    alone = results_tool(["--summary", "--by", "condition", "--plot", "alone.png", "w.jsonl"],
                         tmp_path)
    assert both.returncode == alone.returncode == 0, both.stderr + alone.stderr
    assert "| B \u26a0 |" in (tmp_path / "s.md").read_text()
    assert (tmp_path / "both.png").read_bytes() == (tmp_path / "alone.png").read_bytes()


def test_a_setting_only_some_records_hold_is_a_different_setting(tmp_path):
    """A member of the settings that one group's records hold and the
    other's lack (a gate of a later version, say) is named as such."""
    records = [json.loads(line) for line in warned_records().splitlines()]
    for rec in records:
        if rec.get("condition") == "B" and "settings" in rec:
            rec["settings"]["gate_level"] = -60.0
    (tmp_path / "g.jsonl").write_text("".join(json.dumps(r) + "\n" for r in records))
    done = results_tool(["--paired", "A", "B", "--by", "condition", "g.jsonl"], tmp_path)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (
        "tarvik-results: --paired: the pairs of A and B were measured with different settings: "
        "gate_level -60.0 (B: 2 pairs) and gate_level none (A: 2 pairs); measure them alike, "
        "or give --pool-settings to compare them as they are\n")


def test_the_late_system_s_pairs_are_named_counted_and_marked(spoken):
    """The batch's records carry the lag warning of B's pairs, and
    tarvik-results lists them, counts them per group and marks the group."""
    listed = rows(results_tool(["--warnings", "runs.jsonl"], spoken).stdout)
    delayed = {(r["condition"], r["utterance"]) for r in listed if r["code"] == "delay"}
    assert delayed == {("sysB_snr%02d" % snr, "u%02d" % k) for snr in speech_set.SNRS
                       for k in range(len(speech_set.TEXTS))}
    done = results_tool(["--summary", "--by", "condition", "--format", "md", "runs.jsonl"],
                        spoken)
    assert done.returncode == 0, done.stderr
    for snr in speech_set.SNRS:
        assert "| sysB_snr%02d \u26a0 | seg_snr |" % snr in done.stdout
        assert ("tarvik-results: sysB_snr%02d: 3 of 3 pairs warned: delay 3" % snr) in \
            done.stderr
    summary = rows(results_tool(["--summary", "--by", "condition", "runs.jsonl"],
                                spoken).stdout)
    kinds = {r["group"]: r["warned_by_kind"] for r in summary}
    assert all("delay=3" in kinds[g] for g in kinds if g.startswith("sysB"))
    assert not any("delay" in kinds[g] for g in kinds if g.startswith("sysA"))
