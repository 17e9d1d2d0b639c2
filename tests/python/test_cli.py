"""End-to-end runs of the tarvik binary: audio files with headers, raw files
and pipes, the refusals and warnings about its inputs, and --help,
--version, --quiet. Expected results files come from the independent model
in tools/crosscheck/ run on the same samples as headerless files."""
import os
import shutil
import subprocess

import pytest

from conftest import (EXAMPLES, binary, fifo, lines, pcm_bytes, run, signal, wav_bytes, write)
import model as crosscheck

RATE = 8000
REF = signal(4000, 1)
EVAL = signal(4000, 2, scale=0.5)
# One flag per 160-sample frame: the first ten frames inactive.
VAD = [0] * 10 + [1] * 15


def model_text(cwd, words, monkeypatch):
    monkeypatch.chdir(cwd)
    ok, text, info = crosscheck.model([binary()] + words)
    assert ok, info
    return text.encode()


def container_bytes(tmp_path, samples, container):
    data = pcm_bytes(samples)
    if container in ("wav", "wavex", "rf64"):
        return wav_bytes(data, RATE, container=container)
    if shutil.which("sox") is None:
        pytest.skip("sox is needed to make %s files" % container)
    src = write(tmp_path / "tmp.wav", wav_bytes(data, RATE))
    out = str(tmp_path / ("tmp." + container))
    subprocess.run(["sox", src, out], check=True)
    with open(out, "rb") as f:
        return f.read()


@pytest.mark.parametrize("container", ["wav", "wavex", "rf64", "aiff", "flac"])
@pytest.mark.parametrize("delivery", ["file", "pipe"])
def test_audio_files_are_read_as_their_samples(tmp_path, monkeypatch, container, delivery):
    raw_dir, audio_dir = tmp_path / "raw", tmp_path / "audio"
    raw_dir.mkdir()
    audio_dir.mkdir()
    for d in (raw_dir, audio_dir):
        write(d / "vad", pcm_bytes(VAD))
    write(raw_dir / "ref", pcm_bytes(REF))
    write(raw_dir / "eval", pcm_bytes(EVAL))
    ref_file = container_bytes(tmp_path, REF, container)
    eval_file = container_bytes(tmp_path, EVAL, container)

    runs = [["-i", "ref", "-o", "eval", "-t", "res.txt", "-r", str(RATE), "-v", "vad"],
            ["-i", "ref", "-o", "eval", "-t", "res.txt", "-r", str(RATE), "-m"]]
    expected = b""
    for words in runs:
        expected += model_text(raw_dir, words, monkeypatch)
        for name, data in (("ref", ref_file), ("eval", eval_file)):
            path = audio_dir / name
            if path.exists():
                path.unlink()
            if delivery == "pipe":
                fifo(audio_dir, name, data)
            else:
                write(path, data)
        done = run(words, cwd=audio_dir)
        assert done.returncode == 0, done.stdout
        assert done.stderr == b""
    assert (audio_dir / "res.txt").read_bytes() == expected


# Raw files read as headerless PCM whatever their first bytes: a first
# sample of -1 or -1037 (bytes FF FF, F3 FB) looks like an MPEG frame sync,
# and a file shorter than the signature is no audio file either.
@pytest.mark.parametrize("head", [[-1, -1029, 17], [-1037], [0x4952, 0x4646]],
                         ids=["ff-ff", "f3-fb", "RI-FF"])
@pytest.mark.parametrize("delivery", ["file", "pipe"])
def test_raw_files_read_as_before(tmp_path, monkeypatch, head, delivery):
    ref = head + REF[len(head):]
    write(tmp_path / "ref.raw", pcm_bytes(ref))
    write(tmp_path / "eval.raw", pcm_bytes(EVAL))
    words = ["-i", "ref.raw", "-o", "eval.raw", "-t", "res.txt", "-r", str(RATE), "-m"]
    expected = model_text(tmp_path, words, monkeypatch)
    if delivery == "pipe":
        os.rename(tmp_path / "ref.raw", tmp_path / "ref.copy")
        fifo(tmp_path, "ref.raw", (tmp_path / "ref.copy").read_bytes())
    done = run(words, cwd=tmp_path)
    assert done.returncode == 0
    assert (tmp_path / "res.txt").read_bytes() == expected


def test_short_raw_pipe_is_read_whole(tmp_path):
    # Five bytes: fewer than the signature length, two whole samples.
    fifo(tmp_path, "ref", b"\x01\x00\x02\x00\x03")
    write(tmp_path / "eval", pcm_bytes([1, 2]))
    done = run(["-i", "ref", "-o", "eval", "-t", "res.txt", "-r", "8000", "-f", "2", "-m"],
               cwd=tmp_path)
    assert done.returncode == 0
    # Identical signals of one frame: no distortion.
    assert (tmp_path / "res.txt").read_bytes().split(b",")[1:] == [b"\t0.000000", b"\t0.000000\n"]


SUFFIX = " (only mono 16-bit PCM at the -r rate is read)"

REFUSALS = [
    ("stereo", wav_bytes(pcm_bytes(REF), RATE, channels=2), "WAV audio, stereo"),
    ("three", wav_bytes(pcm_bytes(REF[:3000]), RATE, channels=3), "WAV audio, 3 channels"),
    ("8bit", wav_bytes(bytes(4000), RATE, bits=8), "WAV audio, 8-bit"),
    ("24bit", wav_bytes(bytes(6000), RATE, bits=24, container="wavex"),
     "WAV extensible audio, 24-bit"),
    ("rate", wav_bytes(pcm_bytes(REF), 16000), "WAV audio, 16000 Hz, but -r 8000"),
    ("all", wav_bytes(bytes(12000), 44100, channels=2, bits=24),
     "WAV audio, stereo, 24-bit, 44100 Hz, but -r 8000"),
]


@pytest.mark.parametrize("role,option", [("reference", "-i"), ("evaluated", "-o")])
@pytest.mark.parametrize("name,data,what", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_unusable_audio_files_are_refused(tmp_path, role, option, name, data, what):
    write(tmp_path / "bad.wav", data)
    write(tmp_path / "good", pcm_bytes(REF))
    other = "-o" if option == "-i" else "-i"
    done = run([option, "bad.wav", other, "good", "-t", "res.txt", "-r", "8000",
                "--json", "rec.jsonl"], cwd=tmp_path)
    assert done.returncode == 1
    assert lines(done.stdout)[-1] == "Unusable %s input file: bad.wav: %s%s" % (role, what,
                                                                            SUFFIX)
    assert (tmp_path / "res.txt").read_bytes() == b""
    assert (tmp_path / "rec.jsonl").read_bytes() == b""


def test_unreadable_audio_file_and_pipe_are_refused(tmp_path):
    write(tmp_path / "eval", pcm_bytes(EVAL))
    # A WAV header cut short inside its format chunk.
    write(tmp_path / "cut.wav", wav_bytes(pcm_bytes(REF), RATE)[:30])
    done = run(["-i", "cut.wav", "-o", "eval", "-t", "res.txt", "-r", "8000"], cwd=tmp_path)
    assert done.returncode == 1
    last = lines(done.stdout)[-1]
    assert last.startswith("Unusable reference input file: cut.wav: looks like WAV audio but "
                           "cannot be read (")
    assert last.endswith(SUFFIX)
    # Through a pipe the refusal is the same.
    fifo(tmp_path, "stereo", wav_bytes(pcm_bytes(REF), RATE, channels=2))
    done = run(["-i", "eval", "-o", "stereo", "-t", "res.txt", "-r", "8000"], cwd=tmp_path)
    assert done.returncode == 1
    assert lines(done.stdout)[-1] == ("Unusable evaluated input file: stereo: WAV audio, "
                                      "stereo" + SUFFIX)
    assert (tmp_path / "res.txt").read_bytes() == b""


@pytest.mark.parametrize("target,same,message", [
    ("-t", "ref", "The results text file is an input: -t link is the same file as -i ref !!"),
    ("-t", "eval", "The results text file is an input: -t link is the same file as -o eval !!"),
    ("-t", "vad", "The results text file is an input: -t link is the same file as -v vad !!"),
    ("-t", "mask", "The results text file is an input: -t link is the same file as -s mask !!"),
    ("--json", "eval", "The JSON record file is an input: --json link is the same file as "
                       "-o eval !!"),
    ("--json", "res.txt", "The JSON record file is the results text file: --json link is the "
                          "same file as -t res.txt !!"),
])
def test_results_file_that_is_an_input_is_refused(tmp_path, target, same, message):
    write(tmp_path / "ref", pcm_bytes(REF))
    write(tmp_path / "eval", pcm_bytes(EVAL))
    write(tmp_path / "vad", pcm_bytes(VAD))
    write(tmp_path / "mask", pcm_bytes([1] * 4000))
    write(tmp_path / "res.txt", b"")
    before = {n: (tmp_path / n).read_bytes() for n in ("ref", "eval", "vad", "mask")}
    # A hard link: the same file under another name.
    os.link(tmp_path / same, tmp_path / "link")
    args = ["-i", "ref", "-o", "eval", "-v", "vad", "-s", "mask", "-r", "8000"]
    args += ["-t", "link"] if target == "-t" else ["-t", "res.txt", "--json", "link"]
    done = run(args, cwd=tmp_path)
    assert done.returncode == 1
    assert lines(done.stdout)[-1] == message
    for n, data in before.items():
        assert (tmp_path / n).read_bytes() == data
    assert (tmp_path / "res.txt").read_bytes() == b""


def test_results_file_given_twice_refused_only_for_the_last(tmp_path):
    # Only the file the report goes to matters; an earlier -t was replaced.
    write(tmp_path / "ref", pcm_bytes(REF))
    write(tmp_path / "eval", pcm_bytes(EVAL))
    done = run(["-i", "ref", "-o", "eval", "-t", "ref", "-t", "res.txt", "-r", "8000", "-m"],
               cwd=tmp_path)
    assert done.returncode == 0
    assert (tmp_path / "ref").read_bytes() == pcm_bytes(REF)


W = "tarvik: warning: "


@pytest.mark.parametrize("case", [
    # name, reference, evaluated, vad, mask, pipes, expected warning lines
    ("eval_cut_short", REF, EVAL[:3000], None, None, (),
     [W + "the signals differ in length by more than one frame (160 samples): -i ref holds "
      "4000 samples (0.500 s), -o eval holds 3000 samples (0.375 s)"]),
    ("eval_empty", REF, [], None, None, (),
     [W + "the signals differ in length by more than one frame (160 samples): -i ref holds "
      "4000 samples (0.500 s), -o eval holds 0 samples (0.000 s)",
      W + "no frame was measured (0 frames read): the inputs hold no whole frame after the "
      "pre-roll, so the figures written are not measurements"]),
    ("ref_long_on_pipe", REF + REF, EVAL, None, None, ("ref",),
     [W + "the signals differ in length by more than one frame (160 samples): -i ref holds "
      "8000 samples (1.000 s), -o eval holds 4000 samples (0.500 s)"]),
    ("eval_long_on_pipe", REF, EVAL + EVAL[:161], None, None, ("eval",),
     [W + "the signals differ in length by more than one frame (160 samples): -i ref holds "
      "4000 samples (0.500 s), -o eval holds 4161 samples (0.520 s)"]),
    ("within_one_frame", REF, EVAL[:3840], VAD, [1] * 4000, ("ref", "vad", "mask"), []),
    ("vad_twice", REF, EVAL, VAD + VAD, None, (),
     [W + "the VAD file -v vad holds 50 flags, but the run used 25 (one per frame)"]),
    ("vad_twice_on_pipe", REF, EVAL, VAD + VAD, None, ("vad",),
     [W + "the VAD file -v vad holds 50 flags, but the run used 25 (one per frame)"]),
    ("vad_one_more", REF, EVAL, VAD + [1], None, (), []),
    ("mask_twice_on_pipe", REF, EVAL, None, [1] * 8000, ("mask",),
     [W + "the mask file -s mask holds 8000 values, but the run used 4000 (one per sample "
      "of the frames read)"]),
    ("mask_one_frame_more", REF, EVAL, None, [1] * 4160, (),
     [W + "the mask file -s mask holds 4160 values, but the run used 4000 (one per sample "
      "of the frames read)"]),
    ("mask_part_frame_more", REF, EVAL, None, [1] * 4159, (), []),
], ids=lambda c: c[0])
def test_warnings_on_inputs(tmp_path, monkeypatch, case):
    name, ref, evaluated, vad, mask, pipes, expected = case
    files = {"ref": ref, "eval": evaluated, "vad": vad, "mask": mask}
    words = ["-i", "ref", "-o", "eval", "-t", "res.txt", "-r", "8000"]
    if vad is not None:
        words += ["-v", "vad"]
    if mask is not None:
        words += ["-s", "mask"]
    for n, samples in files.items():
        if samples is not None:
            write(tmp_path / n, pcm_bytes(samples))
    text = model_text(tmp_path, words, monkeypatch)
    for n in pipes:
        data = (tmp_path / n).read_bytes()
        (tmp_path / n).unlink()
        fifo(tmp_path, n, data)
    done = run(words, cwd=tmp_path)
    assert done.returncode == 0
    assert lines(done.stderr) == expected
    # The warnings change nothing else.
    assert (tmp_path / "res.txt").read_bytes() == text


# A VAD or mask file that is neither a regular file nor a pipe (here the
# endless /dev/zero) has no length to tell: it is not read beyond the run and
# draws no warning about its length, whatever it may still hold.
@pytest.mark.parametrize("option,expected", [
    ("-v", []),  # the flags gate only the band energies, which -m does not write
    ("-s", [W + "no frame was measured (25 frames read): the mask file masks every frame, so "
            "the figures written are not measurements"]),
])
def test_vad_or_mask_on_a_device_is_not_read_on(tmp_path, monkeypatch, option, expected):
    write(tmp_path / "ref", pcm_bytes(REF))
    write(tmp_path / "eval", pcm_bytes(EVAL))
    os.symlink("/dev/zero", tmp_path / "zeros")
    words = ["-i", "ref", "-o", "eval", "-t", "res.txt", "-r", "8000", "-m", option, "zeros"]
    text = model_text(tmp_path, words, monkeypatch)
    done = run(words, cwd=tmp_path)
    assert done.returncode == 0
    assert lines(done.stderr) == expected
    assert (tmp_path / "res.txt").read_bytes() == text


def test_same_file_for_both_signals_warns(tmp_path, monkeypatch):
    write(tmp_path / "ref", pcm_bytes(REF))
    os.link(tmp_path / "ref", tmp_path / "again")
    words = ["-i", "ref", "-o", "again", "-t", "res.txt", "-r", "8000", "-m"]
    text = model_text(tmp_path, words, monkeypatch)
    done = run(words, cwd=tmp_path)
    assert done.returncode == 0
    assert lines(done.stderr) == [W + "-i ref and -o again are the same file: the evaluated "
                                      "signal is not a stage's output"]
    assert (tmp_path / "res.txt").read_bytes() == text


def test_help_lists_every_option_and_exits_0():
    done = run(["--help"])
    assert done.returncode == 0
    out = done.stdout.decode()
    banner = out.split("\n")[:9]
    assert banner[1] == "Orvenda, V1.0" and banner[8] == "=" * 67
    for option in ["-i", "-o", "-t", "-r", "-v", "-s", "-f", "-l", "-k", "-b", "-c", "-w",
                   "-m", "--json", "--quiet", "--pipe-memory", "--threads", "--delay",
                   "--frames", "--help", "--version"]:
        assert "\n    %s " % option in out, option
    # Defaults and ranges of the numeric options.
    for text in ["1 to 4096 samples (default: 20 ms)", "0 to 5 (default: 1)",
                 "0 to 25 (default: 0)", "(default: 24)", "20 to 200 frames",
                 "(default: 50)", "8000, 16000, 32000 or 48000 Hz", "1 to 1048576 MiB",
                 "(default: 256)", "1 to 256"]:
        assert text in out, text
    # --help after other options, and not taken for a file name after -i.
    assert run(["-m", "--help"]).stdout == done.stdout
    assert run(["-i", "--help", "-o", "x", "-t", "y", "-r", "8000"]).returncode == 1


def test_version_prints_the_project_version():
    done = run(["--version"])
    assert (done.returncode, done.stdout) == (0, b"tarvik %s\n" % os.environ.get(
        "TARVIK_VERSION", "1.1.0").encode())


def test_quiet_leaves_out_the_progress_line_only(tmp_path):
    write(tmp_path / "ref", pcm_bytes(REF))
    write(tmp_path / "eval", pcm_bytes(EVAL))
    loud = run(["-i", "ref", "-o", "eval", "-t", "a.txt", "-r", "8000", "-m"], cwd=tmp_path)
    quiet = run(["-i", "ref", "-o", "eval", "-t", "b.txt", "-r", "8000", "-m", "--quiet"],
                cwd=tmp_path)
    progress = b"".join(b" Frame:%6d\r" % i for i in range(25))
    assert progress in loud.stdout
    assert quiet.stdout == loud.stdout.replace(progress, b"").replace(b"a.txt", b"b.txt")
    assert (tmp_path / "a.txt").read_bytes() == (tmp_path / "b.txt").read_bytes()


@pytest.mark.parametrize("args", [["--jsno", "x"], ["--json"], ["--json", ""], ["--Quiet"]])
def test_unknown_or_incomplete_long_options_give_the_usage_text(tmp_path, args):
    write(tmp_path / "ref", pcm_bytes(REF))
    done = run(["-i", "ref", "-o", "ref", "-t", "res.txt", "-r", "8000"] + args, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stdout.endswith(b"    -v VAD_file       - VAD Flag binary file (One 16 Bits "
                                b"Flag per Frame)\n")


def test_json_file_that_cannot_be_opened(tmp_path):
    write(tmp_path / "ref", pcm_bytes(REF))
    done = run(["-i", "ref", "-o", "ref", "-t", "res.txt", "-r", "8000", "--json", "no/such"],
               cwd=tmp_path)
    assert done.returncode == 1
    assert lines(done.stdout)[-1] == "Error opening JSON record file: no/such !!"


# The audio decoder is loaded only once an audio file is opened: a run on
# headerless PCM starts without mapping it and the codecs it pulls in.
@pytest.mark.parametrize("container, loaded", [(None, False), ("wav", True)])
def test_decoder_is_loaded_only_for_audio_files(tmp_path, container, loaded):
    for name, data in (("ref", REF), ("eval", EVAL)):
        raw = pcm_bytes(data)
        write(tmp_path / name, raw if container is None else wav_bytes(raw, RATE, container=container))
    env = dict(os.environ, LD_DEBUG="files")
    done = subprocess.run([binary(), "-i", "ref", "-o", "eval", "-t", "res.txt", "-r", str(RATE)],
                          cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert done.returncode == 0
    assert (b"file=libsndfile" in done.stderr) == loaded
