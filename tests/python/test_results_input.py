"""tarvik-results on JSON Lines that tarvik cannot have written (NaN,
Infinity, numbers beyond a double or of thousands of digits, a key twice),
on a record of any length that tarvik-batch wrote, and the names it puts on
standard error with their control characters escaped."""
import json
import os
import subprocess
import sys

import pytest

import fixtures as fx
from conftest import RESULTS_TOOL, binary, pcm_bytes, signal, write

PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
BATCH = os.path.join(os.path.dirname(binary()), "tarvik-batch")
RECORD = json.dumps(fx.record())
SEG_SNR = '"seg_snr": 12.381234567890123'


def results_tool(args, cwd):
    return subprocess.run([PY, RESULTS_TOOL] + args, cwd=cwd, capture_output=True)


@pytest.mark.parametrize("figure,reason", [
    ("NaN", "the non-finite number NaN"),
    ("Infinity", "the non-finite number Infinity"),
    ("-Infinity", "the non-finite number -Infinity"),
    ("1e400", "a number beyond the range of a double"),
    ("-2.5E+309", "a number beyond the range of a double"),
    # More digits than Python turns into a whole number.
    ("9" * 5000, "a number of 5000 digits"),
    ("-" + "1" * 4301, "a number of 4301 digits"),
    ("12.5, \"seg_snr\": 12.5", "the key 'seg_snr' twice in one object"),
], ids=["nan", "infinity", "minus-infinity", "1e400", "minus-big", "5000-digits",
        "4301-digits", "duplicate"])
def test_json_that_tarvik_cannot_have_written_is_refused_by_line(tmp_path, figure, reason):
    (tmp_path / "r.jsonl").write_text(RECORD + "\n" + RECORD.replace(SEG_SNR, '"seg_snr": '
                                                                     + figure) + "\n")
    done = results_tool(["r.jsonl"], tmp_path)
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr == b"tarvik-results: r.jsonl:2: JSON record with %s\n" % reason.encode()


def test_duplicate_key_in_a_nested_object_and_large_exact_numbers(tmp_path):
    rec = RECORD.replace('"frames": {"read": 250,', '"frames": {"read": 250, "read": 251,')
    (tmp_path / "r.jsonl").write_text(rec + "\n")
    done = results_tool(["r.jsonl"], tmp_path)
    assert done.stderr == (b"tarvik-results: r.jsonl:1: JSON record with the key 'read' "
                           b"twice in one object\n")
    # Within what a double and Python's whole numbers hold: taken.
    rec = RECORD.replace(SEG_SNR, '"seg_snr": 1.7976931348623157e308').replace(
        '"bytes": 160044', '"bytes": ' + "1" * 4300)
    (tmp_path / "r.jsonl").write_text(rec + "\n")
    done = results_tool(["--format", "jsonl", "r.jsonl"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[0])["seg_snr"] == 1.7976931348623157e308


def test_record_of_a_ten_megabyte_label_reads_back(tmp_path):
    # The label is the record's utterance too: a record line of 20 MB, past
    # the 16 MiB a line of a results text file may hold.
    write(tmp_path / "ref.pcm", pcm_bytes(signal(16000, 1)))
    write(tmp_path / "out.pcm", pcm_bytes(signal(16000, 2, 0.6)))
    label = "L" * (10 << 20)
    (tmp_path / "plan.csv").write_text("condition,reference,evaluated,rate,options,label\n"
                                       "A,ref.pcm,out.pcm,16000,-m,%s\n" % label)
    done = subprocess.run([BATCH, "--plan", "plan.csv", "--json", "runs.jsonl", "--quiet"],
                          cwd=tmp_path, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert os.path.getsize(tmp_path / "runs.jsonl") > 20 << 20
    done = results_tool(["--format", "jsonl", "runs.jsonl"], tmp_path)
    assert done.returncode == 0, done.stderr
    rows = [json.loads(line) for line in done.stdout.splitlines()]
    assert [r["layout"] for r in rows] == ["condensed"]
    done = results_tool(["--summary", "--by", "label", "runs.jsonl"], tmp_path)
    assert done.returncode == 0, done.stderr[-200:]
    groups = {line.split(b",")[0] for line in done.stdout.splitlines()[1:]}
    assert len(groups) == 1 and groups.pop() == label.encode(), "not grouped by the label"
    # A line of a text file that long is still refused.
    (tmp_path / "long.txt").write_text(label * 2 + "\n")
    done = results_tool(["long.txt"], tmp_path)
    assert done.stderr == b"tarvik-results: long.txt:1: line longer than 16 MiB\n"


def test_names_on_standard_error_have_their_control_characters_escaped(tmp_path):
    # A file name: an escape sequence that would clear the screen, a line
    # end, a byte that is not UTF-8, a backslash.
    name = b"r\x1b[2J\n\xff\\.txt"
    with open(os.path.join(os.fsencode(tmp_path), name), "wb") as f:
        f.write(b"hello\n")
    done = subprocess.run([os.fsencode(PY), os.fsencode(RESULTS_TOOL), name], cwd=tmp_path,
                          capture_output=True)
    assert done.returncode == 1
    assert done.stderr == (b"tarvik-results: r\\x1b[2J\\n\\xff\\.txt:1: neither a condensed "
                           b"line nor the command-line echo of a band report\n")
    # Group names from the records, tab, carriage return, DEL and a C1 code.
    group = "A\t\r\x7f\x9bB"
    lines = [json.dumps(fx.batch_record(group, "u1", 10.0, 5.0, 6.0, [0.0, -1.0, -2.0],
                                        fx.EDGES_K1_16K)),
             json.dumps(fx.failed_record(group, "u2"))]
    (tmp_path / "b.jsonl").write_text("\n".join(lines) + "\n")
    done = results_tool(["--summary", "--by", "condition", "b.jsonl"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr == (b"tarvik-results: A\\t\\r\\x7f\\u009bB: 1 failed pair (records "
                           b"holding 'error'), not counted\n")
