"""The vocabulary file written by the build (tarvik-vocabulary.json) against
what the programs do: every option tarvik --help lists is a row of it with
the same help line and default; the word-taking of each row is tarvik's; and
tarvik-batch takes or refuses each option as the row's batch policy says,
with the row's reason."""
import json
import os
import re

import pytest

from conftest import binary, pcm_bytes, run, signal, write
from test_batch import batch, write_plan


def vocabulary_path():
    return os.environ.get("TARVIK_VOCABULARY",
                          os.path.join(os.path.dirname(binary()), "tarvik-vocabulary.json"))


@pytest.fixture(scope="module")
def vocabulary():
    with open(vocabulary_path(), encoding="utf-8") as f:
        return json.load(f)


def name(row):
    return "-" + row["letter"] if row["letter"] else "--" + row["long"]


def help_entries():
    """tarvik --help's options: {"-f": "frame length, ... (default: 20 ms)"},
    each entry's lines joined (the band set lines of -k, further in, left
    out)."""
    entries = {}
    current = None
    for line in run(["--help"]).stdout.decode().split("\n"):
        if line.startswith("    -"):
            current = line[4:22].split()[0]
            entries[current] = line[22:]
        elif current and line.startswith(" " * 22) and line[22] != " ":
            entries[current] += " " + line[22:]
        elif not line.startswith(" " * 24):
            current = None
    return entries


def test_the_file_and_the_help_list_the_same_options_with_the_same_texts(vocabulary):
    rows = {name(row): row for row in vocabulary["options"]}
    assert all(bool(row["letter"]) != bool(row["long"]) for row in vocabulary["options"])
    assert len(rows) == len(vocabulary["options"])
    entries = help_entries()
    assert sorted(entries) == sorted(rows)
    for option, row in rows.items():
        assert entries[option] == row["help"], option
        if row["default"] is not None:
            assert "(default: " + row["default"] in row["help"], option
    assert vocabulary["sampling_frequencies"] == [8000, 16000, 32000, 48000]
    assert "8000, 16000, 32000 or 48000 Hz" in rows["-r"]["help"]


def test_each_row_takes_a_word_as_tarvik_does(vocabulary):
    for row in vocabulary["options"]:
        if row["long"] in ("help", "version"):
            continue
        done = run(["-m", "-m", "-m", "-m", name(row)])
        needs = "tarvik: %s needs a value after it\n" % name(row)
        assert (done.stderr.decode() == needs) == row["takes_value"], name(row)
        assert done.returncode == 1


def test_the_trace_columns_are_the_trace_files_header(vocabulary, tmp_path):
    write(tmp_path / "ref.pcm", pcm_bytes(signal(1600, 1)))
    write(tmp_path / "out.pcm", pcm_bytes(signal(1600, 2)))
    done = run(["-i", "ref.pcm", "-o", "out.pcm", "-t", "r.txt", "-r", "8000", "-k", "3",
                "--frames", "f.csv", "--quiet"], cwd=tmp_path)
    assert done.returncode == 0, done.stdout
    header = (tmp_path / "f.csv").read_text().split("\n")[0].split(",")
    bands = (len(header) - len(vocabulary["trace_columns"])) // 2
    assert bands >= 1
    assert header == vocabulary["trace_columns"] + [
        "band_%d_%s_energy" % (b, s) for b in range(bands) for s in ("reference", "evaluated")]


@pytest.fixture
def pair_dir(tmp_path):
    write(tmp_path / "ref.pcm", pcm_bytes(signal(3200, 1)))
    write(tmp_path / "out.pcm", pcm_bytes(signal(3200, 2)))
    write(tmp_path / "vad.pcm", pcm_bytes([1] * 20))
    write(tmp_path / "mask.pcm", pcm_bytes([1] * 3200))
    return tmp_path


# A word each option takes in a plan row for one 8 kHz pair.
WORDS = {"i": "ref.pcm", "o": "out.pcm", "t": "t.txt", "r": "8000", "v": "vad.pcm",
         "s": "mask.pcm", "f": "160", "l": "160", "k": "1", "b": "0", "c": "24", "w": "50",
         "json": "x.jsonl", "pipe-memory": "16", "threads": "2", "delay": "0",
         "frames": "f.csv", "gate-level": "0"}


def test_the_batch_takes_or_refuses_each_row_as_its_policy_says(vocabulary, pair_dir):
    for row in vocabulary["options"]:
        option = [name(row)] + ([WORDS[row["letter"] or row["long"]]] if row["takes_value"]
                                else [])
        write_plan(pair_dir / "plan.csv", "condition,reference,evaluated,rate,options",
                   ["a,ref.pcm,out.pcm,8000," + " ".join(option)])
        done = batch(["--plan", "plan.csv", "--json", "b.jsonl"], cwd=pair_dir)
        if row["batch"] == "every_pair":
            assert (row["batch_reason"], done.returncode) == (None, 0), (option, done.stderr)
            (pair_dir / "b.jsonl").unlink()
            continue
        assert done.stderr.decode() == "tarvik-batch: plan.csv:2: options: %s\n" % (
            row["batch_reason"]), option
        if row["batch"] == "refused":
            # Not on the batch's own command line either.
            done = batch(["--plan", "plan.csv", "--json", "b.jsonl"] + option, cwd=pair_dir)
            assert done.stderr.decode().startswith(
                "tarvik-batch: %s\nUsage: " % row["batch_reason"]), option
