"""Shared helpers of the Python module's tests: the built tool, signal
files and the module's texts in the results file's layouts."""
import os
import subprocess

import numpy as np
import pytest

TOOL = os.environ.get('TARVIK_BINARY', os.path.join(
    os.path.dirname(__file__), '..', '..', 'build', 'tarvik'))


def write_pcm(path, values):
    np.asarray(values, dtype='<i2').tofile(path)


def run_tool(args, cwd):
    """Runs the tool with `args` after its name; returns (exit status,
    console text)."""
    p = subprocess.run([TOOL] + list(args), cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120)
    return p.returncode, p.stdout.decode('latin-1')


def speech_like(rng, n, amplitude=8000):
    """Noise under a slow, bursty envelope with silent stretches: frames of
    every level, and some that are all zeros."""
    envelope = np.repeat(rng.choice([0.0, 0.02, 0.3, 1.0], size=n // 200 + 1),
                         200)[:n]
    return np.clip(np.round(rng.normal(0, amplitude, n) * envelope),
                   -32768, 32767).astype(np.int16)


def processed(rng, reference, gain=0.6, noise=300):
    """A stage's output: the reference scaled, smoothed and with noise."""
    x = reference.astype(np.float64) * gain
    x[1:] = 0.7 * x[1:] + 0.3 * x[:-1]
    x += rng.normal(0, noise, x.size)
    return np.clip(np.round(x), -32768, 32767).astype(np.int16)


@pytest.fixture
def rng():
    return np.random.default_rng(20261222)
