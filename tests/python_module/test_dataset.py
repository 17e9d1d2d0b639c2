"""A small data set as a user makes one: spoken utterances (espeak-ng,
brought to 16 kHz by sox), noise at two SNRs, an aligned system A, a system
B whose output is 80 samples (5 ms) late, and a system C saved as FLAC.
The batch names B's pairs in its closing lines, and Python gives the same
warnings for the arrays as for the files."""
import json
import os
import shutil
import subprocess

import numpy as np
import pytest

import tarvik

TEXTS = ["The birch canoe slid on the smooth planks.", "Four hours of steady work faced us.",
         "Glue the sheet to the dark blue background.", "A large size in stockings is hard."]
FS = 16000
BATCH = os.path.join(os.path.dirname(os.environ.get("TARVIK_BINARY", "tarvik")), "tarvik-batch")

pytestmark = pytest.mark.skipif(
    shutil.which("espeak-ng") is None or shutil.which("sox") is None,
    reason="the data set is spoken by espeak-ng and resampled by sox; one of them is missing")


def spoken(text, work, name):
    """The utterance at 16 kHz between 0.2 s of digital silence, as int16."""
    wav = os.path.join(work, name + "_22k.wav")
    raw = os.path.join(work, name + ".raw")
    subprocess.run(["espeak-ng", "-v", "en", "-s", "170", "-w", wav, text], check=True)
    subprocess.run(["sox", "-R", "-D", "-V1", wav, "-t", "raw", "-r", str(FS), "-e", "signed",
                    "-b", "16", "-c", "1", "-L", raw, "norm", "-3"], check=True)
    speech = np.fromfile(raw, dtype="<i2")
    pad = np.zeros(FS // 5, np.int16)
    return np.concatenate([pad, speech, pad])


def save(path, samples, container="wav"):
    raw = str(path) + ".raw"
    np.asarray(samples, "<i2").tofile(raw)
    subprocess.run(["sox", "-t", "raw", "-r", str(FS), "-e", "signed", "-b", "16", "-c", "1",
                    "-L", raw, "-t", container, str(path)], check=True)
    os.remove(raw)
    return str(path)


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    d = tmp_path_factory.mktemp("dataset")
    rng = np.random.default_rng(23)
    rows = []
    for u, text in enumerate(TEXTS):
        clean = spoken(text, str(d), "u%d" % u)
        ref = save(d / ("u%d.wav" % u), clean)
        power = np.mean(clean.astype(np.float64) ** 2)
        for snr in (5, 10):
            noisy = clean + rng.standard_normal(len(clean)) * np.sqrt(power / 10 ** (snr / 10))
            a = np.clip(np.round(clean * 0.8 + (noisy - clean) * 0.3), -32768, 32767)
            b = np.concatenate([np.full(80, 3.0), a[:-80]])
            c = np.convolve(a, [0.25, 0.5, 0.25])[1:-1]
            for system, samples, container in (("A", a, "wav"), ("B", b, "wav"),
                                               ("C", c, "flac")):
                name = "sys%s_snr%02d_u%d.%s" % (system, snr, u, container)
                save(d / name, np.clip(np.round(samples), -32768, 32767), container)
                rows.append("sys%s_snr%02d,u%d.wav,%s,u%d" % (system, snr, u, name, u))
    (d / "plan.csv").write_text("condition,reference,evaluated,label\n" + "\n".join(rows) + "\n")
    return d


def test_the_batch_names_the_late_systems_pairs(dataset):
    done = subprocess.run([BATCH, "--plan", "plan.csv", "--json", "b.jsonl", "-m"], cwd=dataset,
                          capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.decode().splitlines()
    late = [line for line in lines if "lags" in line]
    assert late == ["tarvik-batch: warning: sysB_snr%02d: 4 of 4 pairs: the evaluated signal "
                    "lags by 80 samples (5.0 ms); --delay 80 or --delay auto compensates" % snr
                    for snr in (5, 10)]
    # Every condition's references hold digital silence.
    assert len([line for line in lines if "digital silence" in line]) == 6
    records = [json.loads(line) for line in (dataset / "b.jsonl").read_text().splitlines()]
    assert len(records) == 24
    for r in records:
        codes = [w["code"] for w in r["warnings"]]
        assert codes == (["delay", "silent_frames"] if r["condition"].startswith("sysB")
                         else ["silent_frames"]), (r["condition"], codes)
    # --delay auto takes the lag out; the silence is still named.
    fixed = subprocess.run([BATCH, "--plan", "plan.csv", "--json", "f.jsonl", "-m", "--delay",
                            "auto"], cwd=dataset, capture_output=True, timeout=300)
    assert fixed.returncode == 0
    assert b"lags" not in fixed.stderr


@pytest.mark.parametrize("system", ["A", "B", "C"])
def test_python_warns_alike_for_the_arrays_and_the_files(dataset, system):
    ref = str(dataset / "u1.wav")
    out = str(dataset / ("sys%s_snr05_u1.%s" % (system, "flac" if system == "C" else "wav")))
    files = tarvik.compare_files(ref, out, FS)
    arrays = tarvik.compare(read(ref), read(out), FS)

    def warned(r):
        return [(n.kind, n.text) for n in r.notes
                if n.kind not in ("window_raised", "edges_clamped", "no_distortion_bins")]
    assert warned(arrays) == warned(files)
    assert [k for k, _ in warned(files)] == (["delay"] if system == "B" else []) + [
        "silent_frames"]
    assert files.delay == files.as_dict()["delay"]


def read(name):
    raw = subprocess.run(["sox", name, "-t", "raw", "-e", "signed", "-b", "16", "-L", "-"],
                         capture_output=True, check=True).stdout
    return np.frombuffer(raw, dtype="<i2")
