"""A small spoken data set for the end-to-end tests of tarvik-batch and
tarvik-results: utterances spoken by espeak-ng and brought to 16 kHz by
sox, noise added at two SNRs, and two systems: A keeps the noisy signal
aligned, B is the same signal 80 samples (5 ms) late. Every step after the
speech is done in NumPy with fixed seeds.

make(directory) writes refs/uNN.wav, sysA/snrS/uNN.wav, sysB/snrS/uNN.wav
and plan.csv (condition, reference, evaluated, label, system, snr) and
returns the plan's path; it skips the test when a tool is missing."""
import os
import shutil
import subprocess

import pytest

from conftest import wav_bytes, write

RATE = 16000
LAG = 80
SNRS = (5, 10)
TEXTS = ("The birch canoe slid on the smooth planks.",
         "Four hours of steady work faced us.",
         "Glue the sheet to the dark blue background.")


def make(directory):
    np = pytest.importorskip("numpy")
    for tool in ("espeak-ng", "sox"):
        if shutil.which(tool) is None:
            pytest.skip("%s is not installed (the spoken data set needs it)" % tool)
    rows = []
    for k, text in enumerate(TEXTS):
        name = "u%02d.wav" % k
        spoken = os.path.join(directory, "spoken_%d.wav" % k)
        raw = os.path.join(directory, "spoken_%d.raw" % k)
        subprocess.run(["espeak-ng", "-v", "en", "-s", "170", "-w", spoken, text], check=True)
        subprocess.run(["sox", "-R", "-D", "-V1", spoken, "-t", "raw", "-r", str(RATE), "-e",
                        "signed", "-b", "16", "-c", "1", "-L", raw, "norm", "-3"], check=True)
        clean = np.fromfile(raw, dtype="<i2").astype(np.float64)
        os.makedirs(os.path.join(directory, "refs"), exist_ok=True)
        write(os.path.join(directory, "refs", name), wav_bytes(pcm(np, clean), RATE))
        for snr in SNRS:
            rng = np.random.default_rng(100 * k + snr)
            noise = rng.standard_normal(len(clean))
            noise *= np.sqrt(np.mean(clean ** 2) / np.mean(noise ** 2) / 10 ** (snr / 10))
            noisy = clean + noise
            late = np.concatenate([rng.standard_normal(LAG) * 3.0, noisy[:-LAG]])
            for system, signal in (("sysA", noisy), ("sysB", late)):
                folder = os.path.join(directory, system, "snr%02d" % snr)
                os.makedirs(folder, exist_ok=True)
                write(os.path.join(folder, name), wav_bytes(pcm(np, signal), RATE))
                rows.append("%s_snr%02d,refs/%s,%s/snr%02d/%s,%s,%s,%d"
                            % (system, snr, name, system, snr, name, name[:3], system, snr))
    plan = os.path.join(directory, "plan.csv")
    with open(plan, "w") as f:
        f.write("condition,reference,evaluated,label,system,snr\n" + "\n".join(rows) + "\n")
    return plan


def pcm(np, x):
    return np.clip(np.round(x), -32768, 32767).astype("<i2").tobytes()
