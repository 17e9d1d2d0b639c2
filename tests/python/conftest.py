"""Shared helpers of the end-to-end tests of the tarvik binary, its JSON
record, tarvik-results and the example test plan.

Run from ctest with the build's paths in the environment:
  TARVIK_BINARY   the built tool
  TARVIK_VERSION  the project version set in CMake
"""
import math
import os
import random
import struct
import subprocess
import sys
import threading

import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(SOURCE, "examples")
RESULTS_TOOL = os.path.join(SOURCE, "tools", "tarvik-results")
SCHEMA = os.path.join(SOURCE, "doc", "tarvik.schema.json")
sys.path.insert(0, os.path.join(SOURCE, "tools", "crosscheck"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


BINARY = os.path.abspath(os.environ.get("TARVIK_BINARY", os.path.join(SOURCE, "build", "tarvik")))


def binary():
    assert os.path.exists(BINARY), "no built tarvik at %s (set TARVIK_BINARY)" % BINARY
    return BINARY


def run(args, cwd=None, stdin=None, timeout=120):
    """Runs the tool with argv[1:] = args; returns the CompletedProcess
    with stdout and stderr as bytes."""
    return subprocess.run([binary()] + list(args), cwd=cwd, stdin=stdin or subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


def signal(count, seed, scale=1.0):
    """A reproducible speech-like test signal: two tones and noise."""
    rng = random.Random(seed)
    out = []
    for n in range(count):
        v = 6000 * math.sin(0.031 * n) + 2500 * math.sin(0.57 * n + seed) + rng.gauss(0, 700)
        out.append(max(-32768, min(32767, int(round(v * scale)))))
    return out


def pcm_bytes(samples):
    return struct.pack("<%dh" % len(samples), *samples)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def wav_bytes(data, rate, channels=1, bits=16, container="wav"):
    """A WAV (container "wav"), WAV extensible ("wavex") or RF64 ("rf64")
    file around `data`, the sample bytes as they are to stand in the file."""
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", 0xFFFE if container == "wavex" else 1, channels, rate,
                      rate * block, block, bits)
    if container == "wavex":
        guid_pcm = struct.pack("<IHH8s", 1, 0x0000, 0x0010, bytes.fromhex("800000aa00389b71"))
        fmt += struct.pack("<HHI", 22, bits, 4 if channels == 1 else 3) + guid_pcm
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    if container == "rf64":
        ds64 = struct.pack("<QQQI", 4 + 8 + 28 + 8 + len(fmt) + 8 + len(data), len(data),
                           len(data) // block, 0)
        body = (b"WAVE" + b"ds64" + struct.pack("<I", len(ds64)) + ds64 + b"fmt " +
                struct.pack("<I", len(fmt)) + fmt)
        return b"RF64" + struct.pack("<I", 0xFFFFFFFF) + body[0:] + b"data" + \
            struct.pack("<I", 0xFFFFFFFF) + data
    body += b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


class Feeder(threading.Thread):
    """Writes `data` into a FIFO from a thread, as a producing process would."""

    def __init__(self, path, data):
        super().__init__(daemon=True)
        self.path, self.data = path, data

    def run(self):
        try:
            with open(self.path, "wb") as f:
                f.write(self.data)
        except BrokenPipeError:
            pass


def fifo(directory, name, data):
    path = os.path.join(str(directory), name)
    os.mkfifo(path)
    Feeder(path, data).start()
    return path


def lines(text):
    return text.decode("utf-8", "surrogateescape").splitlines()
