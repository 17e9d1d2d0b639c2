"""End-to-end tests of tarvik-batch: its figures, reports and refusals
against single tarvik runs on the same pairs, the plan and directory
inputs, resume after an interrupted batch, shards and the progress display."""
import json
import os
import pty
import re
import shutil
import signal as signals
import subprocess
import time
from pathlib import Path

import pytest

import jsonschema

from conftest import SCHEMA, binary, fifo, pcm_bytes, signal, wav_bytes, write

BATCH = os.path.abspath(os.environ.get("TARVIK_BATCH", os.path.join(
    os.path.dirname(binary()), "tarvik-batch")))


def batch(args, cwd, timeout=300, **kwargs):
    return subprocess.run([BATCH] + list(args), cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout, **kwargs)


def tarvik(words, cwd):
    """tarvik with argv[0] "tarvik", as the batch's reports echo it."""
    return subprocess.run(["tarvik"] + list(words), executable=binary(), cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120)


def records(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data == b"" or data.endswith(b"\n")
    return [json.loads(line) for line in data.decode("utf-8", "surrogateescape").splitlines()]


def write_plan(path, header, rows):
    with open(path, "w", newline="") as f:
        f.write(header + "\n")
        for row in rows:
            f.write(row + "\n")
    return path


@pytest.fixture
def signals_dir(tmp_path):
    """Two one-second 16 kHz pairs (raw and WAV), an 8 kHz WAV pair, a VAD
    file and a mask file."""
    ref, out = signal(16000, 1), signal(16000, 2, 0.6)
    write(tmp_path / "ref.pcm", pcm_bytes(ref))
    write(tmp_path / "out.pcm", pcm_bytes(out))
    write(tmp_path / "ref.wav", wav_bytes(pcm_bytes(ref), 16000))
    write(tmp_path / "out.wav", wav_bytes(pcm_bytes(out), 16000))
    write(tmp_path / "ref8.wav", wav_bytes(pcm_bytes(signal(8000, 3)), 8000))
    write(tmp_path / "out8.wav", wav_bytes(pcm_bytes(signal(8000, 4, 0.5)), 8000))
    write(tmp_path / "vad.pcm", pcm_bytes([(n // 7) % 2 for n in range(50)]))
    write(tmp_path / "mask.pcm", pcm_bytes([1 if (n // 960) % 3 else 0 for n in range(16000)]))
    # out.pcm 37 samples late.
    write(tmp_path / "late.pcm", pcm_bytes([3, -2] * 18 + [1] + out[:-37]))
    return tmp_path


# Rows of a plan (condition, reference, evaluated, rate, options) and the
# words of the same pair's single tarvik run.
PAIRS = [
    ("bands", "ref.pcm", "out.pcm", "16000", "", ["-r", "16000"]),
    ("condensed", "ref.pcm", "out.pcm", "16000", "-m", ["-r", "16000", "-m"]),
    ("fine_vad", "ref.pcm", "out.pcm", "16000", "-k 0 -v vad.pcm",
     ["-r", "16000", "-k", "0", "-v", "vad.pcm"]),
    ("mask", "ref.pcm", "out.pcm", "16000", "-m -s mask.pcm -b 1",
     ["-r", "16000", "-m", "-s", "mask.pcm", "-b", "1"]),
    ("frames", "ref.pcm", "out.pcm", "16000", "-f 160 -l 500 -k 4 -w 7",
     ["-r", "16000", "-f", "160", "-l", "500", "-k", "4", "-w", "7"]),
    # An audio file's header gives the rate.
    ("wav", "ref.wav", "out.wav", "", "-k 5", ["-r", "16000", "-k", "5"]),
    ("wav8", "ref8.wav", "out8.wav", "", "-m", ["-r", "8000", "-m"]),
    ("mixed", "ref.wav", "out.pcm", "", "", ["-r", "16000"]),
    ("delay", "ref.pcm", "late.pcm", "16000", "--delay 37 -m", ["-r", "16000", "--delay", "37", "-m"]),
    ("late", "ref.pcm", "late.pcm", "16000", "-k 0", ["-r", "16000", "-k", "0"]),
]


def pair_words(reference, evaluated, results, words):
    return ["-i", reference, "-o", evaluated, "-t", results] + words


# The batch's own tarvik options, for every pair (before a row's).
@pytest.mark.parametrize("batch_words", [[], ["--delay", "auto", "--pipe-memory", "64"],
                                         ["--delay", "-37"]])
def test_figures_and_reports_are_those_of_single_tarvik_runs(signals_dir, batch_words):
    d = signals_dir
    write_plan(d / "plan.csv", "condition,reference,evaluated,rate,options",
               ["%s,%s,%s,%s,%s" % p[:5] for p in PAIRS])
    # One thread: the reports in plan order; the figures do not depend on it.
    done = batch(batch_words + ["--quiet", "--plan", "plan.csv", "--json", "batch.jsonl", "-t",
                                "batch.txt", "-j", "1"], cwd=d)
    assert (done.returncode, done.stderr) == (0, b"")
    for condition, ref, out, rate, options, words in PAIRS:
        words = words[:2] + batch_words + words[2:]
        single = tarvik(pair_words(ref, out, "single.txt", words) + ["--json", "single.jsonl"],
                        cwd=d)
        assert single.returncode == 0, single.stdout
    assert (d / "batch.txt").read_bytes() == (d / "single.txt").read_bytes().replace(
        b"single.txt", b"batch.txt").replace(b" --json single.jsonl ", b" ")
    got = records(d / "batch.jsonl")
    want = records(d / "single.jsonl")
    assert [r["condition"] for r in got] == [p[0] for p in PAIRS]
    with open(SCHEMA) as f:
        validator = jsonschema.Draft202012Validator(json.load(f))
    for g, w in zip(got, want):
        assert list(g)[:3] == ["condition", "utterance", "label"]
        validator.validate({k: v for k, v in g.items() if k not in ("condition", "utterance", "label")})
        assert g.pop("utterance") == PAIRS[[p[0] for p in PAIRS].index(g.pop("condition"))][1]
        assert g.pop("label") is None
        words = g.pop("command_line")
        assert [w.replace("batch.txt", "single.txt") for w in words] == w.pop("command_line")[:-2]
        assert g == w


def test_threads_give_the_same_records(signals_dir):
    d = signals_dir
    rows = ["%s%d,%s,%s,%s,%s" % (p[0], k, *p[1:5]) for k in range(6) for p in PAIRS]
    write_plan(d / "plan.csv", "condition,reference,evaluated,rate,options", rows)
    one = batch(["--quiet", "--plan", "plan.csv", "--json", "one.jsonl", "-t", "r.txt", "-j", "1"],
                cwd=d)
    many = batch(["--quiet", "--plan", "plan.csv", "--json", "many.jsonl", "-t", "r.txt", "-j",
                  "7"], cwd=d)
    assert one.returncode == many.returncode == 0
    key = lambda r: r["condition"]
    assert sorted(records(d / "many.jsonl"), key=key) == sorted(records(d / "one.jsonl"), key=key)
    # Every report whole in the shared results file: the second batch's
    # reports are the first one's, in another order.
    reports = re.findall(r"tarvik [^\n]*\n.*?\n-{110}\n\n|[^\n]*,\t[^\n]*\n",
                         (d / "r.txt").read_text(), re.S)
    assert "".join(reports) == (d / "r.txt").read_text()
    assert len(reports) == 2 * len(rows)
    assert sorted(reports[len(rows):]) == sorted(reports[:len(rows)])


# A failing pair: plan row fields, tarvik's words, and the text of both
# (None: tarvik's last console lines).
REFUSALS = [
    ("missing", "nothing.pcm", "out.pcm", "16000", "", None),
    ("band_set", "ref.pcm", "out.pcm", "16000", "-k 9", None),
    ("frame", "ref.pcm", "out.pcm", "16000", "-f -5", None),
    ("rate", "ref.pcm", "out.pcm", "11025", "",
     "Incorrect sampling frequency specified. (the plan's rate column gives 11025; the "
     "sampling frequency must be 8000, 16000, 32000 or 48000 Hz)"),
    ("vad_missing", "ref.pcm", "out.pcm", "16000", "-v novad.pcm", None),
    ("vad_short", "ref.pcm", "out.pcm", "16000", "-v short.pcm", None),
    ("mask_short", "ref.pcm", "out.pcm", "16000", "-s short.pcm", None),
    ("preroll", "tiny.pcm", "out.pcm", "16000", "-f 10 -l 400", None),
    ("stereo", "stereo.wav", "out.pcm", "16000", "", None),
    ("wav_rate", "ref8.wav", "out8.wav", "16000", "", None),
    ("delay_word", "ref.pcm", "out.pcm", "16000", "--delay 5x", None),
    ("pipe_memory", "ref.pcm", "out.pcm", "16000", "--pipe-memory 0", None),
    ("masked", "ref.pcm", "out.pcm", "16000", "-s zeros.pcm",
     "no frame was measured (50 frames read): the mask file masks every frame"),
    ("inactive", "ref.pcm", "out.pcm", "16000", "-v zeros.pcm",
     "no frame was measured (50 frames read): the VAD file marks every measured frame inactive"),
    ("empty", "empty.pcm", "out.pcm", "16000", "",
     "no frame was measured (0 frames read): the inputs hold no whole frame after the pre-roll"),
    ("delay_long", "ref.pcm", "out.pcm", "16000", "--delay 15700",
     "no frame was measured (0 frames read): the inputs hold no whole frame after the pre-roll"),
    ("no_rate", "ref.pcm", "out.pcm", "", "",
     "no sampling frequency for the headerless signals ref.pcm and out.pcm: give the plan's "
     "rate column or -r"),
]


def test_failed_pairs_are_records_with_tarvik_s_reason(signals_dir):
    d = signals_dir
    write(d / "short.pcm", pcm_bytes([1] * 20))
    write(d / "tiny.pcm", pcm_bytes([5] * 30))
    write(d / "zeros.pcm", pcm_bytes([0] * 16000))
    write(d / "empty.pcm", b"")
    write(d / "stereo.wav", wav_bytes(pcm_bytes(signal(3200, 5)), 16000, channels=2))
    rows = ["%s,%s,%s,%s,%s" % r[:5] for r in REFUSALS] + ["good,ref.pcm,out.pcm,16000,-m"]
    write_plan(d / "plan.csv", "condition,reference,evaluated,rate,options", rows)
    done = batch(["--plan", "plan.csv", "--json", "b.jsonl", "-t", "b.txt", "-j", "4"], cwd=d)
    assert done.returncode == 1
    assert done.stderr.decode().splitlines()[-1] == (
        'tarvik-batch: %d of %d pairs failed; the reasons are in b.jsonl (the records with an '
        '"error" field)' % (len(REFUSALS), len(REFUSALS) + 1))
    got = {r["condition"]: r for r in records(d / "b.jsonl")}
    assert set(got["good"]) > {"seg_snr", "bands"} and "error" not in got["good"]
    # Nothing of a failed pair reaches the results file.
    assert (d / "b.txt").read_text().count("\n") == 1
    for condition, ref, out, rate, options, text in REFUSALS:
        r = got[condition]
        assert set(r) == {"condition", "utterance", "label", "error"}, condition
        if text is None:
            single = tarvik(["--quiet", "-i", ref, "-o", out, "-t", "s.txt", "-r", rate] + options.split(),
                            cwd=d)
            assert single.returncode == 1
            console = "\n" + single.stdout.decode().rstrip("\n") + "\n"
            error = r["error"]
            if " !! (" in error:
                # The system's reason, which the single run gives on standard error.
                error, reason = error[:-1].split(" !! (")
                error += " !!"
                assert single.stderr.decode().endswith(": %s\n" % reason), condition
            assert error and "\n" + error + "\n" in console, (condition, r["error"])
            assert "\n" not in r["error"] or condition == "mask_short"
        else:
            assert r["error"] == text


def test_plan_fields_quoted_labelled_and_crlf(signals_dir):
    d = signals_dir
    os.mkdir(d / "sub dir")
    write(d / "sub dir" / "a,b.pcm", pcm_bytes(signal(3200, 9)))
    (d / "plan.csv").write_bytes(
        b'label,condition,evaluated,reference,options\r\n'
        b'"say ""hi""",c1,"sub dir/a,b.pcm",ref.pcm,"-m\r\n-k 0"\r\n'
        b'\r\n'
        b'u2,c1,out.pcm,ref.pcm,\r\n')
    done = batch(["--quiet", "--plan", "plan.csv", "--json", "b.jsonl", "-r", "16000"], cwd=d)
    assert done.returncode == 0, done.stderr
    # Records come in the order the pairs finish, which the threads decide.
    got = sorted(records(d / "b.jsonl"), key=lambda r: r["utterance"] != 'say "hi"')
    assert [(r["condition"], r["utterance"], r["label"], r["layout"]) for r in got] == [
        ("c1", 'say "hi"', 'say "hi"', "condensed"), ("c1", "u2", "u2", "band_report")]
    assert got[0]["inputs"]["evaluated"]["name"] == "sub dir/a,b.pcm"
    assert got[0]["settings"]["band_set"] == 0


@pytest.mark.parametrize("start, end", [(b"", b"\n"), (b"", b"\r\n"), (b"\xef\xbb\xbf", b"\r\n")],
                         ids=["lf", "crlf", "bom_crlf"])
def test_the_last_row_without_a_line_end_and_a_byte_order_mark_are_read(signals_dir, start, end):
    # A spreadsheet's export may end without a line end and start with a
    # UTF-8 byte order mark; the last row, quoted or not, is a pair all the same.
    d = signals_dir
    for last in (b"c1,u3,ref.pcm,out.pcm", b'c1,u3,ref.pcm,"out.pcm"'):
        (d / "plan.csv").write_bytes(start + b"condition,label,reference,evaluated" + end +
                                     b"c1,u1,ref.pcm,out.pcm" + end + last)
        if os.path.exists(d / "b.jsonl"):
            os.remove(d / "b.jsonl")
        done = batch(["--quiet", "--plan", "plan.csv", "--json", "b.jsonl", "-r", "16000"], cwd=d)
        assert done.returncode == 0, done.stderr
        assert sorted(r["utterance"] for r in records(d / "b.jsonl")) == ["u1", "u3"]


def test_names_outside_utf8_are_recorded_as_the_tool_records_them_and_resume(signals_dir):
    # A control character and a byte outside UTF-8 in the condition and
    # label: the record writes them as tarvik's --json does (\u0009, the
    # surrogate escape \udcff), and --resume knows the pair by them.
    d = signals_dir
    (d / "plan.csv").write_bytes(b"condition,reference,evaluated,rate,label\n"
                                 b"\"c\xff\tx\",ref.pcm,out.pcm,16000,u\xe9\\\n")
    done = batch(["--quiet", "--plan", "plan.csv", "--json", "b.jsonl"], cwd=d)
    assert done.returncode == 0, done.stderr
    line = (d / "b.jsonl").read_bytes()
    assert line.startswith(b'{"condition":"c\\udcff\\u0009x","utterance":"u\\udce9\\\\",'
                           b'"label":"u\\udce9\\\\","tool":"tarvik",')
    again = batch(["--plan", "plan.csv", "--json", "b.jsonl", "--resume"], cwd=d)
    assert again.returncode == 0
    assert b"0 pairs measured (1 recorded before)" in again.stderr


@pytest.mark.parametrize("plan, message", [
    ("condition,reference\nc,ref.pcm\n", "plan.csv:1: no column 'evaluated'"),
    ("condition,reference,evaluated\n", "plan.csv: the plan has no pair (a header line and no "
     "row)"),
    ("condition,reference,evaluated,,snr\nc,ref.pcm,out.pcm,a,5\n", "plan.csv:1: column 4 has no "
     "name (a column beyond condition, reference, evaluated, rate, options and label is a factor, "
     "such as system or snr, and is named)"),
    ("condition,reference,evaluated,snr,snr\nc,ref.pcm,out.pcm,0,5\n",
     "plan.csv:1: column 'snr' given twice"),
    ("condition,utterance,reference,evaluated\nc,u1,ref.pcm,out.pcm\n", "plan.csv:1: column "
     "'utterance' would be taken for the record's own utterance: give the utterance's name in "
     "the label column"),
    ("condition,reference,evaluated\nc,ref.pcm,out.pcm\nc,ref.pcm,x.pcm\n",
     "plan.csv:3: condition 'c' with utterance 'ref.pcm' is already on line 2 (give the rows "
     "labels that tell them apart)"),
    ("condition,reference,evaluated,options\nc,ref.pcm,out.pcm,-x 1\n",
     "plan.csv:2: options: unknown option -x"),
    ("condition,reference,evaluated,options\nc,ref.pcm,out.pcm,-o x.pcm\n",
     "plan.csv:2: options: -o is the batch's to give, not an option of a pair"),
    ("condition,reference,evaluated,options\nc,ref.pcm,out.pcm,--frames f.txt\n",
     "plan.csv:2: options: --frames writes one trace per run: not a batch option"),
    ("condition,reference,evaluated,options\nc,ref.pcm,out.pcm,--threads 2\n",
     "plan.csv:2: options: --threads is not a batch option: the batch's threads are -j"),
    ("condition,reference,evaluated,options\nc,ref.pcm,out.pcm,--json x.jsonl\n",
     "plan.csv:2: options: --json is the batch's to give, not an option of a pair"),
    ("condition,reference,evaluated,options\nc,ref.pcm,out.pcm,--delays 3\n",
     "plan.csv:2: options: not a tarvik option: --delays"),
    ("condition,reference,evaluated\nc,ref.pcm,\"out.pcm\n", "plan.csv:2: a quoted field is "
     "not closed"),
    ("condition,reference,evaluated\nc,ref.pcm\n", "plan.csv:2: the row has 2 fields, the "
     "header 3"),
])
def test_malformed_plan_is_refused_before_any_pair(signals_dir, plan, message):
    (signals_dir / "plan.csv").write_text(plan)
    done = batch(["--plan", "plan.csv", "--json", "b.jsonl"], cwd=signals_dir)
    assert done.returncode == 1
    assert done.stderr.decode() == "tarvik-batch: " + message + "\n"
    assert not os.path.exists(signals_dir / "b.jsonl")


# A setting of the batch's own command line that tarvik refuses: one line
# before any pair runs, tarvik's text with the option and its word, and no
# output file; also where a row gives the option again, or a rate that the
# batch's -r is not used for. The scan's refusal (-k) comes first, as in
# tarvik; without -r the settings are checked at every rate alike (the WAV
# rows take theirs from the header).
@pytest.mark.parametrize("words, message", [
    (["-k", "9"], "-k 9: Invalid Set Chosen: 9"),
    (["-f", "-5", "-m"], "Invalid frame length: -f -5 (the frame length must be 1 to 4096 samples)"),
    (["-l", "-3x"], "Invalid FFT length: -l -3x (the FFT length must be 1 to 4096 samples)"),
    (["-b", "26"], "Invalid first band: -b 26 (the first band must be 0 to 25)"),
    (["-r", "11025"], "-r 11025: Incorrect sampling frequency specified."),
    (["-r", "8000", "-f", "-5", "-k", "12"], "-k 12: Invalid Set Chosen: 12"),
    (["-r", "44100", "-b", "-1"], "-r 44100: Incorrect sampling frequency specified."),
    (["--delay", "auto", "--delay", "1e3"], "Invalid delay: --delay 1e3 (a whole number of "
     "samples, at most 1000000000 either way, or auto)"),
    (["--pipe-memory", "0"], "Invalid pipe memory bound: --pipe-memory 0 (a whole number of "
     "MiB, 1 to 1048576)"),
    # A file every pair would fail to open, in tarvik's words; the first
    # failure met, as tarvik meets them.
    (["-v", "vad.pcm", "-v", "novad.pcm", "-k", "9"], "Error opening VAD input file: novad.pcm !!"),
    (["-k", "9", "-s", "."], "-k 9: Invalid Set Chosen: 9"),
    (["-s", "."], "Error opening mask input file: . !!"),
])
def test_a_refused_setting_of_the_batch_is_refused_once_before_any_pair(signals_dir, words,
                                                                         message):
    d = signals_dir
    write_plan(d / "plan.csv", "condition,reference,evaluated,rate,options",
               ["a,ref.pcm,out.pcm,16000,-f 160 -l 320 -b 1", "b,ref.wav,out.wav,,",
                "c,ref8.wav,out8.wav,,-m"])
    done = batch(words + ["--plan", "plan.csv", "--json", "b.jsonl", "-t", "b.txt"], cwd=d)
    assert (done.returncode, done.stdout, done.stderr.decode()) == (
        1, b"", "tarvik-batch: " + message + "\n")
    assert not os.path.exists(d / "b.jsonl") and not os.path.exists(d / "b.txt")


def test_tarvik_options_the_batch_cannot_give_every_pair_are_refused_with_the_reason(signals_dir):
    d = signals_dir
    write_plan(d / "plan.csv", "condition,reference,evaluated,rate", ["a,ref.pcm,out.pcm,16000"])
    for words, message in [(["--frames", "f.txt"], "--frames writes one trace per run: not a "
                            "batch option"),
                           (["--threads", "2"], "--threads is not a batch option: the batch's "
                            "threads are -j"),
                           (["--delay"], "--delay needs a value")]:
        done = batch(["--plan", "plan.csv", "--json", "b.jsonl"] + words, cwd=d)
        assert done.returncode == 1
        assert done.stderr.decode().startswith("tarvik-batch: " + message + "\nUsage: ")
        assert not os.path.exists(d / "b.jsonl")


@pytest.mark.skipif(not shutil.which("sox"), reason="needs sox to write a FLAC file")
def test_the_pipe_memory_bound_of_the_batch_and_of_a_row_apply(signals_dir):
    # FLAC through a pipe is held whole in memory: 2 MiB and more of it
    # pass a row's bound of 8 MiB, not the batch's of 1 MiB.
    d = signals_dir
    noise = signal(8000 * 200, 6)
    write(d / "long.pcm", pcm_bytes(noise))
    subprocess.run(["sox", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1",
                    "-L", str(d / "long.pcm"), str(d / "long.flac")], check=True)
    flac = (d / "long.flac").read_bytes()
    assert len(flac) > 2 << 20
    fifo(d, "a.fifo", flac)
    fifo(d, "b.fifo", flac)
    write_plan(d / "plan.csv", "condition,reference,evaluated,options",
               ["bounded,long.pcm,a.fifo,", "raised,long.pcm,b.fifo,--pipe-memory 8"])
    done = batch(["--quiet", "--pipe-memory", "1", "-r", "8000", "-m", "--plan", "plan.csv",
                  "--json", "b.jsonl"], cwd=d)
    assert done.returncode == 1
    got = {r["condition"]: r for r in records(d / "b.jsonl")}
    assert got["bounded"]["error"] == (
        "Unusable evaluated input file: a.fifo: FLAC audio through a pipe is held whole in "
        "memory to be decoded, and it holds more than 1 MiB (give it as a file, or raise the "
        "bound with --pipe-memory MIB)")
    assert "error" not in got["raised"] and got["raised"]["inputs"]["evaluated"]["bytes"] is None


@pytest.mark.parametrize("plan, message", [
    ("none.csv", "cannot open the plan none.csv: No such file or directory"),
    ("plans", "cannot open the plan plans: Is a directory"),
])
def test_a_plan_that_cannot_be_read_is_named_with_the_reason(signals_dir, plan, message):
    os.mkdir(signals_dir / "plans")
    done = batch(["--plan", plan, "--json", "b.jsonl"], cwd=signals_dir)
    assert (done.returncode, done.stderr.decode()) == (1, "tarvik-batch: " + message + "\n")
    assert not os.path.exists(signals_dir / "b.jsonl")


def test_directories_are_paired_by_relative_path(signals_dir):
    d = signals_dir
    for name in ("refs", "refs/sub", "A", "A/sub", "B"):
        os.mkdir(d / name)
    for side in ("refs", "A", "B"):
        write(d / side / "one.pcm", (d / ("ref.pcm" if side == "refs" else "out.pcm")).read_bytes())
    write(d / "refs" / "sub" / "two.wav", (d / "ref.wav").read_bytes())
    write(d / "A" / "sub" / "two.wav", (d / "out.wav").read_bytes())
    write(d / "A" / "extra.pcm", b"\0\0")
    write(d / "refs" / ".hidden", b"")
    done = batch(["--quiet", "-r", "16000", "-m", "--reference", "refs", "--evaluated", "A=A",
                  "--evaluated", "B=B", "--json", "b.jsonl"], cwd=d)
    assert done.returncode == 1
    got = [(r["condition"], r["utterance"], r.get("error"), r.get("layout")) for r in
           records(d / "b.jsonl")]
    assert sorted(got) == [
        ("A", "extra.pcm", "no reference file refs/extra.pcm for A/extra.pcm", None),
        ("A", "one.pcm", None, "condensed"),
        ("A", "sub/two.wav", None, "condensed"),
        ("B", "one.pcm", None, "condensed"),
        ("B", "sub/two.wav", "no evaluated file B/sub/two.wav for refs/sub/two.wav", None),
    ]
    assert b"2 of 5 pairs failed" in done.stderr
    # A resumed batch runs nothing, and still fails with the failures recorded before.
    again = batch(["--resume", "-r", "16000", "-m", "--reference", "refs", "--evaluated", "A=A",
                   "--evaluated", "B=B", "--json", "b.jsonl"], cwd=d)
    assert again.returncode == 1
    assert again.stderr.decode().splitlines()[-1].startswith(
        "tarvik-batch: 2 of 5 pairs failed (5 recorded before, of them 2 failed); ")
    assert len(records(d / "b.jsonl")) == 5


def many_pairs_plan(d, count):
    rows = ["c%d,ref.pcm,out.pcm,16000,%s,u%d" % (k % 3, "-m" if k % 2 else "-k 0", k)
            for k in range(count)]
    return write_plan(d / "plan.csv", "condition,reference,evaluated,rate,options,label", rows)


def test_resume_cuts_a_torn_last_line_and_runs_only_what_is_missing(signals_dir):
    d = signals_dir
    many_pairs_plan(d, 30)
    args = ["--quiet", "--plan", "plan.csv", "-j", "3"]
    assert batch(args + ["--json", "whole.jsonl"], cwd=d).returncode == 0
    whole = (d / "whole.jsonl").read_bytes().splitlines(keepends=True)
    # Eleven records and half of the twelfth, as a kill during a write leaves them.
    write(d / "cut.jsonl", b"".join(whole[:11]) + whole[11][:len(whole[11]) // 2])
    again = batch(args + ["--json", "cut.jsonl"], cwd=d)
    assert again.returncode == 1 and b"holds records already: give --resume" in again.stderr
    resumed = batch(args + ["--json", "cut.jsonl", "--resume"], cwd=d)
    assert resumed.returncode == 0, resumed.stderr
    assert resumed.stderr.decode() == (
        "tarvik-batch: cut.jsonl: removed the cut-off last line (%d bytes) that an interrupted "
        "batch left\n" % (len(whole[11]) // 2))
    key = lambda r: r["label"]
    assert sorted(records(d / "cut.jsonl"), key=key) == sorted(records(d / "whole.jsonl"), key=key)
    # Nothing left to run.
    last = batch(["--plan", "plan.csv", "--json", "cut.jsonl", "--resume"], cwd=d)
    assert last.returncode == 0
    assert b"0 pairs measured (30 recorded before)" in last.stderr


@pytest.mark.parametrize("sig", [signals.SIGKILL, signals.SIGTERM, signals.SIGINT])
def test_an_interrupted_batch_resumes_with_every_pair_once(signals_dir, sig):
    d = signals_dir
    count = 600
    many_pairs_plan(d, count)
    args = [BATCH, "--quiet", "--plan", "plan.csv", "--json", "b.jsonl", "-t", "b.txt", "-j", "4"]
    proc = subprocess.Popen(args, cwd=d, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.time() + 60
    while time.time() < deadline and (not os.path.exists(d / "b.jsonl") or
                                      os.path.getsize(d / "b.jsonl") < 20000):
        time.sleep(0.005)
    proc.send_signal(sig)
    _, err = proc.communicate(timeout=120)
    if proc.returncode == 0:
        pytest.skip("the batch ended before the signal")
    assert proc.returncode == {signals.SIGINT: 130}.get(sig, -sig), err
    if sig == signals.SIGINT:
        assert b"interrupted: the pairs in flight finish" in err
        assert b"run the same command with --resume to run the rest" in err
    else:
        assert err == b""
    resumed = batch(args[1:] + ["--resume"], cwd=d)
    assert resumed.returncode == 0, resumed.stderr
    labels = [r["label"] for r in records(d / "b.jsonl")]
    assert sorted(labels) == sorted("u%d" % k for k in range(count))
    assert all("error" not in r for r in records(d / "b.jsonl"))


def test_shards_split_the_pairs_deterministically(signals_dir):
    d = signals_dir
    many_pairs_plan(d, 20)
    args = ["--quiet", "--plan", "plan.csv"]
    assert batch(args + ["--json", "all.jsonl"], cwd=d).returncode == 0
    shares = []
    for k in (1, 2, 3):
        assert batch(args + ["--shard", "%d/3" % k, "--json", "s%d.jsonl" % k], cwd=d).returncode == 0
        shares.append(sorted(r["label"] for r in records(d / ("s%d.jsonl" % k))))
    assert shares[1] == sorted("u%d" % k for k in range(1, 20, 3))
    key = lambda r: r["label"]
    joined = sum((records(d / ("s%d.jsonl" % k)) for k in (1, 2, 3)), [])
    assert sorted(joined, key=key) == sorted(records(d / "all.jsonl"), key=key)
    for bad in ("0/3", "4/3", "3", "a/b"):
        done = batch(args + ["--shard", bad, "--json", "x.jsonl"], cwd=d)
        assert done.returncode == 1 and b"--shard" in done.stderr


def test_progress_bar_on_a_terminal_and_lines_otherwise(signals_dir):
    d = signals_dir
    many_pairs_plan(d, 40)
    plain = batch(["--plan", "plan.csv", "--json", "a.jsonl"], cwd=d)
    assert plain.returncode == 0
    assert plain.stderr.decode().startswith("tarvik-batch: 40 pairs measured, 0.01 h of audio in ")
    assert plain.stderr.count(b"\n") == 1
    quiet = batch(["--quiet", "--plan", "plan.csv", "--json", "b.jsonl"], cwd=d)
    assert (quiet.returncode, quiet.stderr) == (0, b"")
    shown = on_terminal(["--plan", "plan.csv", "--json", "c.jsonl"], d)
    assert b"\r40/40 pairs [" + b"#" * 30 + b"] 0.01 h of audio, " in shown


def on_terminal(args, cwd, columns=0):
    """What tarvik-batch shows on a terminal `columns` wide (0: unknown)."""
    import fcntl
    import struct
    import termios
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    proc = subprocess.Popen([BATCH] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=follower)
    os.close(follower)
    shown = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    assert proc.wait(timeout=60) == 0
    os.close(leader)
    return shown


def test_progress_bar_on_a_narrow_terminal_keeps_to_one_row(signals_dir):
    # A bar wider than the terminal wraps, and every redraw then leaves a row.
    d = signals_dir
    many_pairs_plan(d, 40)
    shown = on_terminal(["--plan", "plan.csv", "--json", "c.jsonl"], d, columns=40)
    # (the terminal shows a line end as "\r\n")
    bars = [part.split(b"\033[K")[0] for part in shown.split(b"\r") if part[:1].isdigit()]
    assert bars and bars[-1] == b"40/40 pairs [" + b"#" * 26


def test_a_record_file_that_cannot_take_the_record_stops_the_batch(signals_dir):
    import resource
    d = signals_dir
    many_pairs_plan(d, 30)
    limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (6000, 6000))
    done = batch(["--quiet", "--plan", "plan.csv", "--json", "b.jsonl", "-t", "b.txt"], cwd=d,
                 preexec_fn=limit)
    assert done.returncode == 1
    # One line: the file, then the cause (the journal, which holds the
    # texts, may reach the limit first; where the append went on without
    # it, a line before says so for each file).
    assert re.fullmatch(rb"(tarvik: (JSON record|results text) file b\.\S+: cannot write its "
                        rb"journal b\.\S+-journal \(File too large\): a run killed while "
                        rb"appending would leave a partial record in it\n){0,2}"
                        rb"tarvik-batch: Error writing (JSON record file: b\.jsonl|results text "
                        rb"file: b\.txt) !! \((.*: cannot write its journal \S+-journal \(File "
                        rb"too large\)|cannot append to the \S.* file b\.\S+: File too large)\)\n",
                        done.stderr), done.stderr
    kept = records(d / "b.jsonl")
    assert 0 < len(kept) < 30
    # Each report in the results file has its record, and no more.
    text = (d / "b.txt").read_text()
    assert text.count("\n  ") + text.count("For all Frames") + text.startswith("  ") == len(kept)


@pytest.mark.skipif(not shutil.which("strace"), reason="needs strace to see the fsync calls")
def test_records_are_fsynced_in_batches_and_at_the_end(signals_dir):
    d = signals_dir
    many_pairs_plan(d, 600)
    done = subprocess.run(["strace", "-f", "-qq", "-y", "-e", "trace=write,fsync", "-o", "trace.txt",
                           BATCH, "--quiet", "--plan", "plan.csv", "--json", "b.jsonl", "-t",
                           "b.txt", "-j", "4"], cwd=d, capture_output=True, timeout=300,
                          # LeakSanitizer cannot run under ptrace.
                          env=dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") +
                                   ":detect_leaks=0"))
    assert done.returncode == 0, done.stderr
    calls = []
    for line in (d / "trace.txt").read_text().splitlines():
        call = line.split(None, 1)[1]
        target = call.split("<", 1)[1].split(">", 1)[0] if "<" in call else ""
        if os.path.basename(target) in ("b.jsonl", "b.txt"):
            calls.append((call.split("(", 1)[0], os.path.basename(target)))
    writes = sum(1 for c in calls if c[0] == "write")
    fsyncs = sum(1 for c in calls if c[0] == "fsync")
    assert writes >= 2 * 600
    # In batches: far fewer than once a record.
    assert fsyncs <= writes // 20
    # At the end, after the last write, both files.
    last_write = max(i for i, c in enumerate(calls) if c[0] == "write")
    assert set(calls[last_write + 1:]) == {("fsync", "b.jsonl"), ("fsync", "b.txt")}


# LeakSanitizer cannot run under ptrace.
TRACED_ENV = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
needs_strace = pytest.mark.skipif(not shutil.which("strace"),
                                  reason="needs strace to stop or kill the batch at a system call")


@needs_strace
def test_a_batch_killed_before_a_commit_resumes_with_that_pair_run_again(signals_dir):
    d = signals_dir
    many_pairs_plan(d, 6)
    args = ["--quiet", "--plan", "plan.csv", "-j", "1"]
    assert batch(args + ["--json", "b.jsonl", "-t", "b.txt"], cwd=d).returncode == 0
    whole = (d / "b.jsonl").read_bytes().splitlines(keepends=True)
    whole_text = (d / "b.txt").read_bytes()
    for n in (1, 2, 6):
        for name in ("b.jsonl", "b.txt", "b.jsonl-lock"):
            if os.path.exists(d / name):
                os.remove(d / name)
        # The n-th commit (the journal back to its header) never happens.
        killed = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                 "inject=ftruncate:signal=KILL:when=%d" % n, BATCH] + args +
                                ["--json", "b.jsonl", "-t", "b.txt"], cwd=d,
                                capture_output=True, timeout=120, env=TRACED_ENV)
        assert killed.returncode == -signals.SIGKILL
        assert (d / "b.jsonl").read_bytes().splitlines(keepends=True) == whole[:n]
        resumed = batch(args + ["--json", "b.jsonl", "-t", "b.txt", "--resume"], cwd=d)
        assert resumed.returncode == 0, resumed.stderr
        # Rolled back first, with the note a single run gives, then counted.
        assert resumed.stderr.decode().startswith(
            "tarvik: JSON record file b.jsonl: removed the last %d bytes, left by a run that "
            "ended while appending to it (the file is back at %d bytes)\n"
            % (len(whole[n - 1]), sum(map(len, whole[:n - 1]))))
        assert "tarvik: results text file b.txt: removed the last " in resumed.stderr.decode()
        assert (d / "b.jsonl").read_bytes() == b"".join(whole)
        assert (d / "b.txt").read_bytes() == whole_text
        assert not os.path.exists(d / "b.jsonl-journal")


def kill_plan(d, count):
    """`count` pairs of the one-second pair, each with a report of its own
    (the options differ), and a pair that fails (its record and an empty
    report)."""
    rows = ["c%d,ref.pcm,out.pcm,16000,%s,u%d" % (k % 2, ("-m -k %d" if k % 2 else "-k %d")
                                                  % (k % 6), k) for k in range(count)]
    rows.insert(count // 2, "c0,ref.pcm,missing.pcm,16000,,gone")
    return write_plan(d / "plan.csv", "condition,reference,evaluated,rate,options,label", rows)


def remove_outputs(d, record_file):
    for path in (record_file, d / "b.txt", str(record_file) + "-lock"):
        if os.path.exists(path):
            os.remove(path)


def reports_by_key(d, args, record_file):
    """Each pair's record line and report, as a batch with one thread
    appends them to fresh files (the lock file's notes give each report's
    end)."""
    remove_outputs(d, record_file)
    assert batch(args + ["-j", "1"], cwd=d).returncode == 1  # the failing pair
    with open(record_file, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    text = (d / "b.txt").read_bytes()
    ends = [results for _, results in progress_notes(Path(str(record_file) + "-lock"))]
    assert len(ends) == len(lines)
    by_key = {}
    for line, start, end in zip(lines, [0] + ends, ends):
        record = json.loads(line)
        by_key[(record["condition"], record["utterance"])] = (line, text[start:end])
    remove_outputs(d, record_file)
    return by_key


def assert_every_pair_once_with_its_report(d, by_key, record_file):
    """The record file holds every pair's record once, and the results
    file their reports in the records' order."""
    with open(record_file, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    keys = [(json.loads(line)["condition"], json.loads(line)["utterance"]) for line in lines]
    assert sorted(keys) == sorted(by_key)
    assert lines == [by_key[k][0] for k in keys]
    assert (d / "b.txt").read_bytes() == b"".join(by_key[k][1] for k in keys)


@needs_strace
def test_a_batch_of_four_threads_killed_before_any_commit_resumes_with_every_pair_once(
        signals_dir):
    """Killed between the k-th record's write and its commit, for every k
    (strace counts calls per thread, so the kill comes from here once the
    k-th record is in the file, every commit slowed); then --resume, with
    four threads as well. (About 10 s.)"""
    d = signals_dir
    kill_plan(d, 8)
    args = ["--quiet", "--plan", "plan.csv", "--json", "b.jsonl", "-t", "b.txt"]
    by_key = reports_by_key(d, args, d / "b.jsonl")
    for k in range(1, len(by_key) + 1):
        remove_outputs(d, d / "b.jsonl")
        proc = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=ftruncate",
                                 "-e", "inject=ftruncate:delay_enter=300000", BATCH] + args +
                                ["-j", "4"], cwd=d, stdin=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=TRACED_ENV)
        pid = tracee_of(proc.pid, BATCH)
        deadline = time.time() + 60
        while time.time() < deadline and (not os.path.exists(d / "b.jsonl") or
                                          (d / "b.jsonl").read_bytes().count(b"\n") < k):
            time.sleep(0.0005)
        written = (d / "b.jsonl").read_bytes().splitlines(keepends=True)
        os.kill(pid, signals.SIGKILL)
        proc.wait(timeout=60)
        assert len(written) == k
        resumed = batch(args + ["--resume", "-j", "4"], cwd=d)
        assert resumed.returncode == 1, resumed.stderr  # the failing pair, recorded once
        # The k-th record was not committed: rolled back with the single
        # run's note, and its pair run again.
        assert resumed.stderr.decode().startswith(
            "tarvik: JSON record file b.jsonl: removed the last %d bytes, left by a run that "
            "ended while appending to it (the file is back at %d bytes)\n"
            % (len(written[-1]), sum(map(len, written[:-1])))), (k, resumed.stderr)
        assert_every_pair_once_with_its_report(d, by_key, d / "b.jsonl")
        assert not os.path.exists(d / "b.jsonl-journal")


# The calls at which a batch is killed: every call that writes, syncs, cuts,
# names or removes a file, and every open.
KILL_CALLS = ("write", "pwrite64", "fsync", "ftruncate", "unlink", "link", "linkat", "openat")


@needs_strace
@pytest.mark.parametrize("layout,jobs", [("one file system", 1), ("one file system", 4),
                                         ("two file systems", 4)])
def test_a_resume_killed_at_any_call_then_resumed_again_records_every_pair_once(
        signals_dir, tmp_path_factory, layout, jobs):
    """A batch killed before its third commit; its --resume killed at the
    n-th call of each kind (its roll-back, its count, its appends), for
    every n until it ends before it; then --resume once more. The record
    file beside the results file, or on another file system. (About 8 s
    each.)"""
    import tempfile
    d = signals_dir
    kill_plan(d, 4)
    if layout == "two file systems":
        if not os.path.isdir("/dev/shm") or os.stat("/dev/shm").st_dev == os.stat(d).st_dev:
            pytest.skip("needs /dev/shm on a file system of its own")
        other = tempfile.mkdtemp(dir="/dev/shm")
    else:
        other = tempfile.mkdtemp(dir=d)
    try:
        resume_killed_at_any_call(d, os.path.join(other, "b.jsonl"), jobs)
    finally:
        shutil.rmtree(other)


def resume_killed_at_any_call(d, record_file, jobs):
    args = ["--quiet", "--plan", "plan.csv", "--json", record_file, "-t", "b.txt", "-j",
            str(jobs)]
    by_key = reports_by_key(d, args, record_file)
    kills = 0
    for call in KILL_CALLS:
        for n in range(1, 80):
            remove_outputs(d, record_file)
            left = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                   "inject=ftruncate:signal=KILL:when=3", BATCH] + args[:-2] +
                                  ["-j", "1"], cwd=d, capture_output=True, timeout=120,
                                  env=TRACED_ENV)
            assert left.returncode == -signals.SIGKILL
            killed = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                     "inject=%s:signal=KILL:when=%d" % (call, n), BATCH] + args +
                                    ["--resume"], cwd=d, capture_output=True, timeout=120,
                                    env=TRACED_ENV)
            if killed.returncode in (0, 1):
                break
            assert killed.returncode == -signals.SIGKILL, (call, n, killed.stderr)
            kills += 1
            again = batch(args + ["--resume"], cwd=d)
            assert again.returncode == 1, (call, n, again.stderr)
            assert_every_pair_once_with_its_report(d, by_key, record_file)
            assert not os.path.exists(record_file + "-journal"), (call, n)
            assert not os.path.exists(d / "b.txt-journal"), (call, n)
        else:
            raise AssertionError("the resume was still killed at %s call %d" % (call, n))
    assert kills > 30


def test_a_second_batch_on_a_record_file_is_refused_unless_a_shard_of_the_same_plan(signals_dir):
    d = signals_dir
    many_pairs_plan(d, 400)
    write_plan(d / "other.csv", "condition,reference,evaluated,rate,options,label",
               ["x,ref.pcm,out.pcm,16000,-m,x"])
    args = ["--quiet", "--plan", "plan.csv", "-j", "2", "--json", "b.jsonl"]
    first = subprocess.Popen([BATCH] + args, cwd=d, stdin=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    try:
        deadline = time.time() + 60
        while time.time() < deadline and (not os.path.exists(d / "b.jsonl") or
                                          os.path.getsize(d / "b.jsonl") == 0):
            time.sleep(0.005)
        refusals = [
            (args + ["--resume"],
             "the record file b.jsonl is in use by another batch (process %d, running the same "
             "pairs): two batches would record every pair twice; wait for it to end, then run "
             "with --resume" % first.pid),
            (["--quiet", "--plan", "other.csv", "--json", "b.jsonl", "--resume"],
             "the record file b.jsonl is in use by another batch (process %d, of other pairs or "
             "another --shard N): records of two batches in one file would not tell their pairs "
             "apart; name another record file" % first.pid),
            (args + ["--resume", "--shard", "1/2"],
             "the record file b.jsonl is in use by another batch (process %d, of other pairs or "
             "another --shard N): records of two batches in one file would not tell their pairs "
             "apart; name another record file" % first.pid),
        ]
        for words, message in refusals:
            second = batch(words, cwd=d, timeout=10)
            assert second.returncode == 1
            assert second.stderr.decode() == "tarvik-batch: " + message + "\n"
        assert first.poll() is None, "the first batch ended before the refusals were tried"
    finally:
        first.wait(timeout=120)
    assert first.returncode == 0
    assert sorted(r["label"] for r in records(d / "b.jsonl")) == sorted(
        "u%d" % k for k in range(400))

    # Two shards of one plan share a record file at once (the second, seeing
    # the first's records, with --resume).
    shard = ["--quiet", "--plan", "plan.csv", "-j", "2", "--json", "s.jsonl", "--resume",
             "--shard"]
    one = subprocess.Popen([BATCH] + shard + ["1/2"], cwd=d, stdin=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
    while one.poll() is None and (not os.path.exists(d / "s.jsonl") or
                                  os.path.getsize(d / "s.jsonl") == 0):
        time.sleep(0.005)
    two = batch(shard + ["2/2"], cwd=d)
    assert one.wait(timeout=120) == 0 and two.returncode == 0, two.stderr
    labels = [r["label"] for r in records(d / "s.jsonl")]
    assert sorted(labels) == sorted("u%d" % k for k in range(400))


@needs_strace
def test_a_share_that_starts_while_another_appends_cuts_none_of_its_records(signals_dir):
    d = signals_dir
    many_pairs_plan(d, 4)
    args = ["--quiet", "--plan", "plan.csv", "-j", "1", "--json", "b.jsonl", "-t", "b.txt",
            "--resume", "--shard"]
    # Share 2 waits half a second after each lock call: its first record is
    # committed and unlocked before its sizes are noted. Share 1, starting
    # then, must not take the bytes past share 2's notes for a power
    # failure's.
    two = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=flock", "-e",
                            "inject=flock:delay_exit=500000", BATCH] + args + ["2/2"], cwd=d,
                           stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, env=TRACED_ENV)
    try:
        deadline = time.time() + 60
        while time.time() < deadline and (not os.path.exists(d / "b.jsonl") or
                                          os.path.getsize(d / "b.jsonl") == 0):
            time.sleep(0.001)
        one = batch(args + ["1/2"], cwd=d)
    finally:
        _, two_err = two.communicate(timeout=120)
    assert (one.returncode, one.stderr) == (0, b"")
    assert (two.returncode, two_err) == (0, b"")
    got = records(d / "b.jsonl")
    assert sorted(r["label"] for r in got) == ["u0", "u1", "u2", "u3"]
    text = (d / "b.txt").read_text()
    assert text.count("For all Frames") + text.count("\n  ") + text.startswith("  ") == 4


# Every signal whose default action ends the process (SIGPIPE and SIGXFSZ
# are ignored: a write fails instead).
ENDING = [signals.SIGTERM, signals.SIGINT, signals.SIGHUP, signals.SIGQUIT, signals.SIGUSR1,
          signals.SIGUSR2, signals.SIGALRM]


def tracee_of(strace_pid, program):
    """The process of `program` that strace started (strace forks a probe
    of its own first)."""
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            with open("/proc/%d/task/%d/children" % (strace_pid, strace_pid)) as f:
                children = [int(c) for c in f.read().split()]
            for child in children:
                if os.path.realpath("/proc/%d/exe" % child) == os.path.realpath(program):
                    return child
        except OSError:
            pass
        time.sleep(0.001)
    raise AssertionError("strace started no %s" % program)


@needs_strace
def test_a_signal_while_a_record_is_appended_ends_the_batch_only_after_it(signals_dir):
    d = signals_dir
    many_pairs_plan(d, 40)
    args = ["--quiet", "--plan", "plan.csv", "-j", "4", "--json", "b.jsonl", "-t", "b.txt"]
    for sig in ENDING:
        for name in ("b.jsonl", "b.txt"):
            if os.path.exists(d / name):
                os.remove(d / name)
        # Every commit slowed: the signal comes while a worker appends.
        proc = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                 "trace=ftruncate", "-e", "inject=ftruncate:delay_enter=100000",
                                 BATCH] + args, cwd=d, stdin=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=TRACED_ENV)
        pid = tracee_of(proc.pid, BATCH)
        while proc.poll() is None and not os.path.exists(d / "b.jsonl-journal"):
            time.sleep(0.0005)
        os.kill(pid, sig)
        _, err = proc.communicate(timeout=120)
        name = signals.Signals(sig).name
        if sig == signals.SIGINT:
            assert proc.returncode == 130, (name, err)
        else:
            assert proc.returncode == -sig, (name, err)
        # Nothing to roll back: the record in flight was committed first.
        resumed = batch(args + ["--resume"], cwd=d)
        assert resumed.returncode == 0, (name, resumed.stderr)
        assert b"removed the last" not in resumed.stderr, name
        assert sorted(r["label"] for r in records(d / "b.jsonl")) == sorted(
            "u%d" % k for k in range(40))


@needs_strace
def test_the_batch_ends_as_soon_as_its_last_record_is_written(signals_dir):
    d = signals_dir
    many_pairs_plan(d, 3)
    done = subprocess.run(["strace", "-f", "-qq", "-ttt", "-y", "-e", "trace=write,exit_group",
                           "-o", "trace.txt", BATCH, "--quiet", "--plan", "plan.csv", "--json",
                           "b.jsonl", "-j", "2"], cwd=d, capture_output=True, timeout=120,
                          env=TRACED_ENV)
    assert done.returncode == 0, done.stderr
    times = {}
    for line in (d / "trace.txt").read_text().splitlines():
        fields = line.split(None, 2)
        if len(fields) == 3 and "b.jsonl>" in fields[2] and fields[2].startswith("write("):
            times["record"] = float(fields[1])
        elif len(fields) == 3 and fields[2].startswith("exit_group("):
            times["exit"] = float(fields[1])
    # The waiting thread sees the last worker end within its short wait,
    # not after a second or more.
    assert 0 <= times["exit"] - times["record"] < 0.5, times


def progress_notes(path):
    """The sizes (records, results) the batch noted after each record."""
    notes = []
    for line in path.read_text().splitlines():
        words = line.split()
        if words and words[0] == "record":
            notes.append((int(words[2]), int(words[3])))
    return notes


@needs_strace
def test_after_a_power_failure_both_files_go_back_to_the_last_record_both_hold(signals_dir):
    d = signals_dir
    many_pairs_plan(d, 6)
    args = ["--quiet", "--plan", "plan.csv", "-j", "1", "--json", "b.jsonl", "-t", "b.txt"]
    assert batch(args, cwd=d).returncode == 0
    whole, whole_text = (d / "b.jsonl").read_bytes(), (d / "b.txt").read_bytes()
    sizes = progress_notes(d / "b.jsonl-lock")
    assert len(sizes) == 6 and sizes[-1] == (len(whole), len(whole_text))
    for name in ("b.jsonl", "b.txt", "b.jsonl-lock"):
        os.remove(d / name)
    # Killed before the fifth commit; then, as after a power failure with
    # the batch's sync deferred, the results file lost its last three
    # reports while the record file kept its records.
    killed = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                             "inject=ftruncate:signal=KILL:when=5", BATCH] + args, cwd=d,
                            capture_output=True, timeout=120, env=TRACED_ENV)
    assert killed.returncode == -signals.SIGKILL
    with open(d / "b.txt", "r+b") as f:
        f.truncate(sizes[1][1])
    resumed = batch(args + ["--resume"], cwd=d)
    assert resumed.returncode == 0, resumed.stderr
    assert ("tarvik-batch: b.jsonl: removed the last %d bytes, and 0 of b.txt, written after the "
            "last sync of a batch that did not end (the files agree again at its last record "
            "both hold)\n" % (sizes[3][0] - sizes[1][0])) in resumed.stderr.decode()
    # No report twice, none missing, each with its record.
    assert (d / "b.jsonl").read_bytes() == whole
    assert (d / "b.txt").read_bytes() == whole_text


@needs_strace
def test_a_resume_never_cuts_a_report_that_a_run_appended_to_the_results_file_since(signals_dir):
    d = signals_dir
    many_pairs_plan(d, 6)
    args = ["--quiet", "--plan", "plan.csv", "-j", "1", "--json", "b.jsonl", "-t", "b.txt"]
    assert batch(args, cwd=d).returncode == 0
    whole, whole_text = (d / "b.jsonl").read_bytes(), (d / "b.txt").read_bytes()
    two_reports = whole_text[:progress_notes(d / "b.jsonl-lock")[1][1]]
    for name in ("b.jsonl", "b.txt", "b.jsonl-lock"):
        os.remove(d / name)
    killed = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                             "inject=ftruncate:signal=KILL:when=3", BATCH] + args, cwd=d,
                            capture_output=True, timeout=120, env=TRACED_ENV)
    assert killed.returncode == -signals.SIGKILL
    # A single run appends to the results file (taking the batch's fragment
    # back first) and exits 0; another is killed in its append and leaves
    # its journal there, of its own files.
    single = ["-i", "ref.pcm", "-o", "out.pcm", "-t", "b.txt", "-r", "16000"]
    assert tarvik(single, cwd=d).returncode == 0
    acknowledged = (d / "b.txt").read_bytes()
    assert acknowledged.startswith(two_reports) and len(acknowledged) > len(two_reports)
    second = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                             "inject=ftruncate:signal=KILL:when=1", binary()] + single +
                            ["--json", "single.jsonl"], cwd=d, capture_output=True, timeout=120,
                            env=TRACED_ENV)
    assert second.returncode == -signals.SIGKILL
    # The resume puts back what the killed runs left, and cuts nothing by
    # the batch's notes: the acknowledged report stays where it was.
    resumed = batch(args + ["--resume"], cwd=d)
    assert resumed.returncode == 0, resumed.stderr
    assert b"written after the last sync" not in resumed.stderr
    assert (d / "b.jsonl").read_bytes() == whole
    assert (d / "b.txt").read_bytes() == acknowledged + whole_text[len(two_reports):]


@pytest.mark.parametrize("records, results", [("b.jsonl", "b.jsonl-journal"),
                                              ("b.txt-journal", "b.txt")])
def test_outputs_that_are_each_others_journal_are_refused_before_any_pair(signals_dir, records,
                                                                          results):
    d = signals_dir
    many_pairs_plan(d, 2)
    done = batch(["--quiet", "--plan", "plan.csv", "--json", records, "-t", results], cwd=d)
    assert done.returncode == 1
    assert done.stderr.decode() == (
        "tarvik-batch: the record file %s and the results text file %s are each other's journal "
        "(NAME-journal)\n" % (records, results))
    assert os.path.getsize(d / records) == 0 and os.path.getsize(d / results) == 0


def test_a_lock_file_name_that_holds_other_data_or_is_the_results_file_is_refused(signals_dir):
    d = signals_dir
    many_pairs_plan(d, 2)
    words = ["--quiet", "--plan", "plan.csv", "--json", "b.jsonl"]
    # The results file at the lock file's name, by that name or a hard link
    # to it: the batch's notes would go into the reports, and a later batch
    # would empty them.
    for results in ("b.jsonl-lock", "link.txt"):
        for name in ("b.jsonl", "b.jsonl-lock", "link.txt"):
            if os.path.exists(d / name):
                os.remove(d / name)
        write(d / "b.jsonl-lock", b"")
        os.link(d / "b.jsonl-lock", d / "link.txt")
        done = batch(words + ["-t", results], cwd=d)
        assert (done.returncode, done.stderr.decode()) == (1, (
            "tarvik-batch: the results text file %s is the lock file of the record file "
            "b.jsonl (NAME-lock)\n" % results))
        assert os.path.getsize(d / "b.jsonl") == os.path.getsize(d / "b.jsonl-lock") == 0
    os.remove(d / "link.txt")
    # A file of someone else's at the lock file's name: left as it is (a
    # batch's notes always start with its "begin" line).
    for data in (b"reports of mine\n", b"beg", b"end 12\n"):
        write(d / "b.jsonl-lock", data)
        done = batch(words + ["--resume", "-t", "b.txt"], cwd=d)
        assert (done.returncode, done.stderr.decode()) == (1, (
            "tarvik-batch: b.jsonl-lock, where the lock of the record file b.jsonl goes, is not "
            "a batch's lock file; it is left as it is: rename it, or name another record "
            "file\n"))
        assert (d / "b.jsonl-lock").read_bytes() == data
        assert os.path.getsize(d / "b.jsonl") == 0
    # A batch's own notes, and an empty file, are taken.
    for data in (b"", b"begin 1 0 0\nend 1\n"):
        write(d / "b.jsonl-lock", data)
        done = batch(words + ["--resume", "-t", "b.txt"], cwd=d)
        assert done.returncode == 0, done.stderr
        assert (d / "b.jsonl-lock").read_bytes().startswith(b"begin ")


def test_closing_lines_count_warned_pairs_and_failed_pairs_per_condition(signals_dir):
    d = signals_dir
    write(d / "ref44.wav", wav_bytes(pcm_bytes(signal(4410, 5)), 44100))
    rows = ["late,out.pcm,late.pcm,16000,,u%d" % k for k in range(3)] + [
        "good,ref.pcm,out.pcm,16000,,u0",
        "late_fixed,out.pcm,late.pcm,16000,--delay auto,u0",
        "missing,ref.pcm,none1.pcm,16000,,u0",
        "missing,ref.pcm,none2.pcm,16000,,u1",
        "missing,ref.pcm,.,16000,,u2",
        "rates,ref44.wav,ref44.wav,,,u0",
        "rates,ref.wav,out8.wav,,,u1",
        # Two warnings of one kind in a pair: the pair counts once.
        "clamp,ref.pcm,out.pcm,16000,-f 5000 -l 5000 -m,u0",
        "clamp,ref.pcm,out.pcm,16000,-m,u1",
    ]
    write_plan(d / "plan.csv", "condition,reference,evaluated,rate,options,label", rows)
    done = batch(["--plan", "plan.csv", "--json", "b.jsonl", "-j", "3"], cwd=d)
    assert done.returncode == 1
    assert done.stderr.decode().splitlines()[-7:] == [
        "tarvik-batch: warning: late: 3 of 3 pairs: the evaluated signal lags by 37 samples "
        "(2.3 ms); --delay 37 or --delay auto compensates",
        "tarvik-batch: warning: clamp: 1 of 2 pairs: a frame or window length above 4096 "
        "samples was taken as 4096",
        "tarvik-batch: missing: 2 of 3 pairs failed (u0, u1): Error opening evaluated input "
        "file: none1.pcm !! (No such file or directory)",
        "tarvik-batch: missing: 1 of 3 pairs failed (u2): Error opening evaluated input file: "
        ". !! (Is a directory)",
        "tarvik-batch: rates: 1 of 2 pairs failed (u0): Incorrect sampling frequency specified. "
        "(the reference ref44.wav's header gives 44100 Hz; the sampling frequency must be 8000, "
        "16000, 32000 or 48000 Hz)",
        "tarvik-batch: rates: 1 of 2 pairs failed (u1): Unusable evaluated input file: "
        "out8.wav: WAV audio, 8000 Hz, but the reference's 16000 Hz (only mono 16-bit PCM at "
        "the pair's rate is read)",
        'tarvik-batch: 5 of 12 pairs failed; the reasons are in b.jsonl (the records with an '
        '"error" field)']
    got = {(r["condition"], r["utterance"]): r for r in records(d / "b.jsonl")}
    assert got[("missing", "u1")]["error"] == (
        "Error opening evaluated input file: none2.pcm !! (No such file or directory)")
    assert [w["code"] for w in got[("late", "u1")]["warnings"]] == ["delay"]
    assert got[("late", "u1")]["warnings"][0]["lag"] == 37
    assert got[("good", "u0")]["warnings"] == got[("late_fixed", "u0")]["warnings"] == []
    # --quiet keeps the failures' lines and drops the warnings'.
    quiet = batch(["--quiet", "--plan", "plan.csv", "--json", "q.jsonl"], cwd=d)
    lines = quiet.stderr.decode().splitlines()
    assert len(lines) == 5 and not any("warning" in line for line in lines)
    assert [w["code"] for w in got[("clamp", "u0")]["warnings"]] == ["length_clamped"] * 2


def test_resume_with_other_settings_is_refused_before_any_pair_runs(signals_dir):
    d = signals_dir
    header = "condition,reference,evaluated,rate,options,label"
    rows = ["late,out.pcm,late.pcm,16000,-m,u%d" % k for k in range(4)] + [
        "wav,ref.wav,out.wav,,-k 5,u0"]
    write_plan(d / "plan.csv", header, rows)
    # Half of the pairs: late u0, late u2 and wav u0.
    first = batch(["--quiet", "--shard", "1/2", "--plan", "plan.csv", "--json", "b.jsonl"], cwd=d)
    assert first.returncode == 0
    held = (d / "b.jsonl").read_bytes()
    for words, wav_options, pair, shown in [
        (["--delay", "37"], "-k 5", "late u0",
         '"-r 16000 -m", but this batch gives it "-r 16000 --delay 37 -m"'),
        ([], "-k 0", "wav u0", '"-r 16000 -k 5", but this batch gives it "-r 16000 -k 0"'),
    ]:
        write_plan(d / "plan.csv", header, rows[:-1] + ["wav,ref.wav,out.wav,,%s,u0" % wav_options])
        done = batch(["--quiet", "--plan", "plan.csv", "--json", "b.jsonl", "--resume", "-t",
                      "r.txt"] + words, cwd=d)
        assert done.returncode == 1
        assert done.stderr.decode() == (
            "tarvik-batch: --resume: b.jsonl holds pair %s measured with %s: resume with the "
            "settings of the records, or write to another record file\n" % (pair, shown))
        assert (d / "b.jsonl").read_bytes() == held
    # The same settings (another results file, other threads) resume.
    write_plan(d / "plan.csv", header, rows)
    done = batch(["--quiet", "--plan", "plan.csv", "--json", "b.jsonl", "--resume", "-j", "2",
                  "-t", "r.txt"], cwd=d)
    assert done.returncode == 0, done.stderr
    assert sorted(r["utterance"] for r in records(d / "b.jsonl")) == ["u0", "u0", "u1", "u2",
                                                                      "u3"]
