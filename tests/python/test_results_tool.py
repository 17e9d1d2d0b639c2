"""tarvik-results: results text files and --json files to one table, the
messages on malformed input, and the plot."""
import csv
import io
import json
import os
import subprocess
import sys

import pytest

import fixtures as fx
from conftest import EXAMPLES, RESULTS_TOOL, binary, run

PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def results_tool(args, cwd, env=None):
    return subprocess.run([PY, RESULTS_TOOL] + args, cwd=cwd, capture_output=True, text=True,
                          env=env)


def table(tmp_path, files, fmt="csv"):
    names = []
    for k, text in enumerate(files):
        name = "in%d" % k
        (tmp_path / name).write_text(text if isinstance(text, str) else
                                     "".join(json.dumps(r) + "\n" for r in text))
        names.append(name)
    done = results_tool(["--format", fmt] + names, tmp_path)
    assert done.returncode == 0, done.stderr
    if fmt == "csv":
        return list(csv.DictReader(io.StringIO(done.stdout)))
    return [json.loads(line) for line in done.stdout.splitlines()]


# fixture, settings the echo gives (worked out by hand from the options),
# names, rows as (band, lower, upper, db, percent).
TEXT_CASES = [
    ("vad", fx.BAND_VAD,
     dict(sampling_frequency="16000", frame_length="320", window_length="320",
          transform_size="512", band_set="1", first_band="0", last_band="24",
          worst_case_length="50", vad="true", mask="false"),
     dict(reference="examples/reference_16k.pcm", vad_file="examples/vad_16k.pcm",
          results_file="build/examples_results.txt"),
     [("0", "0", "3750", "-4.454963", "-64.15"), ("1", "3750", "7300", "-6.468230", "-77.45"),
      ("2", "7300", "8000", "-17.633424", "-98.28")]),
    # -input acts as -i; 16000Hz reads 16000; the 160 window is raised to 320
    # (2 x 16000 / 160 > 100 Hz); -w 500 is clamped to 200.
    ("k4", fx.BAND_K4,
     dict(frame_length="160", window_length="320", transform_size="512", band_set="4",
          first_band="1", last_band="3", worst_case_length="200", vad="false"),
     dict(reference="examples/reference_16k.pcm", results_file="/tmp/fx2.txt"),
     [("0", "0", "100", "0.000043", "0.00"), ("1", "100", "4000", "-4.406043", "-63.74"),
      ("2", "4000", "7500", "-7.493897", "-82.19"), ("3", "7500", "8000", "-24.564388",
                                                     "-99.65")]),
    # -l 3 at 8000 Hz: raised to 16000 / 3750 = 4.
    ("8k", fx.BAND_8K_L3,
     dict(sampling_frequency="8000", frame_length="160", window_length="4",
          transform_size="4"),
     dict(results_file="set.txt"), [("0", "0", "3750", "-36.224618", "-99.98")]),
    # The later -k wins; -l 5000 is clamped to 4096.
    ("32k", fx.BAND_32K_K5,
     dict(sampling_frequency="32000", frame_length="640", window_length="4096",
          transform_size="4096", band_set="5", last_band="2"),
     dict(results_file="/tmp/set3.txt"), None),
    # -f 65636 keeps its low 16 bits (100); 96000 / 100 Hz gives a 960 window.
    ("48k", fx.BAND_48K_K0_HEAD,
     dict(sampling_frequency="48000", frame_length="100", window_length="960",
          transform_size="1024", band_set="0", worst_case_length="20"),
     {}, [("0", "0", "100", "-48.881377", "-100.00"), ("1", "100", "200", "-46.822787",
                                                      "-100.00")]),
    ("escaped", fx.BAND_ESCAPED, dict(sampling_frequency="8000"),
     dict(reference="my\tref.pcm", evaluated="take 2/eval\x1b.pcm", results_file="out\n.txt"),
     None),
    ("blank_in_program", fx.BAND_BLANK_PROGRAM, dict(sampling_frequency="8000"),
     dict(reference="a.pcm", evaluated="b.pcm", results_file="r.txt"), None),
    # No counted frame: one row for the run, with no band.
    ("no_active", fx.BAND_NO_ACTIVE, dict(vad="true"), {}, [("", "", "", "", "")]),
]


@pytest.mark.parametrize("case", TEXT_CASES, ids=[c[0] for c in TEXT_CASES])
def test_band_reports_give_their_settings_and_band_rows(tmp_path, case):
    _, text, settings, names, bands = case
    rows = table(tmp_path, [text])
    for row in rows:
        assert row["layout"] == "band_report"
        assert {k: row[k] for k in settings} == settings
        assert {k: row[k] for k in names} == names
    if bands is not None:
        assert [(r["band"], r["lower_hz"], r["upper_hz"], r["db"], r["percent"])
                for r in rows] == bands
        assert [r["line"] for r in rows] == [str(3 + i) if bands[0][0] else "1"
                                             for i in range(len(bands))]


def test_mixed_text_and_json_files_in_order(tmp_path):
    rows = table(tmp_path, [fx.CONDENSED + fx.BAND_VAD + fx.CONDENSED_B2,
                            [fx.record(), fx.record("condensed")]])
    assert [(r["source"], r["run"], r["layout"], r["band"]) for r in rows] == [
        ("in0", "1", "condensed", ""), ("in0", "2", "band_report", "0"),
        ("in0", "2", "band_report", "1"), ("in0", "2", "band_report", "2"),
        ("in0", "3", "condensed", ""),
        ("in1", "1", "band_report", "0"), ("in1", "1", "band_report", "1"),
        ("in1", "2", "condensed", "")]
    assert [rows[0][k] for k in ("seg_snr", "lsd_bin", "lsd_band", "line")] == \
        ["2.91", "26.262024", "29.501648", "1"]
    assert rows[4]["lsd_bin"] == "36.252964" and rows[4]["line"] == "10"
    # JSON: every figure, the frame counts, null as an empty cell.
    j = rows[5]
    assert (j["reference"], j["evaluated"], j["results_file"], j["json_file"]) == \
        ("ref.wav", "eval.wav", "res.txt", "runs.jsonl")
    assert (j["frames_read"], j["frames_active"], j["lsd_band"], j["seg_snr"]) == \
        ("250", "180", "", "12.381234567890123")
    assert (rows[6]["ratio"], rows[6]["evaluated_energy"]) == ("", "3.5")


def test_json_lines_output_keeps_exact_numbers_and_nulls(tmp_path):
    rows = table(tmp_path, [[fx.record()]], fmt="jsonl")
    assert rows[0]["ratio"] == 0.91666665972222225 and rows[0]["lsd_band"] is None
    assert rows[0]["vad"] is True and rows[1]["db"] is None


HEAD = fx.BAND_VAD.split("\n")


@pytest.mark.parametrize("text,line,message", [
    (HEAD[0] + "\n", 1, "band report truncated after its command-line echo"),
    ("\n".join(HEAD[:6]) + "\n", 1, "band report without its separator (truncated?)"),
    (fx.BAND_VAD.replace("3750 Hz) = -4.454963 dB", "3750 Hz) = -4.454963 db"), 3,
     "garbled band line"),
    ("\n".join(HEAD[:3] + HEAD[4:]), 4, "band line out of sequence (band 2, 7300 Hz - 8000 Hz)"),
    (fx.BAND_VAD.replace("Only ACTIVE", "all"), 2,
     "frame selection line does not match the echoed -v option"),
    (fx.BAND_VAD.replace(" -r 16000 ", " -r 12000 "), 1,
     "command-line echo of a band report that tarvik could not have run"),
    (fx.CONDENSED + "hello\n", 2,
     "neither a condensed line nor the command-line echo of a band report"),
    (fx.CONDENSED + fx.CONDENSED[:-1], 2, "last line has no line end (truncated file?)"),
    (fx.CONDENSED + "  2.91,\t26.26,\t29.501648\n", 2,
     "neither a condensed line nor the command-line echo of a band report"),
    (json.dumps(fx.record()) + "\n" + json.dumps(fx.record())[:-9] + "\n", 2, None),
    (json.dumps(fx.record(frames=None)) + "\n", 1, "record with a wrong type for 'frames'"),
    (json.dumps(dict(fx.record(), tool="other")) + "\n", 1, "not a tarvik record"),
], ids=["echo-only", "no-separator", "garbled", "sequence", "selection", "bad-rate", "junk",
        "cut-line", "condensed-digits", "json-cut", "json-type", "json-tool"])
def test_malformed_files_are_named_with_their_line(tmp_path, text, line, message):
    (tmp_path / "good.txt").write_text(fx.CONDENSED)
    (tmp_path / "bad.txt").write_text(text)
    done = results_tool(["good.txt", "bad.txt"], tmp_path)
    assert done.returncode == 1
    assert done.stdout == ""
    prefix = "tarvik-results: bad.txt:%d: " % line
    assert done.stderr.startswith(prefix)
    if message is None:
        assert done.stderr.startswith(prefix + "broken JSON record (")
    else:
        assert done.stderr == prefix + message + "\n"


def test_tool_output_read_back_from_text_and_json(tmp_path):
    ref = os.path.join(EXAMPLES, "reference_16k.pcm")
    evaluated = os.path.join(EXAMPLES, "evaluated_16k.pcm")
    for extra in (["-v", os.path.join(EXAMPLES, "vad_16k.pcm")], ["-m"], ["-k", "0"]):
        assert run(["-i", ref, "-o", evaluated, "-t", "res.txt", "-r", "16000", "--json",
                    "rec.jsonl", "--quiet"] + extra, cwd=tmp_path).returncode == 0
    done = results_tool(["res.txt", "rec.jsonl"], tmp_path)
    assert done.returncode == 0, done.stderr
    rows = list(csv.DictReader(io.StringIO(done.stdout)))
    text = [r for r in rows if r["source"] == "res.txt"]
    js = [r for r in rows if r["source"] == "rec.jsonl"]
    # The JSON record holds every band of the set; the text the ones with energy.
    shown = [r for r in js if r["layout"] == "condensed" or r["reference_energy"] != "0"]
    assert len(text) == len(shown) > 1 + 3 + 1
    assert sorted({(r["run"], r["layout"]) for r in text}) == [
        ("1", "band_report"), ("2", "condensed"), ("3", "band_report")]
    for t, j in zip(text, shown):
        assert (t["layout"], t["run"]) == (j["layout"], j["run"])
        if t["layout"] == "band_report":
            # A condensed text line carries no command line to take these from.
            for k in ("reference", "band", "lower_hz", "upper_hz", "sampling_frequency",
                      "window_length", "band_set", "vad"):
                assert t[k] == j[k], k
            assert t["db"] == "%.6f" % float(j["db"])
            assert t["percent"] == "%.2f" % float(j["percent"])
        else:
            assert t["lsd_bin"] == "%f" % float(j["lsd_bin"])


def test_plot_of_band_reports_and_condensed_lines(tmp_path):
    (tmp_path / "a.txt").write_text(fx.BAND_VAD + fx.CONDENSED + fx.BAND_K4 + fx.CONDENSED_B2)
    (tmp_path / "b.jsonl").write_text(json.dumps(fx.record()) + "\n")
    done = results_tool(["--plot", "out.png", "a.txt", "b.jsonl"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    with open(tmp_path / "out.png", "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    (tmp_path / "c.txt").write_text("")
    done = results_tool(["--plot", "none.png", "c.txt"], tmp_path)
    assert done.returncode == 1
    assert done.stderr == ("tarvik-results: nothing to plot: no band line and no condensed "
                           "line\n")


def test_plot_without_matplotlib_says_so(tmp_path):
    # A matplotlib that cannot be imported, ahead of the real one.
    (tmp_path / "matplotlib").mkdir()
    (tmp_path / "matplotlib" / "__init__.py").write_text("raise ImportError('absent')\n")
    (tmp_path / "a.txt").write_text(fx.CONDENSED)
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    done = results_tool(["--plot", "out.png", "a.txt"], tmp_path, env=env)
    assert done.returncode == 1
    assert done.stderr == ("tarvik-results: --plot needs matplotlib (Debian package "
                           "python3-matplotlib), which is not installed\n")
    assert not (tmp_path / "out.png").exists()
    # The conversion itself needs no matplotlib.
    assert results_tool(["a.txt"], tmp_path, env=env).returncode == 0
