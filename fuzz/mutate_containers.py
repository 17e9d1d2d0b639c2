#!/usr/bin/python3
"""Mutation run over audio containers, through the command line.

libsndfile is not built with the fuzzers' instrumentation, so libFuzzer
cannot see into the container parsers. This run mutates whole WAV, FLAC,
AIFF, RF64 and Ogg files (bit flips, overwritten bytes and chunk sizes,
cuts, inserted and deleted stretches), runs the tool on each (as a file,
and now and then through a pipe) and checks:

  - the run ends by itself (no signal, no hang), with exit status 0 or 1,
    and says nothing of an unexpected failure or a sanitizer report;
  - exit 1 leaves the results file and the record file as they were;
  - exit 0 appends exactly one whole condensed line and one whole record,
    whose reference sample count is the count libsndfile decodes from the
    file without an error (or the file's bytes / 2 where it is read as
    headerless PCM);
  - a file that libsndfile decodes only with an error, or that holds fewer
    samples than its header announces, gives exit 1 (through a pipe,
    libsndfile may accept a damaged header that it refuses from a file, or
    refuse one that it takes; either answer then stands).

  fuzz/mutate_containers.py --tarvik build/tarvik --seconds 60

A failing input is kept in the artifacts directory (default
build-fuzz/artifacts/containers) and the run exits 1.
"""
import argparse
import ctypes
import ctypes.util
import io
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import soundfile as sf

RATE = 16000
# The signatures the tool takes for audio files; anything else is headerless
# PCM.
SIGNATURES = [b"RIFF", b"RIFX", b"RF64", b"BW64", b"FORM", b"fLaC", b"OggS", b"caff",
              b".snd", b"dns.", b"riff", b"NIST_1A", b"ID3"]
CONDENSED = re.compile(rb"^ *(-?[0-9.]+|nan|-?inf),\t(-?[0-9.]+|nan|-?inf),\t(-?[0-9.]+|nan|-?inf)\n$")


def seeds(rng):
    """One intact file of each container: half a second of a noisy tone."""
    t = np.arange(RATE // 2)
    signal = (6000 * np.sin(2 * np.pi * 440 * t / RATE)
              + np.array([rng.randint(-800, 800) for _ in t])).astype(np.int16)
    out = {}
    for name, fmt, subtype in [("wav", "WAV", "PCM_16"), ("flac", "FLAC", "PCM_16"),
                               ("aiff", "AIFF", "PCM_16"), ("rf64", "RF64", "PCM_16"),
                               ("ogg", "OGG", "VORBIS")]:
        buf = io.BytesIO()
        sf.write(buf, signal, RATE, format=fmt, subtype=subtype)
        out[name] = buf.getvalue()
    return out, signal


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.choice([1, 1, 1, 2, 3, 8])):
        kind = rng.randrange(7)
        if not data:
            break
        at = rng.randrange(len(data))
        if kind == 0:  # a bit flip
            data[at] ^= 1 << rng.randrange(8)
        elif kind == 1:  # an overwritten byte, mostly in the header
            at = rng.randrange(min(len(data), 256))
            data[at] = rng.choice([0, 0xFF, 0x7F, 0x80, rng.randrange(256)])
        elif kind == 2:  # a 32-bit field set to an edge value
            at = rng.randrange(min(len(data), 512))
            value = rng.choice([0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, len(data),
                                rng.randrange(1 << 32)])
            data[at:at + 4] = value.to_bytes(4, rng.choice(["little", "big"]))
        elif kind == 3:  # cut short
            del data[rng.randrange(len(data)):]
        elif kind == 4:  # a stretch deleted
            del data[at:at + rng.randrange(1, 4096)]
        elif kind == 5:  # a stretch inserted
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))
        else:  # a stretch copied from elsewhere in the file
            src = rng.randrange(len(data))
            data[at:at] = data[src:src + rng.randrange(1, 256)]
    return bytes(data)


class _Info(ctypes.Structure):
    _fields_ = [("frames", ctypes.c_int64), ("samplerate", ctypes.c_int),
                ("channels", ctypes.c_int), ("format", ctypes.c_int),
                ("sections", ctypes.c_int), ("seekable", ctypes.c_int)]


_SNDFILE = ctypes.CDLL(ctypes.util.find_library("sndfile") or "libsndfile.so.1")
_SNDFILE.sf_open.restype = ctypes.c_void_p
_SNDFILE.sf_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(_Info)]
_SNDFILE.sf_readf_short.restype = ctypes.c_int64
_SNDFILE.sf_readf_short.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64]
_SNDFILE.sf_error.argtypes = [ctypes.c_void_p]
_SNDFILE.sf_close.argtypes = [ctypes.c_void_p]
SFM_READ = 0x10
SF_ERR_UNRECOGNISED_FORMAT = 1
SF_FORMAT_PCM_16 = 0x0002


def expectation(path, data):
    """What the tool must do with `data` as its reference input: (status,
    samples, raw), samples None where exit 1 is expected, raw true where
    libsndfile takes the data for headerless samples. The oracle is
    libsndfile itself, read from the start in blocks, its error asked
    after every block."""
    if not any(data.startswith(s) for s in SIGNATURES):
        return 0, len(data) // 2, True
    info = _Info()
    sound = _SNDFILE.sf_open(path.encode(), SFM_READ, ctypes.byref(info))
    if not sound:
        if _SNDFILE.sf_error(None) == SF_ERR_UNRECOGNISED_FORMAT:
            return 0, len(data) // 2, True
        return 1, None, False
    try:
        if (info.channels != 1 or (info.format & 0xFFFF) != SF_FORMAT_PCM_16
                or info.samplerate != RATE):
            return 1, None, False
        # In the tool's blocks: libsndfile's FLAC decoder reports damage
        # after the last frame only to a read that asks beyond it.
        frames = 32 * 1024
        block = (ctypes.c_int16 * frames)()
        count = 0
        while True:
            got = _SNDFILE.sf_readf_short(sound, block, frames)
            if _SNDFILE.sf_error(sound) != 0:
                return 1, None, False
            count += got
            if got < frames:
                break
    finally:
        _SNDFILE.sf_close(sound)
    if info.frames < (1 << 62) and count < info.frames:
        return 1, None, False
    return 0, count, False


def same_on_threads(args, work, cmd, extra, p, before, after):
    results, record = cmd[cmd.index("-t") + 1], cmd[cmd.index("--json") + 1]
    other_results = os.path.join(work, "threads-results.txt")
    other_record = os.path.join(work, "threads-runs.jsonl")
    for path in (other_results, other_record):
        open(path, "wb").close()
    words = [other_results if w == results else other_record if w == record else w for w in cmd]
    words += ["--threads", str(args.threads)]
    try:
        q = subprocess.run(words, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                           **extra)
    except subprocess.TimeoutExpired:
        return f"hang (60 s) with --threads {args.threads}"
    named = [(other_results.encode(), results.encode()), (other_record.encode(), record.encode())]

    def plain(text):
        for other, first in named:
            text = text.replace(other, first)
        return text

    line = open(other_results, "rb").read()
    rec = open(other_record, "rb").read()
    if rec:
        fields = json.loads(rec)
        fields["command_line"] = [results if w == other_results else
                                  record if w == other_record else w
                                  for w in fields["command_line"][:-2]]
        rec = json.dumps(fields).encode()
    first_rec = after[1][len(before[1]):]
    if first_rec:
        first_rec = json.dumps(json.loads(first_rec)).encode()
    if (q.returncode != p.returncode or plain(q.stdout) != p.stdout or
            plain(q.stderr) != p.stderr or line != after[0][len(before[0]):] or
            rec != first_rec):
        return (f"--threads {args.threads} differs from one thread: exit {q.returncode} "
                f"against {p.returncode}: {q.stdout[-300:]!r} {q.stderr[-300:]!r}")
    return None


def run_one(args, work, data, through_pipe, eval_path, exits):
    ref = os.path.join(work, "ref.audio")
    with open(ref, "wb") as f:
        f.write(data)
    results = os.path.join(work, "results.txt")
    record = os.path.join(work, "runs.jsonl")
    before = (open(results, "rb").read(), open(record, "rb").read())
    cmd = [args.tarvik, "-i", "/dev/stdin" if through_pipe else ref, "-o", eval_path,
           "-t", results, "--json", record, "-r", str(RATE), "-m", "--quiet"]
    extra = {"input": data} if through_pipe else {"stdin": subprocess.DEVNULL}
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                           **extra)
    except subprocess.TimeoutExpired:
        return "hang (60 s)"
    after = (open(results, "rb").read(), open(record, "rb").read())
    err = p.stderr.decode("utf-8", "replace")
    out = p.stdout.decode("utf-8", "replace")
    if p.returncode not in (0, 1):
        return f"exit status {p.returncode}: {err[-400:]}"
    if args.threads > 1:
        # The same input on several threads (the engine threads then read
        # the frames of a file themselves where they can): the same exit,
        # console, standard error, results line and record.
        fault = same_on_threads(args, work, cmd, extra, p, before, after)
        if fault is not None:
            return fault
    exits[p.returncode] += 1
    for bad in ("unexpected failure", "out of memory", "Sanitizer", "runtime error"):
        if bad in err:
            return f"stderr: {err[-400:]}"
    expected_status, samples, raw = expectation(ref, data)
    if p.returncode == 1:
        if after != before:
            return "exit 1 changed the results or record file"
        # Through a pipe libsndfile reads the header with the seeks a pipe
        # allows: it may refuse a damaged header that it takes from a file.
        # A file libsndfile does not recognise is headerless samples to it;
        # the tool refuses such a file when its bytes are text or a known
        # format it cannot read (a mutation can make either).
        not_samples = ("bytes are text, not 16-bit samples" in out or
                       "cannot be read" in out)
        if expected_status == 0 and not ((through_pipe and "cannot be read" in out) or
                                         (raw and not_samples)):
            return f"exit 1 where libsndfile decodes {samples} samples: {out[-300:]} {err[-300:]}"
        return None
    line = after[0][len(before[0]):]
    rec = after[1][len(before[1]):]
    if after[0][:len(before[0])] != before[0] or after[1][:len(before[1])] != before[1]:
        return "exit 0 changed what was in the files"
    if not CONDENSED.match(line):
        return f"exit 0 without exactly one whole condensed line: {line[:200]!r}"
    if rec.count(b"\n") != 1 or not rec.endswith(b"\n"):
        return "exit 0 without exactly one whole record"
    got = json.loads(rec)["inputs"]["reference"]["samples"]
    if expected_status != 0:
        # libsndfile reads some damaged headers from memory that it refuses
        # from a file; through a pipe the count is then its own.
        if through_pipe:
            return None
        return f"exit 0 with {got} samples where libsndfile decodes with an error or short"
    if got != samples:
        return f"record says {got} samples, libsndfile decodes {samples}"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tarvik", required=True, help="the binary under test")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--artifacts", default="build-fuzz/artifacts/containers")
    parser.add_argument("--threads", type=int, default=1,
                        help="also run each input on this many threads and compare")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else int(time.time())
    rng = random.Random(seed)
    originals, signal = seeds(random.Random(3))
    work = tempfile.mkdtemp(prefix="tarvik_mutate_")
    try:
        eval_path = os.path.join(work, "eval.pcm")
        signal.astype("<i2").tofile(eval_path)
        for name in ("results.txt", "runs.jsonl"):
            open(os.path.join(work, name), "wb").close()
        # Every intact seed meets the invariants too.
        cases = [(name, data) for name, data in originals.items()]
        end = time.monotonic() + args.seconds
        runs = 0
        exits = {0: 0, 1: 0}
        while cases or time.monotonic() < end:
            if cases:
                name, data = cases.pop()
            else:
                name = rng.choice(sorted(originals))
                data = mutate(rng, originals[name])
            through_pipe = rng.random() < 0.25
            fault = run_one(args, work, data, through_pipe, eval_path, exits)
            runs += 1
            if fault is not None:
                os.makedirs(args.artifacts, exist_ok=True)
                kept = os.path.join(args.artifacts, f"{name}-{seed}-{runs}")
                with open(kept, "wb") as f:
                    f.write(data)
                print(f"mutate_containers: {fault} ({'pipe' if through_pipe else 'file'}; "
                      f"input kept in {kept})", file=sys.stderr)
                return 1
            # Keep the files small: each run is checked against what was there.
            for n in ("results.txt", "runs.jsonl"):
                path = os.path.join(work, n)
                if os.path.getsize(path) > 1 << 20:
                    open(path, "wb").close()
        print(f"mutate_containers: {runs} runs in {args.seconds:.0f} s (seed {seed}; "
              f"{exits[0]} exit 0, {exits[1]} exit 1), no fault")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
