#!/usr/bin/python3
"""Compares the delay estimate's answers of two or more builds on a broad
corpus of signal pairs.

Usage: estimate_answers.py MAKE_SIGNALS TOOL [TOOL ...] [--save FILE]

MAKE_SIGNALS is a build's tarvik_make_signals, each TOOL a build's
tarvik_estimate_answers (bench/estimate_answers.cc), with its arguments
where given ("build/tarvik_estimate_answers --kept": one workspace kept
over all the pairs). The corpus:

- the pairs of tests/delay/make_pairs.py (espeak-ng and sox; left out,
  with a line saying so, when they are missing);
- make_signals pairs of 1, 2, 3, 5, 10 and 30 s at every rate, aligned,
  delayed both ways and inverted;
- hard pairs made here with fixed seeds from both kinds of speech: causal
  and zero-phase telephone band limits, low-pass and high-pass filters,
  white noise at 0 and -5 dB, mu-law, reverberant smearing, fractional
  lags, lags near and beyond the lag range, an unrelated talker mixed in at
  graded levels (the pairs that straddle the peak-to-floor decision and the
  least correlation), tiny gains, and short prefixes.

Every field of every estimate (the correlations as hexadecimal floats) is
compared between the tools; prints the number of pairs, how many the
first tool found, and every pair whose answers differ. Exits 1 when any
differs.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy import signal

RATES = (8000, 16000, 32000, 48000)
HERE = os.path.dirname(os.path.abspath(__file__))


def to_pcm(x):
    return np.clip(np.round(x), -32768, 32767).astype("<i2")


def shifted(x, lag, rng):
    """x lagging by `lag` samples (evaluated[n + lag] = x[n]); a little noise
    where the shift leaves no signal."""
    if lag >= 0:
        return np.concatenate([rng.standard_normal(lag) * 3.0, x[:len(x) - lag]])
    return np.concatenate([x[-lag:], rng.standard_normal(-lag) * 3.0])


def fractional(x, lag):
    """x lagging by a fractional `lag`, as a phase ramp on its spectrum."""
    spectrum = np.fft.rfft(x)
    k = np.arange(len(spectrum))
    return np.fft.irfft(spectrum * np.exp(-2j * np.pi * k * lag / len(x)), len(x))


def noisy(x, snr_db, rng):
    noise = rng.standard_normal(len(x))
    noise *= np.sqrt(np.mean(x ** 2) / np.mean(noise ** 2) / 10 ** (snr_db / 10))
    return x + noise


def mixed(x, other, snr_db):
    """x with `other` added `snr_db` below it in power."""
    other = np.resize(other, len(x))
    return x + other * np.sqrt(np.mean(x ** 2) / np.mean(other ** 2) / 10 ** (snr_db / 10))


def mu_law(x):
    mu = 255.0
    y = np.clip(x / 32768.0, -1, 1)
    code = np.round(np.sign(y) * np.log1p(mu * np.abs(y)) / np.log1p(mu) * 127.0)
    return np.sign(code) * (np.expm1(np.abs(code) / 127.0 * np.log1p(mu)) / mu) * 32768.0


def causal(x, rate, kind, low=None, high=None, order=4):
    if kind == "band":
        b, a = signal.butter(order, [low, high], btype="bandpass", fs=rate)
    else:
        b, a = signal.butter(order, low, btype=kind, fs=rate)
    return signal.lfilter(b, a, x)


def zero_phase(x, rate, kind, low=None, high=None, order=4):
    if kind == "band":
        sos = signal.butter(order, [low, high], btype="bandpass", fs=rate, output="sos")
    else:
        sos = signal.butter(order, low, btype=kind, fs=rate, output="sos")
    return signal.sosfiltfilt(sos, x)


def smeared(x, rate, seconds, direct, rng):
    """x through a room-like response: a direct path of gain `direct` and an
    exponentially decaying noise tail of `seconds` to -60 dB."""
    n = int(rate * seconds)
    tail = rng.standard_normal(n) * np.exp(-6.9 * np.arange(n) / n)
    tail *= 1.0 / np.sqrt(np.sum(tail ** 2))
    response = np.concatenate([[direct], tail[1:]])
    return signal.fftconvolve(x, response)[:len(x)]


class Corpus:
    def __init__(self, work):
        self.work = work
        self.rows = []  # (name, rate, reference path, evaluated path, limit)
        self.count = 0

    def path(self, tag):
        self.count += 1
        return os.path.join(self.work, f"{self.count:05d}_{tag}.pcm")

    def signal_file(self, x):
        p = self.path("s")
        to_pcm(x).tofile(p)
        return p

    def add(self, name, rate, reference, evaluated, limit=None):
        """reference is a path (written once per source), evaluated samples."""
        self.rows.append((name, rate, reference, self.signal_file(evaluated), limit))


def sources(make_signals, work, pairs_dir):
    """Speech of each rate: the espeak-ng sentences (when made) and a
    make_signals reference of 10 s, with an unrelated talker for each."""
    out = []
    for rate in RATES:
        d = os.path.join(work, f"src_{rate}")
        os.makedirs(d)
        subprocess.run([make_signals, d, str(rate), "6", str(rate // 50), "3"], check=True,
                       stdout=subprocess.DEVNULL)
        synthetic = np.fromfile(os.path.join(d, "ref.pcm"), dtype="<i2").astype(np.float64)
        o = os.path.join(work, f"other_{rate}")
        os.makedirs(o)
        subprocess.run([make_signals, o, str(rate), "10", str(rate // 50), "11"], check=True,
                       stdout=subprocess.DEVNULL)
        other = np.fromfile(os.path.join(o, "ref.pcm"), dtype="<i2").astype(np.float64)
        out.append((f"synthetic_{rate}", rate, synthetic, other))
        spoken = os.path.join(pairs_dir, f"speech_{rate}.pcm") if pairs_dir else None
        if spoken and os.path.exists(spoken):
            out.append((f"spoken_{rate}", rate,
                        np.fromfile(spoken, dtype="<i2").astype(np.float64), other))
    return out


def hard_pairs(corpus, name, rate, x, other, seed):
    rng = np.random.default_rng(seed)
    reference = corpus.signal_file(x)
    full = rate // 2
    limit_range = min(full, len(x) // 2)
    lags = sorted({0, 1, -1, 5, -23, rate // 100, -(rate // 40), rate // 8,
                   limit_range - 3, -(limit_range - 1), limit_range, limit_range + 7})
    variants = {
        "clean": lambda s: s,
        "phone_causal": lambda s: causal(s, rate, "band", 300, 3400),
        "phone_zero_noise10": lambda s: zero_phase(noisy(s, 10, rng), rate, "band", 300, 3400),
        "noise0": lambda s: noisy(s, 0, rng),
        "noise-5": lambda s: noisy(s, -5, rng),
        "lowpass_causal": lambda s: causal(s, rate, "lowpass", rate / 8, order=6),
        "lowpass_narrow": lambda s: zero_phase(s, rate, "lowpass", 500, order=8),
        "highpass_causal": lambda s: causal(s, rate, "highpass", 300),
        "mu_law_phone": lambda s: mu_law(causal(s, rate, "band", 300, 3400)),
        "reverb": lambda s: smeared(s, rate, 0.3, 1.0, rng),
        "reverb_weak_direct": lambda s: smeared(s, rate, 0.5, 0.2, rng),
        "inverted_noise0": lambda s: -noisy(s, 0, rng),
        "tiny": lambda s: s * 0.002,
    }
    for vname, v in variants.items():
        for lag in lags:
            corpus.add(f"{name}_{vname}_{lag}", rate, reference, v(shifted(x, lag, rng)))
    for lag in (0.5, 3.3, -7.5, rate / 100 + 0.5):
        corpus.add(f"{name}_fractional_{lag}", rate, reference, fractional(x, lag))
        corpus.add(f"{name}_fractional_{lag}_noise5", rate, reference,
                   noisy(fractional(x, lag), 5, rng))
    # An unrelated talker louder and louder: the peak sinks towards the floor
    # and the correlation towards its least.
    for lag in (0, 37, -(rate // 20)):
        for snr in range(-5, -37, -1):
            corpus.add(f"{name}_talker_{lag}_{snr}dB", rate, reference,
                       mixed(shifted(x, lag, rng), other, snr))
        for snr in range(-5, -31, -5):
            corpus.add(f"{name}_noise_{lag}_{snr}dB", rate, reference,
                       noisy(shifted(x, lag, rng), snr, rng))
    # Less and less of the band in common (the rest noise in the evaluated
    # signal): the whitened peak sinks towards the floor while the plain
    # correlation stays high.
    for lag in (0, 37):
        for cutoff in (40, 60, 80, 100, 130, 160, 200, 250, 320, 400):
            for snr in (20, 0):
                kept = zero_phase(shifted(x, lag, rng), rate, "lowpass", cutoff, order=8)
                corpus.add(f"{name}_narrow_{lag}_{cutoff}Hz_{snr}dB", rate, reference,
                           kept + rng.standard_normal(len(x)) * np.sqrt(np.mean(kept ** 2)) *
                           10 ** (-snr / 20))
    corpus.add(f"{name}_unrelated", rate, reference, np.resize(other, len(x)))
    # Short prefixes.
    for limit in (1, 2, 3, 50, 200, 500, 1000, 2001, 4000, 8000, 12345, 20000):
        for lag in (0, 3, -11, 150):
            corpus.add(f"{name}_prefix{limit}_{lag}", rate, reference,
                       noisy(shifted(x, lag, rng), 10, rng), limit)


def signal_pairs(corpus, make_signals, work):
    for rate in RATES:
        for seconds in (1, 2, 3, 5, 10, 30):
            d = os.path.join(work, f"ms_{rate}_{seconds}")
            os.makedirs(d)
            subprocess.run([make_signals, d, str(rate), str(seconds), str(rate // 50), "1"],
                           check=True, stdout=subprocess.DEVNULL)
            r = os.path.join(d, "ref.pcm")
            e = np.fromfile(os.path.join(d, "eval.pcm"), dtype="<i2").astype(np.float64)
            rng = np.random.default_rng(rate + seconds)
            corpus.rows.append((f"signals_{rate}_{seconds}s", rate, r,
                                os.path.join(d, "eval.pcm"), None))
            for lag in (1, -2, 80, -(rate // 50), rate // 4, -(rate // 2) + 1):
                corpus.add(f"signals_{rate}_{seconds}s_{lag}", rate, r, shifted(e, lag, rng))
            corpus.add(f"signals_{rate}_{seconds}s_inverted_17", rate, r, -shifted(e, 17, rng))


def table_pairs(corpus, pairs_dir):
    with open(os.path.join(pairs_dir, "pairs.csv")) as f:
        next(f)
        for line in f:
            name, rate, _, _, ref, ev = line.strip().split(",")
            corpus.rows.append((f"table_{name}_{rate}", int(rate), os.path.join(pairs_dir, ref),
                                os.path.join(pairs_dir, ev), None))


def answers(tool, rows):
    text = "".join(f"{n} {r} {a} {b}" + (f" {lim}" if lim else "") + "\n"
                   for n, r, a, b, lim in rows)
    out = subprocess.run(tool.split(), input=text, capture_output=True, text=True,
                         check=True).stdout
    return out.splitlines()


def main():
    args = sys.argv[1:]
    save = None
    if "--save" in args:
        i = args.index("--save")
        save = args[i + 1]
        del args[i:i + 2]
    if len(args) < 2:
        sys.exit(__doc__)
    make_signals, tools = args[0], args[1:]
    with tempfile.TemporaryDirectory() as work:
        pairs_dir = os.path.join(work, "table")
        made = subprocess.run([sys.executable, os.path.join(HERE, "..", "tests", "delay",
                                                            "make_pairs.py"), pairs_dir],
                              capture_output=True, text=True)
        if not os.path.exists(os.path.join(pairs_dir, "pairs.csv")):
            print("estimate_answers: no table of make_pairs.py: " + made.stdout.strip())
            pairs_dir = None
        corpus = Corpus(work)
        if pairs_dir:
            table_pairs(corpus, pairs_dir)
        signal_pairs(corpus, make_signals, work)
        for i, (name, rate, x, other) in enumerate(sources(make_signals, work, pairs_dir)):
            hard_pairs(corpus, name, rate, x, other, seed=100 + i)
        results = [answers(tool, corpus.rows) for tool in tools]
    first = results[0]
    found = sum(1 for line in first if line.split()[1] == "1")
    print(f"{len(corpus.rows)} pairs, {found} found by the first build")
    differing = 0
    for other, tool in zip(results[1:], tools[1:]):
        n = 0
        for a, b in zip(first, other):
            if a != b:
                n += 1
                print(f"  {tools[0]}: {a}\n  {tool}: {b}")
        n += abs(len(first) - len(other))
        print(f"{tool}: {n} of {len(corpus.rows)} differing")
        differing += n
    if save:
        with open(save, "w") as f:
            f.write("\n".join(first) + "\n")
    sys.exit(1 if differing else 0)


if __name__ == "__main__":
    main()
