"""Digital silence in the reference: the warning that names its share of the
measured frames and of the distortion, and --gate-level, which leaves out
the frames below a reference level as a mask value of 0 would."""
import csv
import json
import os
import subprocess

import pytest

from conftest import binary, lines, pcm_bytes, run, signal, write

FRAME = 320  # 20 ms at 16 kHz
PAD = 15 * FRAME
SPEECH = signal(16000, 1)


@pytest.fixture
def padded(tmp_path):
    """A second of speech between 15 frames of digital silence at each end,
    its processed form (a low hiss where the reference is silent), and the
    mask that measures the speech's frames only."""
    write(tmp_path / "ref.pcm", pcm_bytes([0] * PAD + SPEECH + [0] * PAD))
    hiss = [3, -2, 1] * (PAD // 3)
    write(tmp_path / "out.pcm", pcm_bytes(hiss + signal(16000, 2, 0.6) + hiss))
    write(tmp_path / "mask.pcm", pcm_bytes([0] * PAD + [1] * 16000 + [0] * PAD))
    return tmp_path


def condensed(d, *words):
    done = run(["-i", "ref.pcm", "-o", "out.pcm", "-t", "r.txt", "-r", "16000", "-m",
                "--quiet"] + list(words), cwd=d)
    assert done.returncode == 0, done.stdout
    return (d / "r.txt").read_text().splitlines()[-1], done.stderr.decode()


def test_silent_frames_are_named_with_their_share_of_the_distortion(padded):
    line, err = condensed(padded, "--json", "rec.jsonl", "--frames", "trace.csv")
    # The share from the trace: the silent frames' lsd_bin_db over all of them.
    with open(padded / "trace.csv") as f:
        rows = list(csv.DictReader(f))
    silent = [k < 15 or k >= 65 for k in range(80)]
    total = sum(float(r["lsd_bin_db"]) for r in rows)
    share = sum(float(r["lsd_bin_db"]) for r, s in zip(rows, silent) if s) / total
    assert err == ("tarvik: warning: 30 of 80 measured frames (37.5 %%) are digital silence in "
                   "the reference and carry %.1f %% of the distortion (lsd_bin); --gate-level 0 "
                   "leaves them out\n" % (share * 100))
    (rec,) = [json.loads(l) for l in (padded / "rec.jsonl").read_text().splitlines()]
    (w,) = rec["warnings"]
    assert (w["code"], w["frames"], w["measured"], w["share"]) == ("silent_frames", 30, 80, 0.375)
    assert w["lsd_bin_share"] == pytest.approx(share, rel=1e-12)
    assert w["lsd_bin_share"] > 0.5  # 30 frames of silence carry most of it
    assert "gate_level" not in rec["settings"] and "gated" not in rec["frames"]
    # The band report has no distortion to share.
    done = run(["-i", "ref.pcm", "-o", "out.pcm", "-t", "b.txt", "-r", "16000", "--quiet"],
               cwd=padded)
    assert done.stderr.decode() == ("tarvik: warning: 30 of 80 measured frames (37.5 %) are "
                                    "digital silence in the reference; --gate-level 0 leaves "
                                    "them out\n")


def test_the_gate_leaves_out_what_a_mask_of_the_silence_leaves_out(padded):
    masked, masked_err = condensed(padded, "-s", "mask.pcm")
    gated, gated_err = condensed(padded, "--gate-level", "0", "--json", "rec.jsonl")
    plain, _ = condensed(padded)
    assert gated == masked != plain
    assert gated_err == masked_err == ""
    (rec,) = [json.loads(l) for l in (padded / "rec.jsonl").read_text().splitlines()]
    assert rec["settings"]["gate_level"] == 0
    assert rec["frames"] == {"read": 80, "measured": 50, "active": 50, "gated": 30}
    # A gate below the silence's level (-43.9 dB for 320 samples) leaves out nothing.
    assert condensed(padded, "--gate-level", "-44")[0] == plain
    assert condensed(padded, "--gate-level", "-43.8")[0] == masked


@pytest.mark.parametrize("word", ["", "x", "nan", "inf", "1e3", "-201", "0x10", "5dB"])
def test_a_gate_level_that_is_not_a_level_is_refused(padded, word):
    done = run(["-i", "ref.pcm", "-o", "out.pcm", "-t", "r.txt", "-r", "16000",
                "--gate-level", word], cwd=padded)
    assert done.returncode == 1
    assert "Invalid gate level: --gate-level %s (a level in dB, -200 to 200)" % word in lines(
        done.stdout)


def test_the_batch_counts_the_silent_pairs_and_takes_the_gate(padded):
    batch = os.path.join(os.path.dirname(binary()), "tarvik-batch")
    (padded / "plan.csv").write_text("condition,reference,evaluated,rate,label\n"
                                     "pad,ref.pcm,out.pcm,16000,u0\npad,ref.pcm,out.pcm,16000,u1\n")
    _, err = condensed(padded)
    carried = err.split(" and carry ")[1].split(" of the distortion")[0]
    done = subprocess.run([batch, "--plan", "plan.csv", "--json", "b.jsonl", "-m"], cwd=padded,
                          capture_output=True)
    assert done.stderr.decode().splitlines()[0] == (
        "tarvik-batch: warning: pad: 2 of 2 pairs: reference frames of digital silence are "
        "measured (37.5 % of the measured frames, carrying " + carried + " of the "
        "distortion); --gate-level 0 leaves them out")
    gated = subprocess.run([batch, "--plan", "plan.csv", "--json", "g.jsonl", "-m", "-t", "g.txt",
                            "--gate-level", "0"], cwd=padded, capture_output=True)
    assert gated.returncode == 0 and b"silence" not in gated.stderr
    assert (padded / "g.txt").read_text().splitlines()[0] == condensed(padded, "--gate-level",
                                                                        "0")[0]
