"""The lines on standard error that say what a fixed console text cannot:
the option behind a bare usage text, and the counts of a short VAD or mask
file. Standard output keeps its text."""
import pytest

from conftest import fifo, pcm_bytes, run, signal, write

REF = signal(3200, 1)
EVAL = signal(3200, 2, scale=0.5)


@pytest.mark.parametrize("args,note", [
    (["-i", "ref", "-o", "ref", "-t", "res.txt", "-r", "8000", "-x", "3"],
     "tarvik: unknown option: -x"),
    (["-i", "ref", "-o", "ref", "-t", "res.txt", "-r", "8000", "--bogus"],
     "tarvik: unknown option: --bogus"),
    (["-i", "ref", "-o", "ref", "-t", "res.txt", "-r", "8000", "-f"],
     "tarvik: -f needs a value after it"),
    (["-i", "ref", "-o", "ref", "-t", "res.txt", "-r", "8000", "--json"],
     "tarvik: --json needs a value after it"),
    (["-i", "ref", "-o", "ref", "-t", "res.txt", "-f", "80"], "tarvik: missing -r"),
    (["-i", "ref", "-t", "res.txt", "-f", "80", "-l", "80"], "tarvik: missing -o, -r"),
    (["-i", "ref", "-o", "ref", "-t", "res.txt", "-r", "-8000"], "tarvik: -r must not be negative"),
    (["-i", "ref", "-o", "ref", "-t", "res.txt", "-r", "8000", "extra"],
     "tarvik: not an option: 'extra'"),
    (["-i", "ref", "-o", "ref", "-t", "", "-r", "8000"], "tarvik: -t names no file (an empty word)"),
    (["-i", "ref"], "tarvik: 2 argument word(s); a run needs -i, -o, -t and -r, each with its value"),
])
def test_usage_text_comes_with_a_note(tmp_path, args, note):
    write(tmp_path / "ref", pcm_bytes(REF))
    done = run(args, cwd=tmp_path)
    assert done.returncode == 1
    # The usage text, as before, ends standard output.
    assert done.stdout.decode().endswith("(One 16 Bits Flag per Frame)\n")
    assert done.stderr.decode() == note + "\n"


@pytest.mark.parametrize("delivery", ["file", "pipe"])
def test_short_vad_and_mask_files_say_their_counts(tmp_path, delivery):
    write(tmp_path / "ref", pcm_bytes(REF))  # 3200 samples: 20 frames of 160
    write(tmp_path / "eval", pcm_bytes(EVAL))
    make = (lambda name, data: fifo(tmp_path, name, data)) if delivery == "pipe" else \
        (lambda name, data: write(tmp_path / name, data))
    make("vad", pcm_bytes([1] * 7))
    done = run(["-i", "ref", "-o", "eval", "-t", "res.txt", "-r", "8000", "-v", "vad"],
               cwd=tmp_path)
    assert done.returncode == 1
    assert b"Warning: execution terminated caused by missing data in the VAD file:" in done.stdout
    assert done.stderr.decode() == (
        "tarvik: the VAD file -v vad holds 7 flags; the signals need 20 (one per frame)\n")
    make("mask", pcm_bytes([1] * 1000) + b"\x01")
    done = run(["-i", "ref", "-o", "eval", "-t", "res.txt", "-r", "8000", "-s", "mask"],
               cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.decode() == (
        "tarvik: the mask file -s mask holds 1000 values; the signals need 3200 (one per sample "
        "of the frames)\n")
    assert (tmp_path / "res.txt").read_bytes() == b""
