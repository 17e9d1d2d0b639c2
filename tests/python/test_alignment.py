"""End-to-end tests of the delay estimate's warning, --delay and the
per-frame trace (--frames), on the example speech pair.

The figures of a run with --delay N are compared byte for byte with a run
on files trimmed here by hand; the trace's columns are summed here as the
header tarvik/tarvik.h documents, in single precision where the run sums in
single precision (NumPy's float32), and must give the run's figures.
"""
import csv
import json
import os

import numpy as np
import pytest

from conftest import EXAMPLES, fifo, run, wav_bytes, write

REFERENCE = np.fromfile(os.path.join(EXAMPLES, "reference_16k.pcm"), dtype="<i2")
EVALUATED = np.fromfile(os.path.join(EXAMPLES, "evaluated_16k.pcm"), dtype="<i2")
VAD = os.path.join(EXAMPLES, "vad_16k.pcm")


def delayed(samples, lag):
    """The signal as a stage with `lag` samples of delay gives it (lag < 0:
    the stage's output leads): a little noise where it has no signal."""
    rng = np.random.default_rng(abs(lag))
    pad = np.round(rng.standard_normal(abs(lag)) * 5).astype("<i2")
    if lag >= 0:
        return np.concatenate([pad, samples[:len(samples) - lag]])
    return np.concatenate([samples[-lag:], pad])


def save(path, samples):
    np.asarray(samples, dtype="<i2").tofile(path)
    return str(path)


def mask_for(samples, frame=320):
    """Frames measured in runs of 5, unmeasured in runs of 3."""
    values = np.ones(len(samples), dtype="<i2")
    for f in range(len(samples) // frame):
        if f % 8 >= 5:
            values[f * frame] = 0
    return values


def figures(text):
    """A results file's figures: the band report without its echo line, or
    the condensed line."""
    lines = text.splitlines(keepends=True)
    return "".join(lines[1:]) if lines and not lines[0].startswith(" ") else text


def correlation(r, e, lag):
    r = r.astype(np.float64)
    e = e.astype(np.float64)
    if lag > 0:
        r, e = r[:len(r) - lag], e[lag:]
    elif lag < 0:
        r, e = r[-lag:], e[:len(e) + lag]
    return float(np.dot(r, e) / np.sqrt(np.dot(r, r) * np.dot(e, e)))


@pytest.mark.parametrize("lag", [37, -37, 1, -4000])
@pytest.mark.parametrize("layout", [[], ["-m"]])
def test_delay_equals_hand_trimmed_files(tmp_path, lag, layout):
    evaluated = delayed(EVALUATED, lag)
    ref = save(tmp_path / "ref.pcm", REFERENCE)
    ev = save(tmp_path / "eval.pcm", evaluated)
    mask = save(tmp_path / "mask.pcm", mask_for(evaluated if lag > 0 else REFERENCE))
    if lag > 0:
        trimmed_ref, trimmed_eval = REFERENCE, evaluated[lag:]
    else:
        trimmed_ref, trimmed_eval = REFERENCE[-lag:], evaluated
    tref = save(tmp_path / "tref.pcm", trimmed_ref)
    tev = save(tmp_path / "teval.pcm", trimmed_eval)
    # The VAD and mask values belong to the frames of the aligned pair: the
    # same files serve both runs.
    extra = ["-v", VAD, "-s", mask] + layout
    a = run(["-i", ref, "-o", ev, "-t", str(tmp_path / "a.txt"), "-r", "16000", "--delay",
             str(lag), "--frames", str(tmp_path / "a.csv")] + extra)
    b = run(["-i", tref, "-o", tev, "-t", str(tmp_path / "b.txt"), "-r", "16000", "--delay", "0",
             "--frames", str(tmp_path / "b.csv")] + extra)
    assert a.returncode == 0 and b.returncode == 0, a.stdout + b.stdout
    a_text = (tmp_path / "a.txt").read_text()
    b_text = (tmp_path / "b.txt").read_text()
    assert figures(a_text) == figures(b_text)
    if not layout:
        # The echo shows the option as given.
        assert a_text.splitlines()[0].endswith(" --delay %d --frames %s -v %s -s %s " %
                                               (lag, tmp_path / "a.csv", VAD, mask))
    # The same frames: only the start times differ, by the reference samples dropped.
    rows_a = list(csv.reader(open(tmp_path / "a.csv")))
    rows_b = list(csv.reader(open(tmp_path / "b.csv")))
    assert len(rows_a) == len(rows_b) > 200
    for x, y in zip(rows_a[1:], rows_b[1:]):
        assert x[:1] + x[2:] == y[:1] + y[2:]
        assert float(x[1]) == pytest.approx(float(y[1]) + max(0, -lag) / 16000.0, abs=1e-12)
    # An explicit delay makes no estimate and warns of none.
    assert b"lags" not in a.stderr
    # The lengths warned about are the aligned pair's, as of the trimmed
    # files; the side --delay shortened says so.
    after = b" after --delay %d" % lag
    assert (after in a.stderr) == (lag == -4000)
    assert a.stderr.replace(after, b"").replace(ref.encode(), tref.encode()).replace(
        ev.encode(), tev.encode()) == b.stderr


def test_misaligned_pair_warns_and_auto_applies_the_estimate(tmp_path):
    evaluated = delayed(EVALUATED, 37)
    ref = save(tmp_path / "ref.pcm", REFERENCE)
    ev = save(tmp_path / "eval.pcm", evaluated)
    plain = run(["-i", ref, "-o", ev, "-t", str(tmp_path / "p.txt"), "-r", "16000", "-m",
                 "--json", str(tmp_path / "p.jsonl")])
    assert plain.returncode == 0
    at_lag = correlation(REFERENCE, evaluated, 37)
    at_zero = correlation(REFERENCE, evaluated, 0)
    warning = ("tarvik: warning: the evaluated signal lags the reference by 37 samples "
               "(2.3 ms, correlation %.2f against %.2f at lag 0); the figures assume aligned "
               "signals; --delay 37 compensates\n" % (at_lag, abs(at_zero)))
    assert plain.stderr.decode() == warning
    record = json.loads((tmp_path / "p.jsonl").read_text())
    assert record["delay"]["applied"] == 0
    estimate = record["delay"]["estimate"]
    assert (estimate["found"], estimate["lag"], estimate["inverted"]) == (True, 37, False)
    assert estimate["correlation"] == pytest.approx(at_lag, rel=1e-12)
    assert estimate["correlation_at_zero"] == pytest.approx(at_zero, rel=1e-12)
    assert estimate["samples"] == len(REFERENCE) and estimate["max_lag"] == 8000

    auto = run(["-i", ref, "-o", ev, "-t", str(tmp_path / "auto.txt"), "-r", "16000", "-m",
                "--delay", "auto", "--json", str(tmp_path / "auto.jsonl")])
    fixed = run(["-i", ref, "-o", ev, "-t", str(tmp_path / "fixed.txt"), "-r", "16000", "-m",
                 "--delay", "37"])
    assert auto.returncode == 0 and fixed.returncode == 0
    assert (tmp_path / "auto.txt").read_text() == (tmp_path / "fixed.txt").read_text()
    assert auto.stderr.decode() == warning.replace(
        "tarvik: warning: the", "tarvik: --delay auto: the").replace(
        "; the figures assume aligned signals; --delay 37 compensates", "; applied --delay 37")
    assert json.loads((tmp_path / "auto.jsonl").read_text())["delay"]["applied"] == 37
    assert b"Delay: auto\n" in auto.stdout
    # The aligned pair: no word on standard error, the record says lag 0.
    aligned = run(["-i", os.path.join(EXAMPLES, "reference_16k.pcm"), "-o",
                   os.path.join(EXAMPLES, "evaluated_16k.pcm"), "-t", str(tmp_path / "x.txt"),
                   "-r", "16000", "--json", str(tmp_path / "x.jsonl")])
    assert aligned.returncode == 0 and aligned.stderr == b""
    assert json.loads((tmp_path / "x.jsonl").read_text())["delay"]["estimate"]["lag"] == 0


def test_a_one_sample_lag_at_48000_hz_is_told_in_hundredths_of_a_millisecond(tmp_path):
    # The example's 16 kHz samples taken as 48000 Hz ones: speech still.
    ref = save(tmp_path / "ref.pcm", REFERENCE)
    ev = save(tmp_path / "eval.pcm", delayed(REFERENCE, 1))
    done = run(["-i", ref, "-o", ev, "-t", str(tmp_path / "r.txt"), "-r", "48000", "-m"])
    assert done.returncode == 0
    assert done.stderr.decode().startswith(
        "tarvik: warning: the evaluated signal lags the reference by 1 sample (0.02 ms, ")


def test_inverted_polarity_is_told(tmp_path):
    ref = save(tmp_path / "ref.pcm", REFERENCE)
    ev = save(tmp_path / "eval.pcm", -EVALUATED.astype(np.int32))
    done = run(["-i", ref, "-o", ev, "-t", str(tmp_path / "r.txt"), "-r", "16000", "-m"])
    assert done.returncode == 0
    assert done.stderr.decode() == (
        "tarvik: warning: the evaluated signal is inverted against the reference (correlation "
        "%.2f at lag 0); the segmental SNR assumes the same polarity\n"
        % correlation(REFERENCE, -EVALUATED.astype(np.int32), 0))


@pytest.mark.parametrize("word", ["abc", "1.5", "", "12x", "+", "1000000001", "--quiet"])
def test_delay_words_that_are_not_a_delay_are_refused(tmp_path, word):
    ref = save(tmp_path / "ref.pcm", REFERENCE)
    done = run(["-i", ref, "-o", ref, "-t", str(tmp_path / "r.txt"), "-r", "16000",
                "--delay", word])
    assert done.returncode == 1
    assert ("Invalid delay: --delay %s (a whole number of samples, at most 1000000000 either "
            "way, or auto)\n" % word).encode() in done.stdout
    assert not (tmp_path / "r.txt").exists() or (tmp_path / "r.txt").read_bytes() == b""


@pytest.mark.parametrize("extra", [["-m"], ["-v", VAD], ["-m", "-s", "MASK", "-b", "1", "-c", "1"]])
def test_trace_gives_the_run_figures(tmp_path, extra):
    ref = os.path.join(EXAMPLES, "reference_16k.pcm")
    ev = os.path.join(EXAMPLES, "evaluated_16k.pcm")
    mask = save(tmp_path / "mask.pcm", mask_for(REFERENCE))
    extra = [mask if w == "MASK" else w for w in extra]
    base = ["-i", ref, "-o", ev, "-r", "16000", "--quiet"] + extra
    plain = run(base + ["-t", str(tmp_path / "plain.txt")])
    traced = run(base + ["-t", str(tmp_path / "traced.txt"), "--frames", str(tmp_path / "t.csv"),
                         "--json", str(tmp_path / "t.jsonl")])
    assert plain.returncode == 0 and traced.returncode == 0
    assert b"Frame trace file: " + str(tmp_path / "t.csv").encode() + b"\n" in traced.stdout
    # The results file does not change with a trace (the echo names its words).
    assert figures((tmp_path / "plain.txt").read_text()) == \
        figures((tmp_path / "traced.txt").read_text())
    record = json.loads((tmp_path / "t.jsonl").read_text())
    with open(tmp_path / "t.csv", newline="") as f:
        reader = csv.reader(f)
        header = next(reader)
        rows = list(reader)
    bands = len(record["bands"])
    assert header == ["frame", "start_s", "measured", "active", "reference_level_db",
                      "evaluated_level_db", "snr_db", "snr_weight", "lsd_bin_db",
                      "lsd_band_db"] + [
        "band_%d_%s_energy" % (b, side) for b in range(bands) for side in ("reference", "evaluated")]
    assert len(rows) == record["frames"]["read"]
    level_sum = np.float32(0.01)
    weighted = np.float32(0.0)
    lsd_bin = np.float32(0.0)
    lsd_band = np.float32(0.0)
    count = np.float32(0.01)
    energies = [[0.0, 0.0] for _ in range(bands)]
    measured = active = 0
    for i, row in enumerate(rows):
        assert int(row[0]) == i
        assert float(row[1]) == pytest.approx(i * 320 / 16000.0, abs=1e-12)
        if row[2] == "0":
            assert row[3] == "0" and all(cell == "" for cell in row[4:])
            continue
        measured += 1
        snr, weight = float(row[6]), float(row[7])
        assert weight == max(0.0, float(row[4]))
        level_sum = np.float32(np.float64(level_sum) + weight)
        weighted = np.float32(np.float64(weighted) + snr * weight)
        lsd_bin = np.float32(np.float64(lsd_bin) + float(row[8] or "nan"))
        lsd_band = np.float32(np.float64(lsd_band) + float(row[9] or "nan"))
        count = np.float32(count + np.float32(1.0))
        if row[3] == "1":
            active += 1
            for b in range(bands):
                if row[10 + 2 * b]:
                    energies[b][0] += float(row[10 + 2 * b])
                    energies[b][1] += float(row[11 + 2 * b])
        else:
            assert all(cell == "" for cell in row[10:])
    assert (measured, active) == (record["frames"]["measured"], record["frames"]["active"])
    assert float(weighted) / float(level_sum) == pytest.approx(record["seg_snr"], rel=1e-9)
    for name, total in (("lsd_bin", lsd_bin), ("lsd_band", lsd_band)):
        value = float(np.float32(np.float64(total) / np.float64(count)))
        if record[name] is None:
            assert np.isnan(value)
        else:
            assert value == pytest.approx(record[name], rel=1e-9)
    for b, band in enumerate(record["bands"]):
        assert energies[b][0] == band["reference_energy"]
        assert energies[b][1] == band["evaluated_energy"]


def test_failed_run_leaves_no_trace_and_an_earlier_one_as_it_was(tmp_path):
    ref = os.path.join(EXAMPLES, "reference_16k.pcm")
    trace = tmp_path / "t.csv"
    trace.write_text("earlier\n")
    short_vad = save(tmp_path / "vad.pcm", np.ones(10, dtype="<i2"))
    done = run(["-i", ref, "-o", ref, "-t", str(tmp_path / "r.txt"), "-r", "16000", "-v",
                short_vad, "--frames", str(trace)])
    assert done.returncode == 1
    assert trace.read_text() == "earlier\n"
    assert sorted(os.listdir(tmp_path)) == ["r.txt", "t.csv", "vad.pcm"]
    to_dir = run(["-i", ref, "-o", ref, "-t", str(tmp_path / "r.txt"), "-r", "16000",
                  "--frames", str(tmp_path)])
    assert to_dir.returncode == 1
    assert b"Error opening frame trace file: " + str(tmp_path).encode() + b" !!\n" in to_dir.stdout
    over_input = run(["-i", ref, "-o", str(short_vad), "-t", str(tmp_path / "r.txt"), "-r",
                      "16000", "--frames", str(short_vad)])
    assert over_input.returncode == 1
    assert ("The frame trace file is an input: --frames %s is the same file as -o %s !!\n" %
            (short_vad, short_vad)).encode() in over_input.stdout
    assert (tmp_path / "r.txt").read_bytes() == b""
    # The trace renamed over the results or record file would lose it.
    (tmp_path / "r.txt").write_text("earlier report\n")
    for option, what in (("-t", "results text file"), ("--json", "JSON record file")):
        args = ["-i", ref, "-o", ref, "-r", "16000", "--frames", str(tmp_path / "r.txt")]
        args += ["-t", str(tmp_path / "r.txt")] if option == "-t" else \
            ["-t", str(tmp_path / "other.txt"), "--json", str(tmp_path / "r.txt")]
        done = run(args)
        assert done.returncode == 1
        assert ("The frame trace file is the %s: --frames %s is the same file as %s %s !!\n" %
                (what, tmp_path / "r.txt", option, tmp_path / "r.txt")).encode() in done.stdout
        assert (tmp_path / "r.txt").read_text() == "earlier report\n"


def test_no_measured_frame_gives_null_figures_in_the_record(tmp_path):
    ref = os.path.join(EXAMPLES, "reference_16k.pcm")
    mask = save(tmp_path / "mask.pcm", np.zeros(len(REFERENCE), dtype="<i2"))
    done = run(["-i", ref, "-o", ref, "-t", str(tmp_path / "r.txt"), "-r", "16000", "-m", "-s",
                mask, "--json", str(tmp_path / "r.jsonl")])
    assert done.returncode == 0
    assert (tmp_path / "r.txt").read_text() == "  0.00,\t0.000000,\t0.000000\n"
    record = json.loads((tmp_path / "r.jsonl").read_text())
    assert record["frames"]["measured"] == 0
    assert (record["seg_snr"], record["lsd_bin"], record["lsd_band"]) == (None, None, None)


@pytest.mark.parametrize("measured_frames, warned", [(0, False), (1, True)])
def test_a_run_that_measures_no_frame_makes_no_estimate(tmp_path, measured_frames, warned):
    # A delayed pair: the estimate would find 37 samples. With every frame
    # masked there is no figure a lag could spoil: no line, no estimate.
    ev = save(tmp_path / "eval.pcm", delayed(EVALUATED, 37))
    values = np.zeros(len(REFERENCE), dtype="<i2")
    values[:320 * measured_frames:320] = 1
    mask = save(tmp_path / "mask.pcm", values)
    done = run(["-i", os.path.join(EXAMPLES, "reference_16k.pcm"), "-o", ev, "-t",
                str(tmp_path / "r.txt"), "-r", "16000", "-m", "-s", mask, "--json",
                str(tmp_path / "r.jsonl")])
    assert done.returncode == 0
    assert (b"lags the reference by 37 samples" in done.stderr) == warned
    record = json.loads((tmp_path / "r.jsonl").read_text())
    assert record["frames"]["measured"] == measured_frames
    assert (record["delay"]["estimate"] is not None) == warned


@pytest.mark.parametrize("delay", [[], ["--delay", "auto"], ["--delay", "-37"]])
def test_pipes_give_the_files_figures_and_estimate(tmp_path, delay):
    evaluated = delayed(EVALUATED, 37)
    ref = save(tmp_path / "ref.pcm", REFERENCE)
    ev = save(tmp_path / "eval.pcm", evaluated)
    base = ["-r", "16000", "-m", "--quiet"] + delay
    files = run(["-i", ref, "-o", ev, "-t", str(tmp_path / "a.txt"), "--json",
                 str(tmp_path / "a.jsonl")] + base)
    fifo(tmp_path, "ref.fifo", REFERENCE.astype("<i2").tobytes())
    fifo(tmp_path, "eval.fifo", evaluated.astype("<i2").tobytes())
    pipes = run(["-i", str(tmp_path / "ref.fifo"), "-o", str(tmp_path / "eval.fifo"), "-t",
                 str(tmp_path / "b.txt"), "--json", str(tmp_path / "b.jsonl")] + base)
    assert files.returncode == 0 and pipes.returncode == 0
    assert (tmp_path / "a.txt").read_text() == (tmp_path / "b.txt").read_text()
    assert files.stderr == pipes.stderr
    a = json.loads((tmp_path / "a.jsonl").read_text())
    b = json.loads((tmp_path / "b.jsonl").read_text())
    assert a["delay"] == b["delay"]
    assert a["inputs"]["evaluated"]["samples"] == b["inputs"]["evaluated"]["samples"]


@pytest.mark.parametrize("source", ["file", "pipe", "wav"])
@pytest.mark.parametrize("only_last_frame", [False, True])
def test_the_estimate_takes_the_first_30_seconds_of_any_input(tmp_path, source, only_last_frame):
    # 31 s of a delayed pair: the estimate is that of its first 30 s, the
    # same as of a pair cut to 30 s by hand, whether the samples come from
    # a file the run reads back, a pipe or an audio file, and whether every
    # frame or only the last one is measured.
    seconds = 16000 * 30
    ref = np.tile(REFERENCE, 7)[:seconds + 16000]
    ev = delayed(np.tile(EVALUATED, 7)[:seconds + 16000], 37)

    def delay_record(name, r, e, extra=(), kind="file"):
        if kind == "pipe":
            inputs = [fifo(tmp_path, name + "r.fifo", r.astype("<i2").tobytes()),
                      fifo(tmp_path, name + "e.fifo", e.astype("<i2").tobytes())]
        elif kind == "wav":
            inputs = [write(str(tmp_path / (name + "r.wav")), wav_bytes(r.astype("<i2").tobytes(), 16000)),
                      write(str(tmp_path / (name + "e.wav")), wav_bytes(e.astype("<i2").tobytes(), 16000))]
        else:
            inputs = [save(tmp_path / (name + "r.pcm"), r), save(tmp_path / (name + "e.pcm"), e)]
        done = run(["-i", inputs[0], "-o", inputs[1], "-t", str(tmp_path / (name + ".txt")), "-r",
                    "16000", "-m", "--quiet", "--json", str(tmp_path / (name + ".jsonl"))] +
                   list(extra))
        assert done.returncode == 0, done.stderr
        return json.loads((tmp_path / (name + ".jsonl")).read_text())["delay"]

    cut = delay_record("cut", ref[:seconds], ev[:seconds])
    assert cut["estimate"]["lag"] == 37
    # The figures tell a shorter prefix apart.
    assert delay_record("shorter", ref[:seconds - 16000], ev[:seconds - 16000]) != cut
    extra = []
    if only_last_frame:
        values = np.zeros(len(ref), dtype="<i2")
        values[(len(ref) // 320 - 1) * 320] = 1
        extra = ["-s", save(tmp_path / "mask.pcm", values)]
    assert delay_record("whole", ref, ev, extra, source) == cut
