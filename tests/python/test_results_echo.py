"""Every option of the vocabulary through the real tool and back: tarvik
runs with the option (before -o, where a word mistaken for part of a name
would show), and tarvik-results reads the band report's echo into the same
names and settings as the run's JSON record holds."""
import csv
import io
import json
import os
import re
import shlex
import subprocess
import sys

import pytest

import fixtures as fx
from conftest import EXAMPLES, RESULTS_TOOL, SOURCE, run

sys.path.insert(0, os.path.join(SOURCE, "tools"))
from tarvik_results import echo, vocabulary  # noqa: E402

PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
SAMPLES = os.path.getsize(os.path.join(EXAMPLES, "reference_16k.pcm")) // 2

# A word for each option that takes one (a file name is made in the run's
# directory); a new option of the table needs its row here.
EXAMPLE_WORDS = {
    "-i": None, "-o": None, "-t": None, "-r": None, "--json": None,
    "-v": os.path.join(EXAMPLES, "vad_16k.pcm"),
    "-s": "mask file.pcm",
    "-f": "256", "-l": "512", "-k": "4", "-b": "1", "-c": "20", "-w": "100",
    "--pipe-memory": "64", "--threads": "4", "--delay": "3", "--gate-level": "-3.5",
    "--frames": "trace file.csv",
}

OPTIONS = vocabulary.load().options


def table_rows(cwd, name):
    done = subprocess.run([PY, RESULTS_TOOL, name], cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return list(csv.DictReader(io.StringIO(done.stdout)))


@pytest.mark.parametrize("option", OPTIONS, ids=[o.word for o in OPTIONS])
def test_every_option_round_trips_through_the_echo(tmp_path, option):
    if option.key in echo.NO_BAND_REPORT:
        pytest.skip("%s: its run writes no band report, so no echo" % option.word)
    work = tmp_path / "a b"
    work.mkdir()
    (work / "mask file.pcm").write_bytes(b"\x01\x00" * SAMPLES)
    reference = os.path.join(EXAMPLES, "reference_16k.pcm")
    evaluated = os.path.join(EXAMPLES, "evaluated_16k.pcm")
    given = [option.word]
    if option.takes_value:
        assert option.word in EXAMPLE_WORDS, (
            "tarvik-results' round trip has no example word for %s: add one" % option.word)
        if EXAMPLE_WORDS[option.word] is not None:
            given.append(EXAMPLE_WORDS[option.word])
        else:
            given = []
    argv = ["tarvik", "-i", reference] + given + ["-o", evaluated, "-t", "res.txt",
                                                  "-r", "16000", "--json", "run.jsonl"]
    done = run(argv[1:], cwd=work)
    assert done.returncode == 0, done.stderr
    text, = table_rows(work, "res.txt")[:1]
    record, = table_rows(work, "run.jsonl")[:1]
    # The echo's first word is the program as tarvik was called.
    echoed = shlex.split(text["command_line"])
    assert echoed[1:] == argv[1:]
    for column in ("command_line", "reference", "evaluated", "vad_file", "mask_file",
                   "results_file", "json_file", "sampling_frequency", "frame_length",
                   "window_length", "transform_size", "band_set", "first_band", "last_band",
                   "worst_case_length", "vad", "mask"):
        assert text[column] == record[column], column


def help_options():
    """The option words `tarvik --help` lists under Required and Options."""
    done = run(["--help"])
    text = done.stdout.decode()
    return {m.group(1) for m in re.finditer(r"^    (--?[A-Za-z][\w-]*)", text, re.M)}


def test_the_vocabulary_holds_every_option_the_tool_lists():
    assert {o.word for o in OPTIONS} == help_options()


def test_a_trace_begins_with_the_vocabularys_columns(tmp_path):
    done = run(["-i", os.path.join(EXAMPLES, "reference_16k.pcm"), "-o",
                os.path.join(EXAMPLES, "evaluated_16k.pcm"), "-t", "res.txt", "-r", "16000",
                "--frames", "trace.csv"], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    header = (tmp_path / "trace.csv").read_text().splitlines()[0].split(",")
    columns = vocabulary.load().trace_columns
    # The band columns follow, as many as the band set has.
    assert header[:len(columns)] == columns
    assert header[len(columns)] == "band_0_reference_energy"


def test_a_record_with_a_long_option_taking_a_word_is_plotted(tmp_path):
    # A word such as the "4" of --threads was once taken for an option of
    # its own in the legend, and the plot failed on it.
    pytest.importorskip("matplotlib")
    words = ["./tarvik", "-i", "ref.wav", "--threads", "4", "-o", "eval.wav", "-t", "res.txt",
             "-r", "16000", "--pipe-memory", "8", "-k", "1"]
    (tmp_path / "r.jsonl").write_text(json.dumps(fx.record(command_line=words)) + "\n" +
                                      json.dumps(fx.record(command_line=words[:-1] + ["4"]))
                                      + "\n")
    done = subprocess.run([PY, RESULTS_TOOL, "--plot", "p.png", "r.jsonl"], cwd=tmp_path,
                          capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
    assert (tmp_path / "p.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
