"""The --json record: valid against doc/tarvik.schema.json, consistent with
the text the same run appends, the same text with and without --json, and
whole lines when runs append to one file at once."""
import json
import os
import struct
import subprocess

import jsonschema
import pytest

import fixtures as fx
from conftest import (EXAMPLES, SCHEMA, binary, fifo, pcm_bytes, run, signal, wav_bytes, write)

with open(SCHEMA) as f:
    VALIDATOR = jsonschema.Draft202012Validator(json.load(f))

REF = os.path.join(EXAMPLES, "reference_16k.pcm")
EVAL = os.path.join(EXAMPLES, "evaluated_16k.pcm")
VAD = os.path.join(EXAMPLES, "vad_16k.pcm")

BAND_LINE = ("Ener Ratio (Out/In) for critical band %2i (%5.0f Hz - %5.0f Hz) =%+10.6f dB "
             "(%+7.2f%%)")


def records(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data.endswith(b"\n")
    out = [json.loads(line) for line in data.decode("utf-8", "surrogateescape").split("\n")[:-1]]
    for rec in out:
        VALIDATOR.validate(rec)
    return out


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


CASES = [
    # extra words, layout, frames read
    (["-v", VAD], "band_report", 252),
    (["-m", "-s", EVAL], "condensed", 252),
    # 160-sample frames with a 640-sample window: 240 samples of pre-roll.
    (["-k", "0", "-l", "640", "-f", "160", "-b", "2"], "band_report", 502),
    # No band of the distortion reached: both distortion figures null.
    (["-m", "-b", "25", "-c", "3"], "condensed", 252),
]


@pytest.mark.parametrize("extra,layout,frames", CASES)
def test_record_is_valid_and_agrees_with_the_text(tmp_path, extra, layout, frames):
    words = ["-i", REF, "-o", EVAL, "-t", "res.txt", "-r", "16000"] + extra
    plain = run(words, cwd=tmp_path)
    os.rename(tmp_path / "res.txt", tmp_path / "plain.txt")
    done = run(words + ["--json", "rec.jsonl"], cwd=tmp_path)
    assert done.returncode == 0 and plain.returncode == 0
    text = (tmp_path / "res.txt").read_text()
    # Every figure is asked of the engine for the record; the text is the same.
    assert text.replace("--json rec.jsonl ", "") == (tmp_path / "plain.txt").read_text()
    (rec,) = records(tmp_path / "rec.jsonl")
    assert rec["layout"] == layout
    assert rec["command_line"] == [binary()] + words + ["--json", "rec.jsonl"]
    assert rec["version"] == os.environ.get("TARVIK_VERSION", "1.1.0")
    assert rec["inputs"]["reference"] == {"name": REF, "bytes": 161280, "format": "raw",
                                          "samples": 80640}
    assert rec["frames"]["read"] == frames
    # Whatever the layout, the record holds every figure.
    assert rec["seg_snr"] is not None and len(rec["bands"]) >= 3
    if layout == "condensed":
        figures = [rec[k] for k in ("seg_snr", "lsd_bin", "lsd_band")]
        assert text == "%6.2f,\t%f,\t%f\n" % tuple(float("nan") if v is None else v
                                                   for v in figures)
        # The distortion figures are single precision: they read back as such.
        for v in figures[1:]:
            assert v is None or f32(v) == v
    else:
        shown = [BAND_LINE % (b["band"], b["lower_hz"], b["upper_hz"], b["db"], b["percent"])
                 for b in rec["bands"] if b["reference_energy"] > 0]
        assert text.split("\n")[2:2 + len(shown) + 1] == shown + [""]
        assert len(shown) >= 3
        for b in rec["bands"]:
            if b["ratio"] is not None:
                assert b["ratio"] == b["evaluated_energy"] / b["reference_energy"]


def test_record_of_a_wav_pipe_and_an_empty_vad_run(tmp_path):
    ref = signal(1600, 3)
    write(tmp_path / "eval", pcm_bytes(signal(1600, 4)))
    write(tmp_path / "vad", pcm_bytes([0] * 10))
    fifo(tmp_path, "ref.wav", wav_bytes(pcm_bytes(ref), 8000))
    done = run(["--quiet", "--json", "rec.jsonl", "-i", "ref.wav", "-o", "eval", "-t", "res.txt",
                "-r", "8000", "-v", "vad"], cwd=tmp_path)
    assert done.returncode == 0
    (rec,) = records(tmp_path / "rec.jsonl")
    assert rec["inputs"] == {
        "reference": {"name": "ref.wav", "bytes": None, "format": "wav", "samples": 1600},
        "evaluated": {"name": "eval", "bytes": 3200, "format": "raw", "samples": 1600},
        "vad": {"name": "vad", "bytes": 20}, "mask": None}
    assert rec["frames"] == {"read": 10, "measured": 10, "active": 0}
    assert rec["settings"]["vad"] is True and rec["settings"]["mask"] is False
    # No active frame: every band holds 0 over 0, a ratio that is not a number.
    assert [(b["reference_energy"], b["ratio"], b["db"]) for b in rec["bands"]] == \
        [(0, None, None)] * 4


def test_names_with_control_and_non_utf8_bytes_survive(tmp_path):
    name = b"r\xe9f\tx\"\\.pcm"
    write(os.path.join(bytes(tmp_path), name), pcm_bytes(signal(800, 5)))
    done = subprocess.run([binary(), "-i", name, "-o", name, "-t", "res.txt", "-r", "8000",
                           "-m", "--json", "rec.jsonl"], cwd=tmp_path, capture_output=True)
    assert done.returncode == 0
    (rec,) = records(tmp_path / "rec.jsonl")
    assert rec["inputs"]["reference"]["name"].encode("utf-8", "surrogateescape") == name
    assert rec["command_line"][2].encode("utf-8", "surrogateescape") == name


# Bytes of a name that are no UTF-8 character are written as \udc80 ..
# \udcff (what Python's surrogateescape decoding gives), so that the record
# stays valid UTF-8; a valid character is written as it stands.
@pytest.mark.parametrize("raw,written", [
    (b"\xe0\x80\xaf", b"\\udce0\\udc80\\udcaf"),                # '/' in three bytes
    (b"\xf0\x80\x80\xaf", b"\\udcf0\\udc80\\udc80\\udcaf"),    # '/' in four bytes
    (b"\xf4\x90\x80\x80", b"\\udcf4\\udc90\\udc80\\udc80"),    # U+110000
    (b"\xed\xa0\x80", b"\\udced\\udca0\\udc80"),                # the surrogate U+D800
    (b"\xe0\xa0\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",           # U+0800, U+10000, U+10FFFF
     b"\xe0\xa0\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"),
], ids=["overlong-3", "overlong-4", "above-10ffff", "surrogate", "valid-limits"])
def test_names_with_invalid_utf8_sequences_are_escaped(tmp_path, raw, written):
    name = b"in" + raw + b".pcm"
    write(os.path.join(bytes(tmp_path), name), pcm_bytes(signal(800, 5)))
    done = subprocess.run([binary(), "-i", name, "-o", name, "-t", "res.txt", "-r", "8000",
                           "-m", "--json", "rec.jsonl"], cwd=tmp_path, capture_output=True)
    assert done.returncode == 0
    data = (tmp_path / "rec.jsonl").read_bytes()
    data.decode("utf-8")  # strictly
    # argv twice, inputs twice, and the same_input warning's two names
    assert data.count(b'"in' + written + b'.pcm"') == 6
    (rec,) = records(tmp_path / "rec.jsonl")
    assert rec["inputs"]["reference"]["name"].encode("utf-8", "surrogateescape") == name


def test_parallel_runs_append_whole_records(tmp_path):
    procs = []
    for k in range(12):
        procs.append(subprocess.Popen(
            [binary(), "-i", REF, "-o", EVAL, "-t", "res%d.txt" % k, "-r", "16000", "-k", "0",
             "--json", "rec.jsonl", "--quiet"] + (["-m"] if k % 2 else []),
            cwd=tmp_path, stdout=subprocess.DEVNULL))
    assert [p.wait(timeout=120) for p in procs] == [0] * 12
    recs = records(tmp_path / "rec.jsonl")
    assert sorted(r["command_line"][6] for r in recs) == sorted("res%d.txt" % k
                                                               for k in range(12))


def _without(rec, *path):
    rec = json.loads(json.dumps(rec))
    obj = rec
    for key in path[:-1]:
        obj = obj[key]
    del obj[path[-1]]
    return rec


@pytest.mark.parametrize("rec", [
    _without(fx.record(), "frames"),
    _without(fx.record(), "bands", 0, "db"),
    _without(fx.record(), "inputs", "reference", "format"),
    fx.record(extra=1),
    fx.record(seg_snr="12.38"),
    fx.record(layout="long"),
    fx.record(settings=dict(fx.record()["settings"], sampling_frequency=44100)),
    fx.record(frames={"read": 1.5, "measured": 1, "active": 1}),
    fx.record(warnings=[{"text": "a warning without its code"}]),
    fx.record(warnings=[{"code": "lag", "text": "a code the tool never writes"}]),
    fx.record(warnings=[{"code": "delay", "text": "t", "lag": [80]}]),
], ids=["no-frames", "band-without-db", "signal-without-format", "unknown-key",
        "number-as-text", "layout", "rate", "fractional-count", "warning-without-code",
        "warning-code", "warning-value"])
def test_schema_rejects_records_the_tool_never_writes(rec):
    VALIDATOR.validate(fx.record())
    assert not VALIDATOR.is_valid(rec)


SPEECH = signal(16000, 11)
WARNED_PAIRS = [
    # evaluated signal, extra words, the codes warned about
    (SPEECH, [], []),
    ([0] * 80 + SPEECH[:-80], [], ["delay"]),
    ([-v for v in SPEECH], ["-m"], ["inverted"]),
    (SPEECH[:8000], [], ["lengths_differ"]),
    (None, [], ["same_input"]),
    (SPEECH, ["-m", "-s", "zeros.pcm"], ["nothing_measured"]),
    (SPEECH, ["-v", "zeros.pcm"], ["vad_longer", "no_active_frame"]),
]


@pytest.mark.parametrize("evaluated,extra,codes", WARNED_PAIRS,
                         ids=["none", "delay", "inverted", "lengths", "same", "masked", "inactive"])
def test_record_holds_the_warnings_the_run_wrote(tmp_path, evaluated, extra, codes):
    write(tmp_path / "ref.pcm", pcm_bytes(SPEECH))
    write(tmp_path / "zeros.pcm", pcm_bytes([0] * 16000))
    if evaluated is not None:
        write(tmp_path / "eval.pcm", pcm_bytes(evaluated))
    words = ["-i", "ref.pcm", "-o", "ref.pcm" if evaluated is None else "eval.pcm",
             "-t", "res.txt", "-r", "16000"] + extra
    plain = run(words, cwd=tmp_path)
    done = run(words + ["--json", "rec.jsonl"], cwd=tmp_path)
    assert done.returncode == plain.returncode == 0
    # The record adds nothing to standard error.
    assert done.stderr == plain.stderr
    (rec,) = records(tmp_path / "rec.jsonl")
    assert [w["code"] for w in rec["warnings"]] == codes
    told = [line[len("tarvik: warning: "):] for line in done.stderr.decode().splitlines()
            if line.startswith("tarvik: warning: ")]
    assert [w["text"] for w in rec["warnings"]] == told
    values = {w["code"]: w for w in rec["warnings"]}
    if "delay" in values:
        assert (values["delay"]["lag"], values["delay"]["ms"]) == (80, 5.0)
    if "lengths_differ" in values:
        assert (values["lengths_differ"]["reference_samples"],
                values["lengths_differ"]["evaluated_samples"]) == (16000, 8000)
    if "same_input" in values:
        assert values["same_input"]["evaluated"] == "ref.pcm"


def test_clamped_lengths_and_a_raised_window_are_recorded_as_the_console_says(tmp_path):
    write(tmp_path / "ref.pcm", pcm_bytes(SPEECH * 2))
    done = run(["-i", "ref.pcm", "-o", "ref.pcm", "-t", "res.txt", "-r", "16000", "-f", "5000",
                "-l", "70000", "-k", "0", "--json", "rec.jsonl"], cwd=tmp_path)
    assert done.returncode == 0
    assert done.stdout.count(b"has been set to its maximum allowed length of 4096") == 2
    (rec,) = records(tmp_path / "rec.jsonl")
    assert [(w["code"], w["text"]) for w in rec["warnings"][:2]] == [
        ("length_clamped", "-f 5000 is above the longest, 4096 samples: 4096 is used"),
        ("length_clamped", "-l 4464 is above the longest, 4096 samples: 4096 is used")]
    assert [w["code"] for w in rec["warnings"][2:]] == ["same_input"]
    window = run(["-i", "ref.pcm", "-o", "ref.pcm", "-t", "res.txt", "-r", "8000", "-f", "40",
                  "-k", "0", "--json", "w.jsonl"], cwd=tmp_path)
    assert b"l_fft set to the length of 160 samples" in window.stdout
    (rec,) = records(tmp_path / "w.jsonl")
    assert rec["warnings"][1] == {
        "code": "window_raised", "window_length": 160,
        "text": "Warning!!: l_fft too short, (unsufficient frequency resolution) l_fft set to "
                "the length of 160 samples"}
