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


def aiff_bytes(samples, frames=None, ssnd_size=None, tail=b""):
    """An AIFF file of mono 16-bit samples; `frames` and `ssnd_size` put
    other counts in the COMM and SSND chunks, `tail` is chunks after SSND."""
    exponent = int(math.floor(math.log2(RATE)))
    rate80 = struct.pack(">HQ", 16383 + exponent, int(RATE * 2 ** (63 - exponent)))
    comm = struct.pack(">hIh", 1, len(samples) if frames is None else frames, 16) + rate80
    ssnd = struct.pack(">II", 0, 0) + struct.pack(">%dh" % len(samples), *samples)
    body = (b"AIFF" + b"COMM" + struct.pack(">I", len(comm)) + comm + b"SSND" +
            struct.pack(">I", len(ssnd) if ssnd_size is None else ssnd_size) + ssnd + tail)
    return b"FORM" + struct.pack(">I", len(body)) + body


def au_bytes(samples, size=None):
    data = struct.pack(">%dh" % len(samples), *samples)
    return struct.pack(">4sIIIII", b".snd", 24, len(data) if size is None else size, 3, RATE,
                       1) + data


def with_data_field(data, size):
    """A RIFF-family file with another 32-bit size in its "data" chunk."""
    out = bytearray(data)
    struct.pack_into("<I", out, out.index(b"data") + 4, size)
    return bytes(out)


def with_block_size(data, size):
    """A RIFF-family file with another block size in its "fmt " chunk."""
    out = bytearray(data)
    struct.pack_into("<H", out, out.index(b"fmt ") + 20, size)
    return bytes(out)


def with_w64_block_size(data, size):
    """A Wave64 file with another block size in its "fmt " chunk."""
    out = bytearray(data)
    struct.pack_into("<H", out, out.index(b"fmt ") + 24 + 12, size)
    return bytes(out)


def wav_with_data_size(samples, size, container="wav"):
    return with_data_field(wav_bytes(pcm_bytes(samples), RATE, container=container), size)


def rf64_with_data_size(samples, size):
    out = bytearray(wav_bytes(pcm_bytes(samples), RATE, container="rf64"))
    # The ds64 chunk's data size follows its RIFF size.
    struct.pack_into("<Q", out, out.index(b"ds64") + 16, size)
    return bytes(out)


# Wave64 names its chunks by GUIDs whose first four bytes are the RIFF names.
W64_RIFF = b"riff" + bytes.fromhex("2e91cf11a5d628db04c10000")
W64_TAIL = bytes.fromhex("f3acd3118cd100c04f8edb8a")


def w64_bytes(samples, data_size=None):
    """A Wave64 file; a chunk's size counts its 24-byte head, chunks are
    padded to 8 bytes; `data_size` puts another byte count in "data"."""
    data = pcm_bytes(samples)
    fmt = struct.pack("<HHIIHH", 1, 1, RATE, 2 * RATE, 2, 16)
    fmt_chunk = b"fmt " + W64_TAIL + struct.pack("<Q", 24 + len(fmt)) + fmt
    fmt_chunk += b"\0" * (-len(fmt_chunk) % 8)
    data_chunk = b"data" + W64_TAIL + struct.pack(
        "<Q", 24 + (len(data) if data_size is None else data_size)) + data
    body = b"wave" + W64_TAIL + fmt_chunk + data_chunk
    return W64_RIFF + struct.pack("<Q", 24 + len(body)) + body


def caf_bytes(samples, data_size=None, little_endian=False):
    """A CAF file of linear PCM; the "data" chunk's size counts its 4-byte
    edit count; `data_size` puts another size there."""
    data = struct.pack("%s%dh" % ("<" if little_endian else ">", len(samples)), *samples)
    # rate, "lpcm", flags (2: little-endian), bytes and frames per packet,
    # channels, bits
    desc = struct.pack(">d4sIIIII", RATE, b"lpcm", 2 if little_endian else 0, 2, 1, 1, 16)
    size = 4 + len(data) if data_size is None else data_size
    return (b"caff" + struct.pack(">HH", 1, 0) + b"desc" + struct.pack(">q", len(desc)) + desc +
            b"data" + struct.pack(">qI", size, 0) + data)


# The counts claimed were worked out by hand from the sizes written: a byte
# size over the 2 bytes of a sample, the SSND chunk's less its 8 bytes of
# offset and block size; None where the header is honest.
CASES = [
    ("wav", lambda s: wav_with_data_size(s, 0xFFFFFFF0), "2,147,483,640"),
    ("wavex", lambda s: wav_with_data_size(s, 0x10000, "wavex"), "32,768"),
    ("rf64", lambda s: rf64_with_data_size(s, 1 << 33), "4,294,967,296"),
    # RF64's sizes are the ds64 chunk's, whatever the data chunk's 32-bit
    # field says (the decoder reads the 8,000 samples of an honest ds64).
    ("rf64-data-field-damaged", lambda s: with_data_field(
        rf64_with_data_size(s, 1 << 33), 0xFFFF), "4,294,967,296"),
    ("rf64-data-field-damaged-honest", lambda s: with_data_field(
        wav_bytes(pcm_bytes(s), RATE, container="rf64"), 0xFFFF), None),
    ("aiff-comm", lambda s: aiff_bytes(s, frames=0xFFFFFFF0), "4,294,967,280"),
    ("aiff-ssnd", lambda s: aiff_bytes(s, ssnd_size=0xFFFFFFF0), "2,147,483,636"),
    # A chunk after an SSND chunk that fits holds no samples of it.
    ("aiff-comm-chunk-after", lambda s: aiff_bytes(s, frames=0xFFFFFFF0, tail=b"ANNO" +
                                                    struct.pack(">I", 162) + b"x" * 162),
     "4,294,967,280"),
    ("au", lambda s: au_bytes(s, size=0x10000), "32,768"),
    # Wave64's size less its head; CAF's less the edit count.
    ("w64", lambda s: w64_bytes(s, data_size=1 << 33), "4,294,967,296"),
    ("w64-block-size-1", lambda s: with_w64_block_size(w64_bytes(s, data_size=4 * len(s)), 1),
     "16,000"),
    ("w64-near-2**64", lambda s: w64_bytes(s, data_size=(1 << 64) - 25), "9,223,372,036,854,775,795"),
    ("caf", lambda s: caf_bytes(s, data_size=4 + 2 * len(s) + 6), "8,003"),
    # One sample more than there is, and the honest headers.
    ("wav-one-more", lambda s: wav_with_data_size(s, 2 * len(s) + 2), "8,001"),
    # A PCM frame is the channels' bytes, whatever the block size says.
    ("rf64-block-size-1", lambda s: with_block_size(rf64_with_data_size(s, 4 * len(s)), 1),
     "16,000"),
    ("wav-honest", lambda s: wav_bytes(pcm_bytes(s), RATE), None),
    ("aiff-honest", aiff_bytes, None),
    ("au-honest", au_bytes, None),
    ("w64-honest", w64_bytes, None),
    ("caf-honest", caf_bytes, None),
    ("caf-little-endian-honest", lambda s: caf_bytes(s, little_endian=True), None),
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


# libsndfile takes no sample of an AU file whose data size is far beyond
# the file (its 8,000 samples would be measured as none), and 4 samples
# fewer than the file holds of a CAF file whose data size is 36 bytes
# beyond it.
@pytest.mark.parametrize("name,data,claimed,read", [
    ("eval.au", au_bytes(EVAL, size=0x7FFFFFF0), "1,073,741,816", "0"),
    ("eval.caf", caf_bytes(EVAL, data_size=4 + 2 * len(EVAL) + 36), "8,018", "7,996"),
], ids=["au", "caf"])
def test_header_whose_claim_makes_the_decoder_read_less_is_refused(tmp_path, name, data, claimed,
                                                                   read):
    write(tmp_path / "ref", pcm_bytes(REF))
    write(tmp_path / name, data)
    done = run(["-i", "ref", "-o", name, "-t", "res.txt", "-r", str(RATE), "-m",
                "--quiet"], cwd=tmp_path)
    assert done.returncode == 1
    assert done.stdout.endswith(
        b"\nUnusable evaluated input file: %s: its header claims %s samples, the file holds "
        b"8,000, and the decoder reads %s of them\n" % (name.encode(), claimed.encode(),
                                                         read.encode()))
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
