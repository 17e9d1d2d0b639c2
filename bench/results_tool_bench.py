#!/usr/bin/python3
"""Time and peak memory of tarvik-results on large results files.

Writes a JSON Lines file of batch records (25 bands each, conditions and
utterances as tarvik-batch writes them) and a results text file of band
reports and condensed lines, each of about SIZE bytes (default 1 GiB), in a
temporary directory, then runs tarvik-results on them as a user would:
the table to standard output (discarded), the summary per condition and a
paired comparison. Prints the wall time and the peak resident memory of
each run.

usage: bench/results_tool_bench.py [SIZE_MIB] [TMPDIR]
"""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(SOURCE, "tools", "tarvik-results")
sys.path.insert(0, os.path.join(SOURCE, "tests", "python"))
import fixtures as fx  # noqa: E402

EDGES = [(0, 100), (100, 200), (200, 300), (300, 400), (400, 510), (510, 630), (630, 770),
         (770, 920), (920, 1080), (1080, 1270), (1270, 1480), (1480, 1720), (1720, 2000),
         (2000, 2320), (2320, 2700), (2700, 3150), (3150, 3700), (3700, 4400), (4400, 5300),
         (5300, 6400), (6400, 7700), (7700, 8000), (8000, 8000), (8000, 8000), (8000, 8000)]


def write_jsonl(path, size):
    count = 0
    with open(path, "w") as f:
        while f.tell() < size:
            k = count
            db = [-1.0 - 0.1 * b - 0.001 * (k % 97) for b in range(22)] + [None] * 3
            rec = fx.batch_record("cond%02d" % (k % 20), "utt%07d" % (k // 20),
                                  5.0 + (k % 13) * 0.1, 20.0 + (k % 7) * 0.2,
                                  22.0 + (k % 11) * 0.2, db, EDGES)
            f.write(json.dumps(rec) + "\n")
            count += 1
    return count


def write_text(path, size):
    block = (fx.BAND_VAD + fx.CONDENSED + fx.BAND_K4 + fx.CONDENSED_B2).encode()
    count = 0
    with open(path, "wb") as f:
        chunk = block * 1000
        while f.tell() < size:
            f.write(chunk)
            count += 4000
    return count


def measure(args):
    """Runs the tool; returns wall seconds and peak resident MiB."""
    probe = ("import resource, subprocess, sys\n"
             "subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)\n"
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    start = time.monotonic()
    done = subprocess.run([sys.executable, "-c", probe, sys.executable, TOOL] + args,
                          capture_output=True, text=True)
    wall = time.monotonic() - start
    if done.returncode != 0:
        raise SystemExit("tarvik-results %s failed:\n%s" % (" ".join(args), done.stderr))
    return wall, int(done.stdout.split()[-1]) / 1024.0


def main():
    size = int(float(sys.argv[1]) * (1 << 20)) if len(sys.argv) > 1 else 1 << 30
    with tempfile.TemporaryDirectory(dir=sys.argv[2] if len(sys.argv) > 2 else None) as d:
        jsonl, text = os.path.join(d, "runs.jsonl"), os.path.join(d, "results.txt")
        records = write_jsonl(jsonl, size)
        runs = write_text(text, size)
        # The table on standard output is spooled in the temporary directory.
        os.environ["TMPDIR"] = d
        print("input: %s of %d records (%.0f MiB), %s of %d runs (%.0f MiB)"
              % (os.path.basename(jsonl), records, os.path.getsize(jsonl) / 2 ** 20,
                 os.path.basename(text), runs, os.path.getsize(text) / 2 ** 20))
        cases = [
            ("table from JSON Lines", [jsonl]),
            ("table from text", [text]),
            ("summary --by condition", ["--summary", "--by", "condition", jsonl]),
            ("paired cond00 cond01", ["--paired", "cond00", "cond01", "--by", "condition",
                                      jsonl]),
        ]
        print("%-26s %10s %14s %12s" % ("run", "wall (s)", "peak RSS (MiB)", "MiB/s"))
        for name, args in cases:
            wall, rss = measure(args)
            mib = os.path.getsize(args[-1]) / 2 ** 20
            print("%-26s %10.1f %14.1f %12.1f" % (name, wall, rss, mib / wall))


if __name__ == "__main__":
    main()
