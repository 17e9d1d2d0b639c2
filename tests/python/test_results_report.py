"""tarvik-results --report: the page opened in headless Chromium (it loads
with no console error, every picture is drawn, the wide table holds the
figures of --summary, the warned groups are named), the Markdown form with
its pictures, the choice of the worst utterances, the paired differences
per level of --within against --paired on each level, the refusals, and
the labels of the plots of batch records."""
import csv
import html.parser
import io
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

import fixtures as fx
from conftest import BINARY, EXAMPLES, RESULTS_TOOL, SOURCE, binary

sys.path.insert(0, os.path.join(SOURCE, "tools"))
from tarvik_results import echo, plots, readers, report, report_run, vocabulary  # noqa: E402

PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
BATCH = os.path.abspath(os.environ.get("TARVIK_BATCH", os.path.join(
    os.path.dirname(BINARY), "tarvik-batch")))
PNG = b"\x89PNG\r\n\x1a\n"


def results_tool(args, cwd, path_dir=None):
    env = dict(os.environ)
    # The worst utterances are measured again by the tarvik on PATH.
    env["PATH"] = (path_dir or os.path.dirname(binary())) + os.pathsep + env.get("PATH", "")
    return subprocess.run([PY, RESULTS_TOOL] + args, cwd=cwd, capture_output=True, text=True,
                          env=env, timeout=600)


def write_records(path, records):
    path.write_text("".join(json.dumps(r) + "\n" for r in records))
    return path.name


def example_records(tmp_path):
    """The example data set measured by tarvik-batch: three conditions of 6
    utterances; the late condition's records carry the delay warning (as
    the batch words it), and one failed pair is added to the quiet one."""
    data = tmp_path / "ds"
    subprocess.run([PY, os.path.join(EXAMPLES, "report", "make_data_set.py"), str(data)],
                   check=True)
    done = subprocess.run([BATCH, "--quiet", "--plan", str(data / "plan.csv"), "--json",
                           str(tmp_path / "batch.jsonl")], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    records = [json.loads(line) for line in (tmp_path / "batch.jsonl").read_text().splitlines()]
    for r in records:
        if r["condition"] == "suppressor_late":
            r["warnings"] = [{"code": "delay", "text": "the evaluated signal lags the "
                              "reference by 40 samples", "lag": 40}]
    records.append(fx.failed_record("suppressor_quiet", "u09.pcm",
                                    "Error opening evaluated input file: gone.pcm !!"))
    return records


def summary_csv(tmp_path, name):
    done = results_tool(["--summary", "--by", "condition", name], tmp_path)
    assert done.returncode == 0, done.stderr
    return list(csv.DictReader(io.StringIO(done.stdout)))


class Cells(html.parser.HTMLParser):
    """The data cells of the page's tables (their data- attributes and
    text), the pictures and any reference to another file or address."""

    def __init__(self):
        super().__init__()
        self.cells, self.images, self.outside = [], [], []
        self.table = None
        self.open_cell = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "table":
            self.table = a.get("id")
        if tag == "td" and "data-mean" in a:
            self.open_cell = dict(a, table=self.table, text="")
        if tag == "img":
            self.images.append(a.get("src", ""))
        for key in ("src", "href"):
            if key in a and not a[key].startswith("data:image/png;base64,"):
                self.outside.append(a[key])
        if tag in ("script", "link", "iframe", "object"):
            self.outside.append(tag)

    def handle_data(self, data):
        if self.open_cell is not None:
            self.open_cell["text"] += data

    def handle_endtag(self, tag):
        if tag == "td" and self.open_cell is not None:
            self.cells.append(self.open_cell)
            self.open_cell = None


def parse(path):
    p = Cells()
    p.feed(path.read_text(encoding="utf-8"))
    return p


def test_report_in_a_browser(tmp_path):
    import browser
    records = example_records(tmp_path)
    name = write_records(tmp_path / "runs.jsonl", records)
    done = results_tool(["--report", "report.html", name, "--by", "condition", "--paired",
                         "suppressor", "suppressor_late", "--worst", "2"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    page = parse(tmp_path / "report.html")
    assert page.outside == []

    # The wide tables hold exactly --summary's rows, at full precision.
    rows = summary_csv(tmp_path, name)
    shown = {(c["data-group"], c["data-figure"]): c for c in page.cells
             if c["table"] in ("wide-table", "band-table")}
    assert sorted(shown) == sorted((r["group"], r["figure"]) for r in rows)
    for r in rows:
        c = shown[(r["group"], r["figure"])]
        assert (c["data-n"], c["data-mean"], c["data-ci-low"], c["data-ci-high"]) == \
            (r["n"], r["mean"], r["ci_low"], r["ci_high"]), r
    snr = shown[("suppressor_late", "seg_snr")]
    assert snr["text"].replace("\u2212", "-").startswith(
        "%.2f [%.2f, %.2f]" % tuple(float(snr[k]) for k in ("data-mean", "data-ci-low",
                                                            "data-ci-high")))

    try:
        b = browser.Browser()
    except browser.Unavailable as e:
        pytest.skip("headless Chromium cannot start here: %s" % e)
    try:
        b.open(str(tmp_path / "report.html"))
        assert b.console_errors() == []
        widths = b.run("return Array.from(document.images).map(i => i.complete ? "
                       "i.naturalWidth : 0)")
        # The summary picture, the forest plot and one per-frame picture
        # per worst utterance (2 to 4 per group).
        assert len(widths) == len(page.images) and 2 + 3 * 2 <= len(widths) <= 2 + 3 * 4
        assert all(w > 0 for w in widths)
        text = b.run("return document.body.innerText")
        row = b.run("return Array.from(document.querySelectorAll('#wide-table tbody tr'))"
                    ".map(r => r.innerText)")
        assert sorted(r.split("\t")[0].strip() for r in row) == [
            "suppressor", "suppressor_late \u26a0 delay", "suppressor_quiet"]
        assert "delay: suppressor_late 6" in text
        # The records' own estimate of the lag that the batch did not apply.
        assert "estimated but not applied in suppressor_late 6 pairs" in text
        assert "1 pair: Error opening evaluated input file (for one, u09.pcm\u2019s: Error " \
            "opening evaluated input file: gone.pcm !!)" in text
        assert "suppressor_late \u2212 suppressor" in text
        b.screenshot(str(tmp_path / "report.png"))
        with open(tmp_path / "report.png", "rb") as f:
            assert f.read(8) == PNG
        keep = os.environ.get("TARVIK_REPORT_SCREENSHOT")
        if keep:
            shutil.copy(tmp_path / "report.png", keep)
        # The check sees a page that reaches outside itself: with the
        # network off, its picture fails to load as a console error.
        (tmp_path / "outside.html").write_text(
            '<!DOCTYPE html><html><body><img src="http://127.0.0.1:9/x.png"></body></html>')
        b.open(str(tmp_path / "outside.html"))
        assert [e["source"] for e in b.console_errors()] == ["network"]
    finally:
        b.close()


def test_markdown_report_writes_its_pictures_beside_it(tmp_path):
    records = example_records(tmp_path)
    name = write_records(tmp_path / "runs.jsonl", records)
    done = results_tool(["--report", "out/r.md", name, "--by", "condition", "--paired",
                         "suppressor", "suppressor_quiet", "--worst", "1"], tmp_path)
    assert (done.returncode, done.stderr) == (1, "tarvik-results: cannot write out/r.md (out "
                                              "is not a directory)\n")
    os.mkdir(tmp_path / "out")
    done = results_tool(["--report", "out/r.md", name, "--by", "condition", "--paired",
                         "suppressor", "suppressor_quiet", "--worst", "1"], tmp_path)
    assert done.returncode == 0, done.stderr
    text = (tmp_path / "out" / "r.md").read_text()
    pictures = re.findall(r"!\[[^\]]*\]\(([^)]+)\)", text)
    # Summary, forest, and per group one or two worst utterances.
    assert pictures[:2] == ["r.summary.png", "r.forest.png"] and 5 <= len(pictures) <= 8
    assert sorted(os.listdir(tmp_path / "out")) == sorted(["r.md"] + pictures)
    for p in pictures:
        with open(tmp_path / "out" / p, "rb") as f:
            assert f.read(8) == PNG
    assert "| suppressor\\_late \u26a0 delay |" in text
    assert "| segmental SNR | all utterances | 6 |" in text


def worst_case_records():
    """Group A of six utterances whose lowest segmental SNR and highest
    distortions are different ones, a null figure, a failed pair; the
    files they name do not exist."""
    snr = [5.0, -2.0, 7.5, None, 1.0, 3.0]
    lsd = [9.0, 4.0, 30.0, 50.0, 2.0, 31.0]
    records = [fx.batch_record("A", "u%d" % k, s, d, d + 1, [-3.0, -6.0], fx.EDGES_K1_16K[:2])
               for k, (s, d) in enumerate(zip(snr, lsd))]
    records.append(fx.failed_record("A", "u9", "Error opening reference input file: x !!"))
    records.append(fx.failed_record("A", "u8", "Error opening reference input file: y !!"))
    return records


def worst_rows(path):
    text = path.read_text()
    table = text.split("<table class=\"worst\">", 1)[1].split("</table>", 1)[0]
    return [[re.sub("<[^>]+>", " ", c).strip() for c in re.findall(r"<td[^>]*>(.*?)</td>", r)]
            for r in re.findall(r"<tr>(.*?)</tr>", table) if "<td" in r]


def test_worst_utterances_and_what_was_run(tmp_path):
    name = write_records(tmp_path / "runs.jsonl", worst_case_records())
    done = results_tool(["--report", "r.html", name, "--by", "condition", "--worst", "2"],
                        tmp_path)
    assert done.returncode == 0, done.stderr
    rows = worst_rows(tmp_path / "r.html")
    # Lowest SNR: u1, u4; highest LSD over bins: u3 (no SNR), u5; by SNR.
    assert [r[:3] for r in rows] == [
        ["u1", "lowest segmental SNR #1", "\u22122.00"],
        ["u4", "lowest segmental SNR #2", "1.00"],
        ["u5", "highest LSD over bins #2", "3.00"],
        ["u3", "highest LSD over bins #1", "\u2013"]]
    text = (tmp_path / "r.html").read_text()
    assert "u1: no per-frame picture (input file not found to measure it again: ref.wav, " \
        "eval.wav, vad.pcm)" in text
    assert "2 in all (A 2), not counted in any figure<br>2 pairs: Error opening reference " \
        "input file (for one, u9\u2019s: Error opening reference input file: x !!)" in text
    # Six pairs of 80000 samples at 16000 Hz.
    assert "<dt>audio measured</dt><dd>0.5 min (30.0 s)</dd>" in text
    assert "<dt>warned pairs</dt><dd>none</dd>" in text

    # A pair whose files hold less than a frame: measured again, no picture.
    head = open(os.path.join(EXAMPLES, "reference_16k.pcm"), "rb").read(200)
    for f in ("r.pcm", "e.pcm"):
        (tmp_path / f).write_bytes(head)
    tiny = fx.batch_record("B", "tiny", 1.0, 2.0, 3.0, [-3.0, -6.0], fx.EDGES_K1_16K[:2])
    tiny.update(command_line=["tarvik", "-i", "r.pcm", "-o", "e.pcm", "-r", "16000"],
                inputs={"reference": {"name": "r.pcm"}, "evaluated": {"name": "e.pcm"},
                        "vad": None, "mask": None})
    name = write_records(tmp_path / "runs.jsonl", worst_case_records() + [tiny])
    done = results_tool(["--report", "r.html", name, "--by", "condition", "--worst", "1"],
                        tmp_path)
    assert done.returncode == 0, done.stderr
    assert "tiny: no per-frame picture (measured again, the pair holds no whole frame)" in \
        (tmp_path / "r.html").read_text()

    done = results_tool(["--report", "r.html", name, "--by", "condition", "--worst", "0"],
                        tmp_path)
    assert done.returncode == 0 and "Worst utterances" not in (tmp_path / "r.html").read_text()


def test_paired_differences_per_level_agree_with_paired_on_each_level(tmp_path):
    records = []
    for level, shift in (("0 dB", 0.0), ("10 dB", 4.0)):
        for k in range(5):
            for condition, gain in (("A", 0.0), ("B", 1.0 + 0.3 * k)):
                r = fx.batch_record(condition, "u%d" % k, 2.0 + shift + gain + 0.1 * k * k,
                                    20.0 - gain, 21.0 - gain, [-2.0 - gain, -5.0],
                                    fx.EDGES_K1_16K[:2])
                r["factors"] = {"snr": level}
                records.append(r)
    name = write_records(tmp_path / "all.jsonl", records)
    done = results_tool(["--report", "r.html", name, "--by", "condition", "--paired", "A",
                         "B", "--within", "snr", "--worst", "0"], tmp_path)
    assert done.returncode == 0, done.stderr
    page = parse(tmp_path / "r.html")
    shown = [c for c in page.cells if c["table"] == "paired-table"]
    assert len(page.images) == 2

    def paired(subset, file):
        write_records(tmp_path / file, subset)
        done = results_tool(["--paired", "A", "B", "--by", "condition", file], tmp_path)
        assert done.returncode == 0, done.stderr
        return {r["figure"]: r["mean_difference"] for r in csv.DictReader(
            io.StringIO(done.stdout))}

    levels = {"0 dB": paired([r for r in records if r["factors"]["snr"] == "0 dB"], "a.jsonl"),
              "10 dB": paired([r for r in records if r["factors"]["snr"] == "10 dB"],
                              "b.jsonl"),
              # Pooled: an utterance of each level is one of its own.
              None: paired([dict(r, utterance=r["utterance"] + r["factors"]["snr"])
                            for r in records], "c.jsonl")}
    text = (tmp_path / "r.html").read_text()
    order = [m for m in re.findall(r"<tr><td>segmental SNR</td><td>([^<]+)</td>", text)]
    assert order == ["snr 0 dB", "snr 10 dB", "pooled"]
    k = 0
    for level, means in levels.items():
        for figure in ("seg_snr", "lsd_bin", "lsd_band", "band_0_db", "band_1_db"):
            assert (shown[k]["data-figure"], shown[k]["data-mean"]) == (figure, means[figure])
            k += 1
    assert k == len(shown)
    assert "snr 10 dB</td><td class=\"num\">5</td>" in text
    assert "<td>none (band gain)</td><td class=\"num\">\u2013</td>" in text


@pytest.mark.parametrize("args,message", [
    (["--report", "r.pdf", "in.jsonl", "--by", "condition"],
     "--report r.pdf: a report is written as .html (one self-contained page) or .md"),
    (["--report", "r.html", "in.jsonl"], "--report needs --by FIELD"),
    (["--report", "r.html", "in.jsonl", "--by", "condition", "--within", "snr"],
     "--within goes with --paired"),
    (["--report", "r.html", "in.jsonl", "--by", "condition", "--summary"],
     "--report writes one page: it takes no --summary"),
    (["--report", "r.html", "in.jsonl", "--by", "condition", "--worst", "-1"],
     "argument --worst: '-1' is not a whole number"),
    (["--summary", "--by", "condition", "--worst", "2", "in.jsonl"],
     "--worst goes with --report"),
    (["--report", "in.jsonl", "in.jsonl", "--by", "condition"],
     "--report in.jsonl is the input in.jsonl; the output would destroy it"),
    (["--report", "r.html", "in.jsonl", "--by", "condition", "--paired", "A", "C"],
     "--paired: no measured record has the value 'C'"),
], ids=["extension", "no-by", "within-alone", "with-summary", "worst", "worst-alone",
        "output-is-input", "no-group"])
def test_report_refusals(tmp_path, args, message):
    write_records(tmp_path / "in.jsonl", [fx.batch_record("A", "u", 1.0, 2.0, 3.0, [-1.0],
                                                          fx.EDGES_K1_16K[:1])])
    before = (tmp_path / "in.jsonl").read_bytes()
    done = results_tool(args, tmp_path)
    assert (done.returncode, done.stdout) == (1, "")
    assert message in done.stderr.splitlines()[-1]
    assert sorted(os.listdir(tmp_path)) == ["in.jsonl"]
    assert (tmp_path / "in.jsonl").read_bytes() == before


def test_plots_of_batch_records_name_condition_utterance_and_pair(tmp_path):
    reader = echo.Echo(vocabulary.load())
    records = [fx.batch_record(c, "spk1/u00.wav", 1.0, 2.0, 3.0, [-1.0], fx.EDGES_K1_16K[:1])
               for c in ("A", "B")]
    records[1]["factors"] = {"snr": "5 dB", "noise": "babble"}
    write_records(tmp_path / "runs.jsonl", records)
    runs = lambda name: list(readers.read_source(str(tmp_path / name), reader))
    assert plots.run_labels(runs("runs.jsonl"), reader) == [
        "A: spk1/u00.wav", "B: spk1/u00.wav (snr=5 dB, noise=babble)"]

    # A per-frame trace's title names its pair and the delay applied, from
    # the record of the run that wrote it.
    (tmp_path / "t.csv").write_text(fx.frame_trace(60))
    rec = fx.record(condition="late", utterance="u07", label=None,
                    command_line=["tarvik", "-i", "ref.wav", "-o", "eval.wav", "-t", "r.txt",
                                  "-r", "16000", "--delay", "auto", "--frames", "t.csv"],
                    delay={"applied": 40, "estimate": None})
    write_records(tmp_path / "rec.jsonl", [records[0], rec])
    os.chdir(tmp_path)
    assert report_run.trace_pair("t.csv", runs("rec.jsonl")) == (
        "late: u07, evaluated eval.wav vs reference ref.wav; delay applied: first 40 samples "
        "of the evaluated dropped (2.5 ms)")
    rec["delay"] = {"applied": 0, "estimate": {"found": True, "lag": -12}}
    write_records(tmp_path / "rec.jsonl", [rec])
    assert report_run.trace_pair("t.csv", runs("rec.jsonl")).endswith(
        "; no delay applied, though the reference lags by 12 samples (0.8 ms) by the estimate")
    done = results_tool(["--plot-frames", "t.csv", "-o", "t.png", "rec.jsonl"], tmp_path)
    assert done.returncode == 0 and done.stderr == ""
    done = results_tool(["--plot-frames", "t.csv", "-o", "u.png", "runs.jsonl"], tmp_path)
    assert done.returncode == 0
    assert "no record in runs.jsonl wrote the trace t.csv (--frames)" in done.stderr


def test_forest_plot_draws_each_level_and_pooled_with_the_better_side(tmp_path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    row = lambda f, better, mean, low, high: [f, "dB", better, 5, mean, low, high, 4]
    levels = [("0 dB", [row("seg_snr", "higher", 1.5, 0.5, 2.5),
                        row("lsd_bin", "lower", -0.5, -1.0, 0.0)], None),
              ("10 dB", [], "snr 10 dB: no record of B, no difference"),
              (None, [row("seg_snr", "higher", 1.0, 0.2, 1.8),
                      row("lsd_bin", "lower", -0.2, -0.9, 0.5)], None)]
    content = report.Content(paired=("A", "B"), within="snr", paired_levels=levels)
    fig = report.plot_forest(plt, content)
    snr, lsd = fig.axes
    assert [t.get_text() for t in snr.get_yticklabels()] == ["snr 0 dB", "snr 10 dB", "pooled"]
    # Each drawn level: its interval as a line and its mean as a marker, at
    # its row; the zero line; the better side written under the axis.
    lines = [(list(l.get_xdata()), list(l.get_ydata())) for l in snr.lines]
    assert ([0.5, 2.5], [0, 0]) in lines and ([1.5], [0]) in lines
    assert ([0.2, 1.8], [2, 2]) in lines and ([1.0], [2]) in lines
    assert not any(y == [1] or y == [1, 1] for _, y in lines)
    assert ([0.0, 0.0], [0, 1]) in lines
    assert snr.get_xlabel() == "B \u2212 A (dB)\n\u2192 B better"
    assert lsd.get_xlabel() == "B \u2212 A (dB)\n\u2190 B better"
    assert "B better in 4 of 5" in [t.get_text() for t in snr.texts]
    plt.close(fig)
