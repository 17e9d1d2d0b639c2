#!/usr/bin/python3
"""Time and peak memory of tarvik-results --report on a large data set.

Writes the JSON Lines records of GROUPS conditions of UTTERANCES utterances
each (default 20 x 2,000; 25 bands per record, a factor `snr` of three
levels, a warning on every 20th record and a failed pair on every 100th),
all naming the example pair shipped in examples/ as their signals, so that
the worst utterances are measured again by the built tarvik for their
per-frame pictures, as they would be on a real data set. Then makes the
HTML report as a user would (by condition, paired cond00 against cond01
within snr, the 3 worst per group) and prints its wall time, peak resident
memory and page size.

usage: bench/report_bench.py [GROUPS] [UTTERANCES] [BUILD_DIR]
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
REFERENCE = os.path.join(SOURCE, "examples", "reference_16k.pcm")
EVALUATED = os.path.join(SOURCE, "examples", "evaluated_16k.pcm")


def write_records(path, groups, utterances):
    words = ["tarvik", "-i", REFERENCE, "-o", EVALUATED, "-r", "16000"]
    inputs = {"reference": {"name": REFERENCE, "bytes": 161280, "format": "raw",
                            "samples": 80640},
              "evaluated": {"name": EVALUATED, "bytes": 161280, "format": "raw",
                            "samples": 80640}, "vad": None, "mask": None}
    count = 0
    with open(path, "w") as f:
        for u in range(utterances):
            for g in range(groups):
                k = count
                condition, utterance = "cond%02d" % g, "utt%05d" % u
                if (u * 31 + g * 7) % 100 == 99:
                    rec = fx.failed_record(condition, utterance,
                                           "Error opening evaluated input file: x%d.wav !!" % k)
                else:
                    db = [-1.0 - 0.1 * b - 0.001 * (k % 97) - 0.05 * g for b in range(22)] + \
                        [None] * 3
                    rec = fx.batch_record(condition, utterance,
                                          5.0 + (k % 13) * 0.1 + 0.02 * g + 0.001 * (u % 89),
                                          20.0 + (k % 7) * 0.2, 22.0 + (k % 11) * 0.2, db,
                                          EDGES)
                    rec.update(command_line=words, inputs=inputs,
                               settings=dict(rec["settings"], vad=False))
                    if (u + g) % 20 == 0:
                        rec["warnings"] = [{"code": "delay", "text": "the evaluated signal "
                                            "lags the reference by 37 samples", "lag": 37}]
                rec["factors"] = {"snr": ("0 dB", "5 dB", "10 dB")[u % 3]}
                f.write(json.dumps(rec) + "\n")
                count += 1
    return count


def main():
    groups = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    utterances = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    build = sys.argv[3] if len(sys.argv) > 3 else os.path.join(SOURCE, "build")
    with tempfile.TemporaryDirectory() as d:
        records = os.path.join(d, "runs.jsonl")
        count = write_records(records, groups, utterances)
        page = os.path.join(d, "report.html")
        args = ["--report", page, records, "--by", "condition", "--paired", "cond00",
                "cond01", "--within", "snr", "--worst", "3"]
        probe = ("import resource, subprocess, sys\n"
                 "subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, "
                 "stderr=subprocess.DEVNULL, check=True)\n"
                 "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
        env = dict(os.environ, PATH=os.path.abspath(build) + os.pathsep + os.environ["PATH"])
        start = time.monotonic()
        done = subprocess.run([sys.executable, "-c", probe, sys.executable, TOOL] + args,
                              capture_output=True, text=True, env=env)
        wall = time.monotonic() - start
        if done.returncode != 0:
            raise SystemExit("tarvik-results --report failed:\n%s" % done.stderr)
        peak = int(done.stdout.split()[-1]) / 1024.0
        with open(page) as f:
            text = f.read()
        print("input: %d records (%d groups x %d utterances, %.0f MiB)"
              % (count, groups, utterances, os.path.getsize(records) / 1048576.0))
        print("--report: %.1f s wall, %.0f MiB peak resident, page %.1f MiB with %d pictures "
              "(per-frame pictures measured again: %d)"
              % (wall, peak, len(text) / 1048576.0, text.count("<img "),
                 text.count("alt=\"per-frame trace")))


if __name__ == "__main__":
    main()
