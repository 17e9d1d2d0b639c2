"""tarvik-results: results text files and --json files to one table, the
messages on malformed input, and the plot."""
import csv
import io
import json
import os
import re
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
    # Band numbers in order, edges that do not follow each other: a gap, and
    # an upper edge below the lower.
    (fx.BAND_VAD.replace("( 3750 Hz -  7300 Hz)", "( 3700 Hz -  7300 Hz)"), 4,
     "band line out of sequence (band 1, 3700 Hz - 7300 Hz)"),
    (fx.BAND_VAD.replace("( 3750 Hz -  7300 Hz)", "( 3750 Hz -  3000 Hz)"), 4,
     "band line out of sequence (band 1, 3750 Hz - 3000 Hz)"),
    (fx.BAND_VAD.replace("Only ACTIVE", "all"), 2,
     "frame selection line does not match the echoed -v option"),
    (fx.BAND_VAD.replace(" -r 16000 ", " -r 12000 "), 1,
     "command-line echo of a band report that tarvik could not have run"),
    # A negative frame or window length, also as a 16-bit wrap, is refused by
    # tarvik ("Invalid frame length"): no band report has such an echo.
    (fx.BAND_VAD.replace(" -r 16000 ", " -r 16000 -f -160 "), 1,
     "command-line echo of a band report that tarvik could not have run"),
    (fx.BAND_VAD.replace(" -r 16000 ", " -r 16000 -f 65376 -l 320 "), 1,
     "command-line echo of a band report that tarvik could not have run"),
    (fx.BAND_VAD.replace(" -r 16000 ", " -r 16000 -l -320 "), 1,
     "command-line echo of a band report that tarvik could not have run"),
    (fx.CONDENSED + "hello\n", 2,
     "neither a condensed line nor the command-line echo of a band report"),
    (fx.CONDENSED + fx.CONDENSED[:-1], 2, "last line has no line end (truncated file?)"),
    (fx.CONDENSED + "  2.91,\t26.26,\t29.501648\n", 2,
     "neither a condensed line nor the command-line echo of a band report"),
    (json.dumps(fx.record()) + "\n" + json.dumps(fx.record())[:-9] + "\n", 2, None),
    (json.dumps(fx.record(frames=None)) + "\n", 1, "record with a wrong type for 'frames'"),
    (json.dumps(dict(fx.record(), tool="other")) + "\n", 1, "not a tarvik record"),
    (json.dumps(fx.record()) + "\n" + "[" * 200000 + "\n", 2,
     "broken JSON record (nested too deeply)"),
    ('{"seg_snr": ' * 100000 + "1" + "}" * 100000 + "\n", 1,
     "broken JSON record (nested too deeply)"),
    (json.dumps(dict(fx.failed_record("A", "u"), seg_snr=1.0)) + "\n", 1,
     "record of a failed pair with figures, or with an 'error' that is not a text"),
    (fx.CONDENSED + "x" * (16 << 20) + "\n", 2, "line longer than 16 MiB"),
], ids=["echo-only", "no-separator", "garbled", "sequence", "edge-gap", "edge-reversed",
        "selection", "bad-rate", "negative-frame", "wrapped-frame", "negative-window", "junk",
        "cut-line", "condensed-digits", "json-cut", "json-type", "json-tool", "json-deep-list",
        "json-deep-object", "failed-with-figures", "long-line"])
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


@pytest.mark.parametrize("args", [["good.txt", "none.txt"],
                                  ["--plot-frames", "none.txt", "-o", "t.png"]])
def test_an_input_that_cannot_be_opened_is_named_without_a_line(tmp_path, args):
    (tmp_path / "good.txt").write_text(fx.CONDENSED)
    done = results_tool(args, tmp_path)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "tarvik-results: none.txt: cannot be read (No such file or directory)\n"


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


ECHO_TAIL = "For all Frames\n" + fx.BAND_VAD.split("\n", 2)[2]


# Echo as written, then the names read back or None where the echo is
# ambiguous: a file name holding a blank might swallow a repeated option.
ECHO_CASES = [
    ("./tarvik -i r.pcm -o x -o y.pcm -t r.txt -r 8000 ", None),
    ("./tarvik -i r.pcm -o e.pcm -t junk.txt -r 8000 -l 3 -t set.txt ", None),
    ("./tarvik -i a.pcm -i b.pcm -o e.pcm -t r.txt -r 8000 ", None),
    # A run given -m writes no band report: "-m.pcm" is the rest of a name.
    ("./tarvik -i take -m.pcm -o e.pcm -t r.txt -r 8000 ",
     dict(reference="take -m.pcm", evaluated="e.pcm")),
    # The backslash is escaped as \\; an older echo's lone backslash stays.
    ("./tarvik -i C:\\\\new\\\\x41.pcm -o D:\\data\\e.pcm -t r.txt -r 8000 ",
     dict(reference="C:\\new\\x41.pcm", evaluated="D:\\data\\e.pcm")),
    ("./tarvik -i a\\\\\\n.pcm -o e.pcm -t r.txt -r 8000 ",
     dict(reference="a\\\n.pcm", evaluated="e.pcm")),
    # Options of newer runs; a repeated number makes no name doubtful.
    ("./tarvik -i a.pcm -o e.pcm -t r.txt --frames f 1.csv -r 8000 --delay 37 -k 1 -k 0 ",
     dict(reference="a.pcm", evaluated="e.pcm", results_file="r.txt", band_set="0")),
    ("./tarvik -i a.pcm -o e.pcm --quiet -t r.txt -r 8000 --quiet ",
     dict(reference="a.pcm", results_file="r.txt")),
]


@pytest.mark.parametrize("echo,names", ECHO_CASES)
def test_echo_names_read_back_or_refused_as_ambiguous(tmp_path, echo, names):
    (tmp_path / "r.txt").write_text(echo + "\n" + ECHO_TAIL)
    done = results_tool(["r.txt"], tmp_path)
    if names is None:
        assert (done.returncode, done.stdout) == (1, "")
        assert done.stderr == ("tarvik-results: r.txt:1: ambiguous command-line echo: a file "
                               "name holding a blank may end at more than one option word; "
                               "the run's --json record names its files for sure\n")
        return
    assert done.returncode == 0, done.stderr
    row = list(csv.DictReader(io.StringIO(done.stdout)))[0]
    assert {k: row[k] for k in names} == names


def test_cells_a_spreadsheet_would_evaluate_are_quoted(tmp_path):
    names = {"reference": "=HYPERLINK(\"http://x\")", "evaluated": "+1.pcm",
             "vad": "@SUM(A1)", "mask": "-2+3"}
    rec = fx.record()
    for key, name in names.items():
        rec["inputs"][key] = {"name": name, "bytes": 1}
    rec["command_line"][0] = "=cmd"
    (tmp_path / "r.jsonl").write_text(json.dumps(rec) + "\n")
    (tmp_path / "t.txt").write_text(fx.BAND_VAD.replace("./build/tarvik", "@tarvik").replace(
        "examples/reference_16k.pcm", "\\tref.pcm").replace("examples/evaluated_16k.pcm",
                                                             "\\reval.pcm"))
    done = results_tool(["-o", "out.csv", "r.jsonl", "t.txt"], tmp_path)
    assert done.returncode == 0, done.stderr
    with open(tmp_path / "out.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    j, t = rows[0], rows[2]
    assert (j["reference"], j["evaluated"], j["vad_file"], j["mask_file"]) == \
        ("'=HYPERLINK(\"http://x\")", "'+1.pcm", "'@SUM(A1)", "'-2+3")
    assert j["command_line"].startswith("'=cmd --quiet ")
    assert t["command_line"].startswith("'@tarvik -i ")
    assert (t["reference"], t["evaluated"]) == ("'\tref.pcm", "'\reval.pcm")
    # Figures are numbers, negative ones too, and stay as they are.
    assert (t["db"], t["percent"]) == ("-4.454963", "-64.15")
    # JSON Lines is no spreadsheet: names as they are.
    done = results_tool(["--format", "jsonl", "r.jsonl"], tmp_path)
    assert json.loads(done.stdout.splitlines()[0])["reference"] == names["reference"]


def test_failed_pairs_make_no_row_and_are_counted(tmp_path):
    (tmp_path / "b.jsonl").write_text(
        json.dumps(fx.failed_record("A", "u1")) + "\n" +
        json.dumps(dict(fx.record("condensed"), condition="A", utterance="u2")) + "\n" +
        json.dumps(fx.failed_record("B", "u1")) + "\n")
    done = results_tool(["b.jsonl"], tmp_path)
    assert done.returncode == 0, done.stderr
    rows = list(csv.DictReader(io.StringIO(done.stdout)))
    assert [(r["line"], r["run"], r["layout"]) for r in rows] == [("2", "1", "condensed")]
    assert done.stderr == ("tarvik-results: b.jsonl: 2 records of failed pairs (holding "
                           "'error') make no row\n")


@pytest.mark.parametrize("output", ["same", "symlink", "hardlink", "plot-on-input",
                                    "stdin", "two-outputs"])
def test_output_that_is_an_input_is_refused(tmp_path, output):
    text = fx.CONDENSED + fx.BAND_VAD
    (tmp_path / "r.txt").write_text(text)
    args, stdin = ["-o", "r.txt", "r.txt"], None
    if output == "symlink":
        os.symlink("r.txt", tmp_path / "link.csv")
        args = ["-o", "link.csv", "r.txt"]
    elif output == "hardlink":
        os.link(tmp_path / "r.txt", tmp_path / "hard.csv")
        args = ["-o", "hard.csv", "r.txt"]
    elif output == "plot-on-input":
        os.rename(tmp_path / "r.txt", tmp_path / "r.png")
        args = ["--plot", "r.png", "r.png"]
    elif output == "stdin":
        stdin = open(tmp_path / "r.txt")
        args = ["-o", "r.txt", "-"]
    elif output == "two-outputs":
        args = ["-o", "t.png", "--plot", "./t.png", "r.txt"]
    try:
        done = subprocess.run([PY, RESULTS_TOOL] + args, cwd=tmp_path, capture_output=True,
                              text=True, stdin=stdin)
    finally:
        if stdin:
            stdin.close()
    assert (done.returncode, done.stdout) == (1, "")
    expected = {"same": "-o r.txt is the input r.txt",
                "symlink": "-o link.csv is the input r.txt",
                "hardlink": "-o hard.csv is the input r.txt",
                "plot-on-input": "--plot r.png is the input r.png",
                "stdin": "-o r.txt is the input standard input",
                "two-outputs": "-o t.png and --plot ./t.png name the same file"}[output]
    if output != "two-outputs":
        expected += "; the output would destroy it"
    assert done.stderr == "tarvik-results: %s\n" % expected
    for name in os.listdir(tmp_path):
        assert (tmp_path / name).read_text() == text
    assert len(os.listdir(tmp_path)) == {"symlink": 2, "hardlink": 2}.get(output, 1)


def test_unknown_picture_format_and_failed_plot_leave_nothing(tmp_path):
    (tmp_path / "a.txt").write_text(fx.BAND_VAD)
    for name in ("x.txt", "x.jpg", "x"):
        done = results_tool(["--plot", name, "a.txt"], tmp_path)
        assert (done.returncode, done.stdout) == (1, "")
        assert done.stderr == ("tarvik-results: --plot %s: unknown picture format; the name "
                               "must end in .png, .svg or .pdf (PNG, SVG, PDF)\n" % name)
    assert os.listdir(tmp_path) == ["a.txt"]
    # A picture cut short by a file size limit: the old picture stays, and
    # no partial file is left beside it.
    (tmp_path / "old.png").write_bytes(b"old picture")
    import resource

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (2048, 2048))
    done = subprocess.run([PY, RESULTS_TOOL, "--plot", "old.png", "a.txt"], cwd=tmp_path,
                          capture_output=True, text=True, preexec_fn=limit)
    assert done.returncode == 1
    assert done.stderr == "tarvik-results: cannot write old.png (File too large)\n"
    assert sorted(os.listdir(tmp_path)) == ["a.txt", "old.png"]
    assert (tmp_path / "old.png").read_bytes() == b"old picture"


def test_plot_of_more_runs_than_can_be_read_side_by_side(tmp_path):
    (tmp_path / "a.txt").write_text(fx.CONDENSED * 201)
    done = results_tool(["--plot", "p.png", "a.txt"], tmp_path)
    assert done.returncode == 1
    assert done.stderr == ("tarvik-results: --plot: more than 200 runs are past reading side "
                           "by side; --summary --by FIELD --plot draws their means with "
                           "intervals\n")
    assert os.listdir(tmp_path) == ["a.txt"]


def test_table_of_more_runs_than_a_plot_takes(tmp_path):
    # The plot's limit of 200 runs is the plot's alone.
    rows = table(tmp_path, [fx.CONDENSED * 201])
    assert [r["run"] for r in rows] == [str(k) for k in range(1, 202)]
    assert {r["lsd_band"] for r in rows} == {"29.501648"}


def svg_texts(path):
    """The texts of a plot saved as SVG (matplotlib writes each text's
    characters in a comment beside its glyphs)."""
    with open(path, encoding="utf-8") as f:
        return re.findall(r"<!-- (.*?) -->", f.read())


# runs, bars in the panel, whether each bar carries its value: a band panel
# labels up to 24 bars, a condensed panel up to 12 runs (3 bars each).
@pytest.mark.parametrize("text,runs,labelled", [
    (fx.BAND_VAD, 8, True),      # 8 runs x 3 bands = 24 bars
    (fx.BAND_VAD, 9, False),     # 27 bars
    (fx.CONDENSED, 12, True),
    (fx.CONDENSED, 13, False),
])
def test_value_labels_of_the_plot_bars(tmp_path, text, runs, labelled):
    (tmp_path / "a.txt").write_text(text * runs)
    done = results_tool(["--plot", "p.svg", "a.txt"], tmp_path)
    assert done.returncode == 0, done.stderr
    texts = svg_texts(tmp_path / "p.svg")
    values = ["-4.5", "-6.5", "-17.6"] if text == fx.BAND_VAD else ["2.91", "26.26", "29.50"]
    assert [texts.count(v) for v in values] == [runs if labelled else 0] * 3
