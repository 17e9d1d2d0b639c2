"""The memory a run holds for audio files that arrive through a pipe: WAV
and RF64 are decoded as they arrive, so twenty minutes of 16 kHz WAV (38 MB)
through a FIFO keeps the process small; a format that is held whole (FLAC)
costs its bytes once, not twice."""
import os
import shutil
import subprocess

import numpy as np
import pytest

from conftest import binary, fifo, wav_bytes

RATE = 16000
MINUTES = 20

# The sanitizers' shadow memory and quarantine add tens of MiB to the peak of
# any run, so the bounds below hold for an uninstrumented build only.
pytestmark = pytest.mark.skipif(
    os.environ.get("TARVIK_SANITIZED") == "1",
    reason="a build under AddressSanitizer has no meaningful peak resident size")


# Started from a small interpreter of its own: a child's peak resident size
# counts the pages of the process it was forked from, which here would be
# the test's own arrays.
MEASURE = """
import os, subprocess, sys
child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
_, status, usage = os.wait4(child.pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)
"""


def peak_mib(args, cwd):
    """Runs the tool and returns (exit status, its peak resident size in MiB,
    the few MiB of the measuring interpreter included)."""
    done = subprocess.run(["/usr/bin/python3", "-c", MEASURE, binary()] + args, cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, check=True,
                          close_fds=True)
    status, kib = done.stdout.split()
    return int(status), int(kib) / 1024.0


def speech_like(samples, seed):
    rng = np.random.default_rng(seed)
    n = np.arange(samples)
    v = 6000 * np.sin(0.031 * n) + rng.normal(0, 700, samples)
    return np.clip(np.round(v), -32768, 32767).astype("<i2").tobytes()


@pytest.mark.parametrize("container", ["wav", "rf64"])
def test_a_piped_wav_is_decoded_as_it_arrives(tmp_path, container):
    samples = MINUTES * 60 * RATE
    data = speech_like(samples, 1)
    ref = fifo(tmp_path, "ref." + container, wav_bytes(data, RATE, container=container))
    ev = fifo(tmp_path, "eval." + container, wav_bytes(data, RATE, container=container))
    status, peak = peak_mib(["-i", ref, "-o", ev, "-t", "res.txt", "-r", str(RATE), "--quiet",
                             "--delay", "0"], tmp_path)
    assert status == 0
    # The whole of one input would be 38 MB; the run itself takes a few.
    assert peak < 24, "%.1f MiB" % peak


@pytest.mark.skipif(not shutil.which("sox"), reason="needs sox to write a FLAC file")
def test_a_piped_flac_is_held_within_the_pipe_memory_bound(tmp_path):
    # A FLAC file of a little over 8 MiB: a store grown by doubling would
    # hold 8 MiB twice at the moment it grew.
    samples = 380 * RATE
    (tmp_path / "ref.pcm").write_bytes(speech_like(samples, 2))
    subprocess.run(["sox", "-D", "-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c",
                    "1", str(tmp_path / "ref.pcm"), str(tmp_path / "ref.flac")], check=True)
    ev = fifo(tmp_path, "eval.flac", (tmp_path / "ref.flac").read_bytes())
    status, peak = peak_mib(["-i", "ref.pcm", "-o", ev, "-t", "res.txt", "-r", str(RATE),
                             "--quiet", "--delay", "0", "--pipe-memory", "16"], tmp_path)
    assert status == 0
    # The FLAC bytes held whole under a 16 MiB bound, then decoded block by
    # block: the bytes once, and the few MiB of the run.
    flac_mib = os.path.getsize(tmp_path / "ref.flac") / 2.0**20
    assert flac_mib > 8.1
    assert peak < flac_mib + 6, "%.1f MiB for %.1f MiB of FLAC" % (peak, flac_mib)
