"""An audio file whose header claims more samples than the file holds: a
warning with both counts, and the samples there measured as the same
samples in an honest file are."""
import json
import math
import struct

import pytest

from conftest import fifo, pcm_bytes, run, signal, wav_bytes, write

RATE = 8000
REF = signal(8000, 1)
EVAL = signal(8000, 2, scale=0.5)


def aiff_bytes(samples, frames=None, ssnd_size=None):
    """An AIFF file of mono 16-bit samples; `frames` and `ssnd_size` put
    other counts in the COMM and SSND chunks."""
    exponent = int(math.floor(math.log2(RATE)))
    rate80 = struct.pack(">HQ", 16383 + exponent, int(RATE * 2 ** (63 - exponent)))
    comm = struct.pack(">hIh", 1, len(samples) if frames is None else frames, 16) + rate80
    ssnd = struct.pack(">II", 0, 0) + struct.pack(">%dh" % len(samples), *samples)
    body = (b"AIFF" + b"COMM" + struct.pack(">I", len(comm)) + comm + b"SSND" +
            struct.pack(">I", len(ssnd) if ssnd_size is None else ssnd_size) + ssnd)
    return b"FORM" + struct.pack(">I", len(body)) + body


def au_bytes(samples, size=None):
    data = struct.pack(">%dh" % len(samples), *samples)
    return struct.pack(">4sIIIII", b".snd", 24, len(data) if size is None else size, 3, RATE,
                       1) + data


def wav_with_data_size(samples, size, container="wav"):
    out = bytearray(wav_bytes(pcm_bytes(samples), RATE, container=container))
    at = out.index(b"data") + 4
    struct.pack_into("<I", out, at, size)
    return bytes(out)


def rf64_with_data_size(samples, size):
    out = bytearray(wav_bytes(pcm_bytes(samples), RATE, container="rf64"))
    # The ds64 chunk's data size follows its RIFF size.
    struct.pack_into("<Q", out, out.index(b"ds64") + 16, size)
    return bytes(out)


# The counts claimed were worked out by hand from the sizes written: a byte
# size over the 2 bytes of a sample, the SSND chunk's less its 8 bytes of
# offset and block size; None where the header is honest.
CASES = [
    ("wav", lambda s: wav_with_data_size(s, 0xFFFFFFF0), "2,147,483,640"),
    ("wavex", lambda s: wav_with_data_size(s, 0x10000, "wavex"), "32,768"),
    ("rf64", lambda s: rf64_with_data_size(s, 1 << 33), "4,294,967,296"),
    ("aiff-comm", lambda s: aiff_bytes(s, frames=0xFFFFFFF0), "4,294,967,280"),
    ("aiff-ssnd", lambda s: aiff_bytes(s, ssnd_size=0xFFFFFFF0), "2,147,483,636"),
    ("au", lambda s: au_bytes(s, size=0x10000), "32,768"),
    # One sample more than there is, and the honest headers.
    ("wav-one-more", lambda s: wav_with_data_size(s, 2 * len(s) + 2), "8,001"),
    ("wav-honest", lambda s: wav_bytes(pcm_bytes(s), RATE), None),
    ("aiff-honest", aiff_bytes, None),
    ("au-honest", au_bytes, None),
]


@pytest.mark.parametrize("make,claimed", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_header_claiming_more_than_the_file_holds_is_told(tmp_path, make, claimed):
    write(tmp_path / "ref", pcm_bytes(REF))
    write(tmp_path / "eval", pcm_bytes(EVAL))
    write(tmp_path / "eval.audio", make(EVAL))
    words = ["-i", "ref", "-t", "res.txt", "-r", str(RATE), "-m", "--quiet"]
    honest = run(words + ["-o", "eval"], cwd=tmp_path)
    assert honest.returncode == 0, honest.stderr
    done = run(words + ["-o", "eval.audio"], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    expected = b"" if claimed is None else (
        b"tarvik: warning: the header of the evaluated input file eval.audio claims %s "
        b"samples, but the file holds 8,000: the 8,000 are measured\n" % claimed.encode())
    assert done.stderr == expected
    first, second = (tmp_path / "res.txt").read_bytes().splitlines()
    assert first == second


def test_reference_named_and_a_pipe_not_looked_at(tmp_path):
    big = wav_with_data_size(REF, 0xFFFFFFF0)
    write(tmp_path / "ref.wav", big)
    write(tmp_path / "eval", pcm_bytes(EVAL))
    words = ["-o", "eval", "-t", "res.txt", "-r", str(RATE), "-m", "--quiet"]
    done = run(words + ["-i", "ref.wav"], cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, (
        b"tarvik: warning: the header of the reference input file ref.wav claims "
        b"2,147,483,640 samples, but the file holds 8,000: the 8,000 are measured\n"))
    # Through a pipe the header's sizes are often placeholders: it ends
    # where its data ends.
    fifo(tmp_path, "ref.pipe", big)
    done = run(words + ["-i", "ref.pipe"], cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, b"")
    first, second = (tmp_path / "res.txt").read_bytes().splitlines()
    assert first == second


def test_header_whose_claim_makes_the_decoder_read_less_is_refused(tmp_path):
    # libsndfile takes no sample of an AU file whose data size is far beyond
    # the file: its 8,000 samples would be measured as none.
    write(tmp_path / "ref", pcm_bytes(REF))
    write(tmp_path / "eval.au", au_bytes(EVAL, size=0x7FFFFFF0))
    done = run(["-i", "ref", "-o", "eval.au", "-t", "res.txt", "-r", str(RATE), "-m",
                "--quiet"], cwd=tmp_path)
    assert done.returncode == 1
    assert done.stdout.endswith(
        b"\nUnusable evaluated input file: eval.au: its header claims 1,073,741,816 samples, "
        b"the file holds 8,000, and the decoder reads 0 of them\n")
    assert (tmp_path / "res.txt").read_bytes() == b""


def test_the_record_carries_the_warning_with_its_counts(tmp_path):
    write(tmp_path / "ref", pcm_bytes(REF))
    write(tmp_path / "eval.wav", wav_with_data_size(EVAL, 0xFFFFFFF0))
    done = run(["-i", "ref", "-o", "eval.wav", "-t", "res.txt", "-r", str(RATE), "-m",
                "--quiet", "--json", "runs.jsonl"], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    record = json.loads((tmp_path / "runs.jsonl").read_text())
    assert record["warnings"] == [{
        "code": "header_length",
        "text": "the header of the evaluated input file eval.wav claims 2,147,483,640 samples, "
                "but the file holds 8,000: the 8,000 are measured",
        "input": "evaluated", "claimed": 2147483640, "held": 8000}]
