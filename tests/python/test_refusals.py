"""End-to-end tests of the inputs refused as not being a signal: formats
with a well-known signature that libsndfile cannot read, text, and VAD or
mask files with an audio header. Each gives exit status 1, one message
naming the file and why, and appends nothing."""
import os
import struct

import pytest

from conftest import fifo, lines, pcm_bytes, run, signal, wav_bytes, write

RATE = 8000
REF = signal(4000, 1)
SUFFIX = " (only mono 16-bit PCM at the -r rate is read)"
BODY = pcm_bytes(signal(2000, 3))

# Headers made by hand from the formats' published layouts (enough of each
# for its signature; the rest is sample-like bytes).
UNREADABLE = [
    ("wavpack", b"wvpk" + struct.pack("<I", 4000) + b"\x10\x04" + BODY, "WavPack"),
    ("monkeys", b"MAC " + struct.pack("<H", 3990) + BODY, "Monkey's Audio"),
    ("amr", b"#!AMR\n" + BODY, "AMR"),
    ("amr_wb", b"#!AMR-WB\n" + BODY, "AMR"),
    ("tta", b"TTA1" + struct.pack("<HHHI", 1, 1, 16, RATE) + BODY, "TTA"),
    ("musepack8", b"MPCKSH" + BODY, "Musepack"),
    ("musepack7", b"MP+\x07" + BODY, "Musepack"),
    ("m4a", struct.pack(">I", 32) + b"ftypM4A " + BODY, "MP4 (AAC or ALAC)"),
    ("wma", bytes.fromhex("3026b2758e66cf11a6d900aa0062ce6c") + BODY, "ASF (WMA)"),
    ("gsm", bytes([0xD0 | (i % 16) if j == 0 else (i * 7 + j) % 256
                   for i in range(60) for j in range(33)]),
     "GSM 06.10 frames without a header"),
]


@pytest.mark.parametrize("role,option", [("reference", "-i"), ("evaluated", "-o")])
@pytest.mark.parametrize("name,data,what", UNREADABLE, ids=[u[0] for u in UNREADABLE])
def test_known_formats_that_cannot_be_read_are_refused(tmp_path, role, option, name, data, what):
    write(tmp_path / "bad", data)
    write(tmp_path / "good", pcm_bytes(REF))
    other = "-o" if option == "-i" else "-i"
    done = run([option, "bad", other, "good", "-t", "res.txt", "-r", "8000", "--json",
                "rec.jsonl", "--frames", "f.csv"], cwd=tmp_path)
    assert done.returncode == 1
    assert lines(done.stdout)[-1] == "Unusable %s input file: bad: %s cannot be read%s" % (
        role, what, SUFFIX)
    assert (tmp_path / "res.txt").read_bytes() == b""
    assert (tmp_path / "rec.jsonl").read_bytes() == b""
    assert not (tmp_path / "f.csv").exists()


TEXT = [
    ("ascii", b"time,level\n0.00,-32.5\n0.02,-31.9\n" * 200, 4096),
    ("utf8", ("Spr\u00e4che \u00fcber \u20ac\t\r\n" * 300).encode(), 4096),
    ("short", b"# noise levels per frame\n# one value in dB on each line\n-32.5\n-31.9\n", 68),
]


@pytest.mark.parametrize("delivery", ["file", "pipe"])
@pytest.mark.parametrize("name,data,shown", TEXT, ids=[t[0] for t in TEXT])
def test_text_inputs_are_refused(tmp_path, name, data, shown, delivery):
    write(tmp_path / "good", pcm_bytes(REF))
    if delivery == "pipe":
        fifo(tmp_path, "notes", data)
    else:
        write(tmp_path / "notes", data)
    done = run(["-i", "good", "-o", "notes", "-t", "res.txt", "-r", "8000"], cwd=tmp_path)
    assert done.returncode == 1
    assert lines(done.stdout)[-1] == ("Unusable evaluated input file: notes: its %s%d bytes are "
                                      "text, not 16-bit samples" %
                                      ("first " if shown == 4096 else "", shown))
    assert (tmp_path / "res.txt").read_bytes() == b""


def test_samples_that_only_begin_like_text_are_read(tmp_path):
    # Printable bytes up to the last one of the look-ahead: a signal.
    data = b"A" * 4095 + b"\x00" + pcm_bytes(REF)
    write(tmp_path / "ref", data)
    done = run(["-i", "ref", "-o", "ref", "-t", "res.txt", "-r", "8000", "-m"], cwd=tmp_path)
    assert done.returncode == 0, done.stdout


# Inputs whose bytes spell text but which are signals or too short to tell:
# a constant level ("A\n" is the sample 0x0A41), a square wave of two
# values, a text line of fewer than 64 bytes and one byte (no whole sample).
# Each is measured, with the figures its samples give in a WAV file.
MEASURED = [
    ("constant", b"A\n" * 4000),
    ("square", (b"0\n" * 40 + b" 1" * 40) * 50),
    ("short_text", b"# noise levels per frame\n"),
    ("one_byte", b"x"),
]


@pytest.mark.parametrize("name,data", MEASURED, ids=[m[0] for m in MEASURED])
def test_signals_that_spell_text_are_measured(tmp_path, name, data):
    write(tmp_path / "sig", data)
    whole = data[:len(data) // 2 * 2]
    write(tmp_path / "sig.wav", wav_bytes(whole, RATE))
    raw = run(["-i", "sig", "-o", "sig", "-t", "raw.txt", "-r", "8000", "-m"], cwd=tmp_path)
    wav = run(["-i", "sig.wav", "-o", "sig.wav", "-t", "wav.txt", "-r", "8000", "-m"], cwd=tmp_path)
    assert raw.returncode == 0, raw.stdout
    assert wav.returncode == 0, wav.stdout
    assert (tmp_path / "raw.txt").read_bytes() == (tmp_path / "wav.txt").read_bytes()
    assert len(lines((tmp_path / "raw.txt").read_bytes())) == 1


@pytest.mark.parametrize("option,role,per", [("-v", "VAD", "frame"), ("-s", "mask", "sample")])
@pytest.mark.parametrize("name,data,what", [
    ("wav", wav_bytes(pcm_bytes([1] * 4000), RATE), "a WAV audio file"),
    ("flac", b"fLaC\x00\x00\x00\x22" + bytes(40), "a FLAC audio file"),
    ("wavpack", b"wvpk" + bytes(40), "WavPack data"),
])
@pytest.mark.parametrize("delivery", ["file", "pipe"])
def test_vad_or_mask_with_an_audio_header_is_refused(tmp_path, option, role, per, name, data,
                                                     what, delivery):
    write(tmp_path / "ref", pcm_bytes(REF))
    if delivery == "pipe":
        fifo(tmp_path, "side", data)
    else:
        write(tmp_path / "side", data)
    done = run(["-i", "ref", "-o", "ref", "-t", "res.txt", "-r", "8000", option, "side"],
               cwd=tmp_path)
    assert done.returncode == 1
    assert lines(done.stdout)[-1] == (
        "Unusable %s input file: side: it starts as %s does; the file must hold headerless "
        "16-bit values, one per %s" % (role, what, per))
    assert (tmp_path / "res.txt").read_bytes() == b""


@pytest.mark.parametrize("words,console,note", [
    (["-i", "ref.pcm", "-o", "absent.pcm", "-t", "r.txt", "-r", "8000"],
     "Error opening evaluated input file: absent.pcm !!",
     "tarvik: -o absent.pcm: No such file or directory"),
    (["-i", ".", "-o", "ref.pcm", "-t", "r.txt", "-r", "8000"],
     "Error opening reference input file: . !!", "tarvik: -i .: Is a directory"),
    (["-i", "ref.pcm", "-o", "ref.pcm", "-t", "locked/r.txt", "-r", "8000"],
     "Error opening results text file: locked/r.txt !!",
     "tarvik: -t locked/r.txt: Permission denied"),
    (["-i", "ref.pcm", "-o", "ref.pcm", "-t", "r.txt", "-r", "44100"],
     "Incorrect sampling frequency specified.",
     "tarvik: -r 44100: the sampling frequency must be 8000, 16000, 32000 or 48000 Hz"),
], ids=["missing", "directory", "permission", "rate"])
def test_a_refusal_says_why_on_standard_error(tmp_path, words, console, note):
    write(tmp_path / "ref.pcm", pcm_bytes(REF))
    os.mkdir(tmp_path / "locked", 0o500)
    if os.geteuid() == 0 and "locked/r.txt" in words:
        pytest.skip("root writes into a read-only directory: no permission to be refused")
    done = run(words, cwd=tmp_path)
    assert done.returncode == 1
    assert console in lines(done.stdout)
    assert done.stderr.decode() == note + "\n"
