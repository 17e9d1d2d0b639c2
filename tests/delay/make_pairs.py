#!/usr/bin/python3
"""Makes the table of aligned and delayed speech pairs for the delay tests.

Usage: make_pairs.py OUTPUT_DIRECTORY

Speech is made with espeak-ng (two voices, about four seconds) and brought
to each sampling frequency with sox; every processing step below is done
here in NumPy, with fixed seeds, so reruns give the same bytes. Writes
headerless 16-bit little-endian files and OUTPUT_DIRECTORY/pairs.csv:

    name,rate,lag,inverted,reference,evaluated

where lag and inverted are what an estimate must say: lag 0 and inverted 0
for an aligned pair; lag L > 0 when the evaluated signal lags the reference
by L samples (evaluated[n + L] carries reference[n]), L < 0 when the
reference lags.

Every aligned processing is free of delay: noise added, noise suppressed
with zero-phase spectral gains, gains, 8-bit and mu-law round trips,
filters applied as real (zero-phase) frequency responses, a telephone band
limit of 300-3400 Hz.
"""
import os
import shutil
import subprocess
import sys
import tempfile

try:
    import numpy as np
except ImportError:
    np = None

RATES = (8000, 16000, 32000, 48000)
TEXT_A = "The birch canoe slid on the smooth planks."
TEXT_B = "Four hours of steady work faced us."


def speech(rate, work):
    """Two voices one after the other, at `rate`, as float samples."""
    parts = []
    for voice, text in (("en", TEXT_A), ("en+f3", TEXT_B)):
        wav = os.path.join(work, f"{voice}.wav")
        raw = os.path.join(work, f"{voice}_{rate}.raw")
        subprocess.run(["espeak-ng", "-v", voice, "-s", "170", "-w", wav, text], check=True)
        subprocess.run(["sox", "-R", "-D", "-V1", wav, "-t", "raw", "-r", str(rate), "-e", "signed",
                        "-b", "16", "-c", "1", "-L", raw, "norm", "-3"], check=True)
        parts.append(np.fromfile(raw, dtype="<i2").astype(np.float64))
    return np.concatenate([np.zeros(rate // 5), parts[0], np.zeros(rate // 10), parts[1],
                           np.zeros(rate // 5)])


def to_pcm(x):
    return np.clip(np.round(x), -32768, 32767).astype("<i2")


def with_noise(x, snr_db, seed):
    rng = np.random.default_rng(seed)
    noise = rng.standard_normal(len(x))
    noise *= np.sqrt(np.mean(x ** 2) / np.mean(noise ** 2) / 10 ** (snr_db / 10))
    return x + noise


def zero_phase(x, rate, response):
    """x filtered by the real frequency response response(f) (f in Hz)."""
    spectrum = np.fft.rfft(x)
    f = np.fft.rfftfreq(len(x), 1.0 / rate)
    return np.fft.irfft(spectrum * response(f), len(x))


def butterworth_squared(cutoff, order, high=False):
    def response(f):
        ratio = np.where(f > 0, f / cutoff, 1e-9) if high else f / cutoff
        if high:
            ratio = 1.0 / ratio
        return 1.0 / (1.0 + ratio ** (2 * order))
    return response


def band_limit(f):
    return butterworth_squared(300, 6, high=True)(f) * butterworth_squared(3400, 8)(f)


def suppressed(noisy, rate, noise_power_seed):
    """Spectral subtraction with Wiener-like gains on a half-overlapped
    sqrt-Hann STFT: real gains on each frame's spectrum, so no delay."""
    n = 512 if rate <= 16000 else 1024
    hop = n // 2
    window = np.sqrt(np.hanning(n + 1)[:n])
    padded = np.concatenate([np.zeros(n), noisy, np.zeros(n)])
    frames = range(0, len(padded) - n, hop)
    spectra = [np.fft.rfft(window * padded[i:i + n]) for i in frames]
    power = np.array([np.abs(s) ** 2 for s in spectra])
    noise_power = np.percentile(power, 10, axis=0) * 1.5 + 1e-9
    out = np.zeros(len(padded))
    for i, s in zip(frames, spectra):
        gain = np.maximum(1.0 - noise_power / (np.abs(s) ** 2 + 1e-9), 0.1)
        out[i:i + n] += window * np.fft.irfft(s * gain, n)
    return out[n:n + len(noisy)]


def mu_law(x):
    mu = 255.0
    y = x / 32768.0
    code = np.round(np.sign(y) * np.log1p(mu * np.abs(y)) / np.log1p(mu) * 127.0)
    return np.sign(code) * (np.expm1(np.abs(code) / 127.0 * np.log1p(mu)) / mu) * 32768.0


def eight_bit(x):
    return np.floor(to_pcm(x).astype(np.float64) / 256.0) * 256.0


def delayed(x, lag, seed):
    """x with the evaluated side lagging by `lag` samples (lag < 0: leading);
    the stretch that has no signal holds a little noise, as a codec's
    start-up output would."""
    rng = np.random.default_rng(seed)
    if lag >= 0:
        return np.concatenate([rng.standard_normal(lag) * 3.0, x[:len(x) - lag]])
    return np.concatenate([x[-lag:], rng.standard_normal(-lag) * 3.0])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    # A table from an earlier run goes first, so that a skipped run leaves none.
    if os.path.exists(os.path.join(out, "pairs.csv")):
        os.remove(os.path.join(out, "pairs.csv"))
    missing = [tool for tool in ("espeak-ng", "sox") if shutil.which(tool) is None]
    if np is None:
        missing.append("NumPy")
    if missing:
        print("no delay pair table: missing " + ", ".join(missing))
        return
    rows = []
    with tempfile.TemporaryDirectory() as work:
        for rate in RATES:
            clean = speech(rate, work)
            reference = os.path.join(out, f"speech_{rate}.pcm")
            to_pcm(clean).tofile(reference)

            def add(name, evaluated, lag=0, inverted=0, ref=reference):
                path = os.path.join(out, f"{name}_{rate}.pcm")
                to_pcm(evaluated).tofile(path)
                rows.append((name, rate, lag, inverted, os.path.basename(ref),
                             os.path.basename(path)))

            # Aligned pairs.
            for snr in (0, 5, 10, 20):
                noisy = with_noise(clean, snr, seed=snr + rate)
                add(f"noise_{snr}dB", noisy)
                add(f"suppressed_{snr}dB", suppressed(noisy, rate, snr))
                # The noisy signal as the reference, the suppressed one evaluated.
                noisy_path = os.path.join(out, f"noisy_{snr}dB_{rate}.pcm")
                to_pcm(noisy).tofile(noisy_path)
                add(f"noisy_ref_suppressed_{snr}dB", suppressed(noisy, rate, snr), ref=noisy_path)
            for gain in (0.1, 0.5, 2.0):
                add(f"gain_{gain}", clean * gain)
            add("eight_bit", eight_bit(clean))
            add("mu_law", mu_law(clean))
            add("lowpass_zero_phase", zero_phase(clean, rate, butterworth_squared(rate / 8, 4)))
            add("highpass_zero_phase",
                zero_phase(clean, rate, butterworth_squared(200, 2, high=True)))
            add("band_limit", zero_phase(clean, rate, band_limit))
            add("band_limit_mu_law_noise",
                mu_law(zero_phase(with_noise(clean, 10, seed=7), rate, band_limit)))

            # Delayed pairs, both signs, clean, with noise down to 0 dB, and
            # processed; the larger lags in milliseconds.
            lags = [1, 2, 3, 8, 37, rate // 100, rate // 20, rate // 4]
            for lag in lags:
                for sign in (1, -1):
                    d = sign * lag
                    add(f"delay_{d}", delayed(clean, d, seed=lag))
                    add(f"delay_{d}_noise_0dB", with_noise(delayed(clean, d, seed=lag), 0, seed=lag))
                    if lag in (1, 37, rate // 4):
                        add(f"delay_{d}_noise_10dB_band_limit",
                            zero_phase(with_noise(delayed(clean, d, seed=lag), 10, seed=lag + 1),
                                       rate, band_limit))
            for d in (1, -37, rate // 4):
                add(f"delay_{d}_inverted", -delayed(clean, d, seed=5), lag=d, inverted=1)
                add(f"delay_{d}_inverted_noise_0dB", -with_noise(delayed(clean, d, seed=5), 0, seed=6),
                    lag=d, inverted=1)
            add("inverted", -clean, lag=0, inverted=1)
    # Fix the lags of the delayed rows (named after their lag).
    fixed = []
    for name, rate, lag, inverted, ref, ev in rows:
        if name.startswith("delay_") and not inverted:
            lag = int(name.split("_")[1])
        fixed.append((name, rate, lag, inverted, ref, ev))
    with open(os.path.join(out, "pairs.csv"), "w") as f:
        f.write("name,rate,lag,inverted,reference,evaluated\n")
        for row in fixed:
            f.write(",".join(str(v) for v in row) + "\n")


if __name__ == "__main__":
    main()
