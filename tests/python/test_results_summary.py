"""tarvik-results on a data set: summaries per group and paired comparisons
checked against NumPy and SciPy on the same records, their refusals, the
summary plot, and the per-frame trace plot."""
import csv
import io
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest
from scipy import stats

import fixtures as fx
from conftest import RESULTS_TOOL

PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
SIGNATURES = {"png": b"\x89PNG\r\n\x1a\n", "svg": b"<?xml", "pdf": b"%PDF"}


def results_tool(args, cwd):
    return subprocess.run([PY, RESULTS_TOOL] + args, cwd=cwd, capture_output=True, text=True)


def write_records(path, records):
    path.write_text("".join(json.dumps(r) + "\n" for r in records))
    return path.name


def data_set(seed=7):
    """Records of three conditions: 'noisy' of 12 utterances (one without a
    segmental SNR, two with band 2 empty), '=cleaned' of 9 (a name a
    spreadsheet would evaluate) and a failed pair, 'one' of a single
    utterance."""
    rng = np.random.default_rng(seed)
    records = []
    for condition, count in (("noisy", 12), ("=cleaned", 9), ("one", 1)):
        for u in range(count):
            db = [float(v) for v in rng.normal([-1.0, -4.0, -9.0], 2.0)]
            if condition == "noisy" and u in (3, 7):
                db[2] = None
            snr = None if condition == "noisy" and u == 5 else float(rng.normal(8, 3))
            records.append(fx.batch_record(condition, "utt%02d" % u, snr,
                                           float(rng.normal(20, 4)), float(rng.normal(23, 4)),
                                           db, fx.EDGES_K1_16K))
        if condition == "=cleaned":
            records.append(fx.failed_record(condition, "utt99"))
    return records


def figure_values(records, condition):
    """Per figure the values of one condition's measured records, straight
    from the records."""
    out = {}
    for r in records:
        if r.get("condition") != condition or "error" in r:
            continue
        for name in ("seg_snr", "lsd_bin", "lsd_band"):
            out.setdefault(name, [])
            if r[name] is not None:
                out[name].append(r[name])
        for b in r["bands"]:
            out.setdefault("band_%d_db" % b["band"], [])
            if b["db"] is not None:
                out["band_%d_db" % b["band"]].append(b["db"])
    return out


def cell(text):
    return math.nan if text == "" else float(text)


def test_summary_agrees_with_numpy_and_scipy(tmp_path):
    records = data_set()
    name = write_records(tmp_path / "runs.jsonl", records)
    done = results_tool(["--summary", "--by", "condition", "-o", "s.csv", name], tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    # Left out, and said so: the failed pair, the null figures.
    assert "=cleaned: 1 failed pair (records holding 'error'), not counted" in done.stderr
    assert "noisy: 1 record without a value of seg_snr, not counted" in done.stderr
    assert "noisy: 2 records without a value of band_2_db, not counted" in done.stderr
    text = (tmp_path / "s.csv").read_text()
    assert text.splitlines()[0] == "group,figure,unit,better,n,mean,std,ci_low,ci_high,median"
    rows = list(csv.DictReader(io.StringIO(text)))
    groups = ["noisy", "=cleaned", "one"]
    figures = ["seg_snr", "lsd_bin", "lsd_band", "band_0_db", "band_1_db", "band_2_db"]
    # The group name that starts with '=' is neutralised in the CSV.
    assert [(r["group"], r["figure"]) for r in rows] == \
        [("'" + g if g.startswith("=") else g, f) for g in groups for f in figures]
    better = {"seg_snr": "higher", "lsd_bin": "lower", "lsd_band": "lower"}
    for r in rows:
        group = r["group"].lstrip("'")
        x = np.array(figure_values(records, group)[r["figure"]])
        # A band gain has no better direction: removing energy is what a
        # suppressor is for.
        assert (r["unit"], r["better"]) == ("dB", better.get(r["figure"], "none"))
        assert int(r["n"]) == len(x)
        assert cell(r["mean"]) == pytest.approx(np.mean(x), rel=1e-12)
        assert cell(r["median"]) == pytest.approx(np.median(x), rel=1e-12)
        if len(x) == 1:
            assert r["std"] == r["ci_low"] == r["ci_high"] == ""
            continue
        low, high = stats.t.interval(0.95, len(x) - 1, loc=np.mean(x), scale=stats.sem(x))
        assert cell(r["std"]) == pytest.approx(np.std(x, ddof=1), rel=1e-12)
        assert (cell(r["ci_low"]), cell(r["ci_high"])) == (pytest.approx(low, rel=1e-12),
                                                           pytest.approx(high, rel=1e-12))
    assert {r["n"] for r in rows if r["group"] == "noisy" and r["figure"] == "band_2_db"} == \
        {"10"}


def test_a_figure_without_a_value_in_any_record_of_a_group_makes_no_row(tmp_path):
    # "k1": band 3 above half the rate in every record; "quiet": no segmental
    # SNR in any record, band 2 empty in one; "k4": five bands, two of them
    # empty in every record; "all": every figure has values.
    k4 = [(0, 100), (100, 4000), (4000, 8000), (8000, 8000), (8000, 8000)]
    records = [fx.batch_record("k1", "u%d" % u, 5.0 + u, 20.0, 22.0, [-1.0, -2.0, -3.0, None],
                               fx.EDGES_K1_16K + [(8000, 8000)]) for u in range(2)]
    records += [fx.batch_record("quiet", "u%d" % u, None, 20.0 + u, 22.0,
                                [-1.0, -2.0, None if u == 0 else -3.0], fx.EDGES_K1_16K)
                for u in range(3)]
    records += [fx.batch_record("k4", "u0", 5.0, 20.0, 22.0, [-1.0, -2.0, -3.0, None, None],
                                k4)]
    records += [fx.batch_record("all", "u0", 5.0, 20.0, 22.0, [-1.0, -2.0, -3.0],
                                fx.EDGES_K1_16K)]
    name = write_records(tmp_path / "runs.jsonl", records)
    done = results_tool(["--summary", "--by", "condition", name], tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr == (
        "tarvik-results: k1: 1 figure without a value in any record, left out: band_3_db\n"
        "tarvik-results: quiet: 1 record without a value of band_2_db, not counted\n"
        "tarvik-results: quiet: 1 figure without a value in any record, left out: seg_snr\n"
        "tarvik-results: k4: 2 figures without a value in any record, left out: band_3_db, "
        "band_4_db\n")
    three = ["band_0_db", "band_1_db", "band_2_db"]
    rows = [(r["group"], r["figure"], r["n"]) for r in csv.DictReader(io.StringIO(done.stdout))]
    assert rows == [("k1", f, "2") for f in ["seg_snr", "lsd_bin", "lsd_band"] + three] + \
        [("quiet", f, "3") for f in ["lsd_bin", "lsd_band", "band_0_db", "band_1_db"]] + \
        [("quiet", "band_2_db", "2")] + \
        [(g, f, "1") for g in ("k4", "all") for f in ["seg_snr", "lsd_bin", "lsd_band"] + three]


def test_summary_as_markdown_and_on_standard_output(tmp_path):
    records = data_set()
    records[0]["condition"] = "a|b"
    name = write_records(tmp_path / "runs.jsonl", records)
    done = results_tool(["--summary", "--by", "condition", "-o", "s.md", name], tmp_path)
    assert done.returncode == 0, done.stderr
    lines = (tmp_path / "s.md").read_text().splitlines()
    assert lines[2] == "| group | figure | unit | better | n | mean | std | ci_low | ci_high | " \
        "median |"
    assert lines[4].startswith("| a\\|b | seg_snr | dB | higher | 1 | ")
    x = figure_values(records, "noisy")["lsd_bin"]
    row = [line for line in lines if line.startswith("| noisy | lsd_bin |")][0]
    assert row.split(" | ")[5] == "%.3f" % np.mean(x)
    # Standard output: CSV unless --format md.
    out = results_tool(["--summary", "--by", "condition", name], tmp_path)
    assert out.stdout.startswith("group,figure,unit,better,n,mean,std,ci_low,ci_high,median\n")
    out = results_tool(["--summary", "--by", "condition", "--format", "md", name], tmp_path)
    assert out.stdout == (tmp_path / "s.md").read_text()


def test_paired_differences_agree_with_numpy_and_scipy(tmp_path):
    rng = np.random.default_rng(11)
    records = []
    values = {}
    # A holds utt00..utt09, B utt02..utt11: eight utterances in both, and
    # one of them failed in B.
    for condition, utterances in (("A", range(0, 10)), ("B", range(2, 12))):
        for u in utterances:
            if condition == "B" and u == 4:
                records.append(fx.failed_record("B", "utt%02d" % u))
                continue
            figs = [float(v) for v in rng.normal([8, 20, 23, 0, -4, -9], 2)]
            values[(condition, u)] = figs
            records.append(fx.batch_record(condition, "utt%02d" % u, figs[0], figs[1], figs[2],
                                           figs[3:], fx.EDGES_K1_16K))
    records.append(fx.batch_record("C", "utt00", 1.0, 2.0, 3.0, [0.0, 0.0, 0.0],
                                   fx.EDGES_K1_16K))
    name = write_records(tmp_path / "runs.jsonl", records[::-1])
    done = results_tool(["--paired", "A", "B", "--by", "condition", "-o", "p.csv", name],
                        tmp_path)
    assert done.returncode == 0, done.stderr
    assert "3 utterances of A and 2 of B have no partner in the other, not counted" in \
        done.stderr
    assert "B: 1 failed pair" in done.stderr
    text = (tmp_path / "p.csv").read_text()
    assert text.splitlines()[0] == "figure,unit,better,n,mean_difference,ci_low,ci_high," \
        "b_better"
    rows = {r["figure"]: r for r in csv.DictReader(io.StringIO(text))}
    assert list(rows) == ["seg_snr", "lsd_bin", "lsd_band", "band_0_db", "band_1_db",
                          "band_2_db"]
    both = [u for u in range(2, 10) if u != 4]
    for k, (figure, better) in enumerate([("seg_snr", "higher"), ("lsd_bin", "lower"),
                                          ("lsd_band", "lower"), ("band_0_db", "none"),
                                          ("band_1_db", "none"), ("band_2_db", "none")]):
        a = np.array([values[("A", u)][k] for u in both])
        b = np.array([values[("B", u)][k] for u in both])
        d = b - a
        low, high = stats.t.interval(0.95, len(d) - 1, loc=d.mean(), scale=stats.sem(d))
        wins = {"higher": b > a, "lower": b < a}.get(better)
        r = rows[figure]
        assert (r["unit"], r["better"], int(r["n"])) == ("dB", better, 7)
        assert cell(r["mean_difference"]) == pytest.approx(d.mean(), rel=1e-12)
        assert cell(r["ci_low"]) == pytest.approx(low, rel=1e-12)
        assert cell(r["ci_high"]) == pytest.approx(high, rel=1e-12)
        # No count of utterances where B is better for a band gain.
        assert r["b_better"] == ("" if wins is None else str(int(wins.sum())))


@pytest.mark.parametrize("args,records,message", [
    (["--summary", "--by", "label"], [{"utterance": "u"}], "in.jsonl:1: record with a null "
     "'label'\n"),
    (["--summary", "--by", "speaker"], [{}], "in.jsonl:1: record without 'speaker'\n"),
    (["--summary", "--by", "condition"],
     [{}, {"bands": [dict(fx.record()["bands"][0], upper_hz=100)]}],
     "in.jsonl:2: band 0 spans 0-100 Hz, but 0-3750 Hz in in.jsonl:1: band gains of "
     "different band layouts are not one figure\n"),
    (["--paired", "A", "B", "--by", "condition"], [{}, {}],
     "in.jsonl:2: utterance 'u' appears a second time in its group\n"),
    (["--paired", "A", "Z", "--by", "condition"], [{}],
     "--paired: no measured record has the value 'Z'\n"),
    (["--summary", "--by", "condition", "-o", "s.txt"], [{}],
     "-o s.txt: a summary is written as .csv or .md (Markdown)\n"),
], ids=["null-field", "no-field", "band-layouts", "twice", "no-group", "extension"])
def test_summary_refusals(tmp_path, args, records, message):
    base = fx.record(condition="A", utterance="u", label=None)
    write_records(tmp_path / "in.jsonl", [dict(base, **r) for r in records])
    done = results_tool(args + ["in.jsonl"], tmp_path)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "tarvik-results: " + message
    assert sorted(os.listdir(tmp_path)) == ["in.jsonl"]


@pytest.mark.parametrize("groups,utterances,ext", [(2, 10, "png"), (20, 40, "svg"),
                                                   (7, 5, "pdf")])
def test_summary_plot_by_extension(tmp_path, groups, utterances, ext):
    rng = np.random.default_rng(groups)
    edges = [(100 * k, 100 * (k + 1)) for k in range(21)]
    records = [fx.batch_record("condition %02d" % g, "u%d" % u, float(rng.normal(5, 2)),
                               float(rng.normal(20, 3)), float(rng.normal(22, 3)),
                               [float(v) for v in rng.normal(-2, 1, len(edges))], edges)
               for g in range(groups) for u in range(utterances)]
    name = write_records(tmp_path / "runs.jsonl", records)
    done = results_tool(["--summary", "--by", "condition", "--plot", "s." + ext, name],
                        tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    with open(tmp_path / ("s." + ext), "rb") as f:
        assert f.read(8).startswith(SIGNATURES[ext])
    assert sorted(os.listdir(tmp_path)) == sorted([name, "s." + ext])


@pytest.mark.parametrize("groups", [2, 8])   # band lines, band map
def test_summary_plot_labels_a_band_by_its_range_only_where_the_groups_agree(tmp_path,
                                                                            groups):
    # Group "narrow" has band set 4's bands, the others set 1's; a band above
    # 8000 Hz has no value in a record, and band 4 none in any.
    narrow = [(0, 100), (100, 4000), (4000, 7500), (7500, 8000), (8000, 8000)]
    records = [fx.batch_record("narrow", "u%d" % u, 5.0 + u, 20.0, 22.0,
                               [-1.0, -2.0, -3.0, -4.0, None], narrow) for u in range(3)]
    records += [fx.batch_record("wide %d" % g, "u%d" % u, 5.0 + u, 20.0, 22.0,
                                [-1.0, -2.0, -3.0, None], fx.EDGES_K1_16K + [(8000, 8000)])
                for g in range(groups - 1) for u in range(3)]
    name = write_records(tmp_path / "runs.jsonl", records)
    (tmp_path / "rc").write_text("svg.fonttype: none\n")   # the labels as text
    done = subprocess.run([PY, RESULTS_TOOL, "--summary", "--by", "condition", "--plot",
                           "s.svg", name], cwd=tmp_path, capture_output=True, text=True,
                          env=dict(os.environ, MATPLOTLIBRC=str(tmp_path / "rc")))
    assert done.returncode == 0, done.stderr
    svg = (tmp_path / "s.svg").read_text()
    for shown in ("band 0", "band 1", "band 2", "7500\u20138000",
                  "critical band (Hz; by its number where the groups' band sets differ)"):
        assert ">%s<" % shown in svg, shown
    for hidden in ("0\u2013100", "0\u20133750", "8000\u20138000", "band 4"):
        assert ">%s<" % hidden not in svg, hidden


def test_frame_trace_plot(tmp_path):
    (tmp_path / "short.csv").write_text(fx.frame_trace(300))
    (tmp_path / "long.csv").write_text(fx.frame_trace(30000, bands=21))
    for trace in ("short.csv", "long.csv"):
        done = results_tool(["--plot-frames", trace, "-o", trace + ".png"], tmp_path)
        assert done.returncode == 0, done.stderr
        with open(tmp_path / (trace + ".png"), "rb") as f:
            assert f.read(8) == SIGNATURES["png"]
    (tmp_path / "empty.csv").write_text(fx.TRACE_HEADER + "\n")
    done = results_tool(["--plot-frames", "empty.csv", "-o", "e.png"], tmp_path)
    assert (done.returncode, done.stderr) == (1, "tarvik-results: nothing to plot: empty.csv "
                                                 "holds no frame\n")


GOOD = fx.frame_trace(5).splitlines()


@pytest.mark.parametrize("lines,message", [
    (["frame,start_s,measured"] + GOOD[1:], "1: not a tarvik frame trace (its header row must "
     "begin with " + fx.TRACE_HEADER + ")"),
    (GOOD[:3] + [GOOD[3] + ",7"], "4: row of 17 cells under a header of 16"),
    (GOOD[:2] + [GOOD[2].replace(",1,", ",2,", 1)], "3: column measured holds '2', not 0 or 1"),
    (GOOD[:2] + [GOOD[2].split(",", 5)[0] + ",0.02,1,1,6O.0," + GOOD[2].split(",", 5)[5]],
     "3: '6O.0' in column reference_level_db is not a number"),
], ids=["header", "cells", "flag", "number"])
def test_frame_trace_refusals(tmp_path, lines, message):
    (tmp_path / "t.csv").write_text("\n".join(lines) + "\n")
    done = results_tool(["--plot-frames", "t.csv", "-o", "t.png"], tmp_path)
    assert done.returncode == 1
    assert done.stderr == "tarvik-results: t.csv:" + message + "\n"
    assert not (tmp_path / "t.png").exists()


@pytest.mark.parametrize("args,message", [
    (["--plot-frames", "t.csv"], "--plot-frames needs -o FILE.png, FILE.svg or FILE.pdf"),
    (["--plot-frames", "t.csv", "-o", "t.png", "--plot", "x.png", "r.txt"],
     "--plot-frames takes only -o FILE and the run's record file"),
    (["--summary", "r.txt"], "--summary needs --by FIELD"),
    (["--by", "condition", "r.txt"], "--by goes with --summary or --paired"),
    (["--summary", "--paired", "A", "B", "--by", "c", "r.txt"],
     "--summary and --paired are two different tables: give one"),
    (["--format", "md", "r.txt"], "--format md is for --summary and --paired"),
    ([], "the following arguments are required: FILE"),
])
def test_option_combinations_refused(tmp_path, args, message):
    done = results_tool(args, tmp_path)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1].startswith("tarvik-results: " + message)
    assert os.listdir(tmp_path) == []


def test_summary_of_text_results_by_a_table_column(tmp_path):
    # A band report has band gains only, a condensed line the three figures.
    (tmp_path / "a.txt").write_text(fx.BAND_VAD + fx.CONDENSED + fx.CONDENSED_B2 +
                                    fx.BAND_VAD.replace("-6.468230", "-5.468230"))
    done = results_tool(["--summary", "--by", "source", "a.txt"], tmp_path)
    assert done.returncode == 0, done.stderr
    rows = list(csv.DictReader(io.StringIO(done.stdout)))
    assert [(r["group"], r["figure"], r["n"]) for r in rows] == [
        ("a.txt", "seg_snr", "2"), ("a.txt", "lsd_bin", "2"), ("a.txt", "lsd_band", "2"),
        ("a.txt", "band_0_db", "2"), ("a.txt", "band_1_db", "2"), ("a.txt", "band_2_db", "2")]
    for figure, x in (("lsd_band", [29.501648, 36.252964]), ("band_1_db", [-6.46823, -5.46823])):
        r = [r for r in rows if r["figure"] == figure][0]
        low, high = stats.t.interval(0.95, 1, loc=np.mean(x), scale=stats.sem(x))
        assert [cell(r[k]) for k in ("mean", "std", "ci_low", "ci_high", "median")] == \
            pytest.approx([np.mean(x), np.std(x, ddof=1), low, high, np.median(x)], rel=1e-12)
