"""--threads and the width of the transforms' arithmetic, end to end: every
thread count and every lane width (TARVIK_SIMD) writes the console output,
results file and JSON record of a run without the option, byte for byte,
apart from the option's own words in the echoed command line. The runs are
long enough that eight threads analyse several full batches of frames."""
import os
import subprocess

import pytest

from conftest import binary, pcm_bytes, signal, write

# name, rate, seconds, options (VAD and MASK stand for the files)
CASES = [
    ("band report under VAD", 16000, 16, ["-v", "VAD"]),
    ("condensed line, mask, window beyond the frame", 16000, 16, ["-m", "-s", "MASK", "-l", "500"]),
    ("25 bands at 48 kHz, window inside the frame", 48000, 12, ["-k", "0", "-l", "700"]),
]


def make_inputs(tmp_path, rate, seconds):
    count = rate * seconds + 123  # a partial frame at the end
    ref = signal(count, seed=rate)
    ev = [int(0.6 * v) + (n % 17) - 8 for n, v in enumerate(signal(count, seed=rate + 1))]
    frame = rate // 50
    frames = count // frame
    vad = [0 if (f // 7) % 3 == 0 else 1 for f in range(frames + 2)]
    mask = [(1 if (n // frame) % 5 else 0) if n % frame == 0 else 3 for n in range(count)]
    return {
        "REF": write(tmp_path / "ref.pcm", pcm_bytes(ref)),
        "EVAL": write(tmp_path / "eval.pcm", pcm_bytes(ev)),
        "VAD": write(tmp_path / "vad.pcm", pcm_bytes(vad)),
        "MASK": write(tmp_path / "mask.pcm", pcm_bytes(mask)),
    }


def run_case(tmp_path, files, rate, options, threads=None, simd=None):
    """Console, results file and JSON record of one run, in a directory of
    its own, with the --threads words taken out of the echoed command line."""
    out = tmp_path / ("run_%s_%s" % (threads, simd))
    out.mkdir()
    words = [files.get(w, w) for w in options]
    extra = [] if threads is None else ["--threads", str(threads)]
    env = dict(os.environ)
    env.pop("TARVIK_SIMD", None)
    if simd is not None:
        env["TARVIK_SIMD"] = simd
    done = subprocess.run(
        [binary(), "--quiet"] + extra + ["--json", "record.jsonl", "-i", str(files["REF"]),
                                          "-o", str(files["EVAL"]), "-t", "results.txt",
                                          "-r", str(rate)] + [str(w) for w in words],
        cwd=out, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert done.returncode == 0, done.stdout
    results = (out / "results.txt").read_bytes()
    record = (out / "record.jsonl").read_bytes()
    if threads is not None:
        results = results.replace(b"--threads %d " % threads, b"")
        record = record.replace(b'"--threads","%d",' % threads, b"")
    return done.stdout, done.stderr, results, record


@pytest.mark.parametrize("name,rate,seconds,options", CASES, ids=[c[0] for c in CASES])
def test_every_thread_count_and_lane_width_writes_the_same_bytes(tmp_path, name, rate, seconds,
                                                                 options):
    files = make_inputs(tmp_path, rate, seconds)
    want = run_case(tmp_path, files, rate, options)
    assert b'"frames":{"read":' in want[3]
    for threads in (1, 2, 8):
        for simd in (None, "avx2", "sse2", "off"):
            got = run_case(tmp_path, files, rate, options, threads, simd)
            for part, label in enumerate(("console", "warnings", "results file", "JSON record")):
                assert got[part] == want[part], "%s differs: --threads %d, TARVIK_SIMD=%s" % (
                    label, threads, simd)


@pytest.mark.parametrize("word", ["0", "257", "eight", "8x", "", "-2", "99999999999"])
def test_thread_counts_outside_1_to_256_are_refused(tmp_path, word):
    files = make_inputs(tmp_path, 8000, 1)
    done = subprocess.run(
        [binary(), "--threads", word, "-i", str(files["REF"]), "-o", str(files["EVAL"]),
         "-t", "results.txt", "-r", "8000"],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert done.returncode == 1
    assert done.stdout.endswith(
        b"Invalid number of threads: --threads %s (1 to 256)\n" % word.encode())
    assert (tmp_path / "results.txt").read_bytes() == b""


def test_threads_without_its_word_gives_the_usage(tmp_path):
    files = make_inputs(tmp_path, 8000, 1)
    done = subprocess.run(
        [binary(), "-i", str(files["REF"]), "-o", str(files["EVAL"]), "-t", "results.txt",
         "-r", "8000", "--threads"],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert done.returncode == 1
    assert b"Usage" in done.stdout or b"usage" in done.stdout
