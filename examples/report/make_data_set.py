#!/usr/bin/python3
"""Makes a small data set from the example pair, for tarvik-batch and the
report of tarvik-results: the example signals cut into 6 utterances of
0.84 s (42 frames of 20 ms), each in three conditions of the evaluated
side, and a plan that pairs them:

  suppressor        the example's evaluated signal (a crude noise suppressor)
  suppressor_quiet  the same, 6 dB quieter (its output gain halved)
  suppressor_late   the same, 2.5 ms late (40 samples of silence in front)

usage: make_data_set.py DIR      (writes DIR/plan.csv and DIR/*.pcm)

Only the standard library; reruns give the same bytes.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.dirname(HERE)
UTTERANCE = 13440
COUNT = 6
LATE = 40


def samples(path):
    with open(path, "rb") as f:
        data = f.read()
    return list(struct.unpack("<%dh" % (len(data) // 2), data))


def write(path, values):
    with open(path, "wb") as f:
        f.write(struct.pack("<%dh" % len(values), *values))


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_data_set.py DIR\n")
        return 1
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    reference = samples(os.path.join(EXAMPLES, "reference_16k.pcm"))
    evaluated = samples(os.path.join(EXAMPLES, "evaluated_16k.pcm"))
    conditions = {
        "suppressor": lambda piece, before: piece,
        "suppressor_quiet": lambda piece, before: [int(v / 2) for v in piece],
        "suppressor_late": lambda piece, before: (before + piece)[:len(piece)],
    }
    rows = ["condition,reference,evaluated,rate"]
    for u in range(COUNT):
        start = u * UTTERANCE
        ref = reference[start:start + UTTERANCE]
        name = "u%02d" % u
        write(os.path.join(out, name + ".pcm"), ref)
        piece = evaluated[start:start + UTTERANCE]
        # What the late condition holds before the piece: the evaluated
        # signal's own preceding samples (silence for the first piece).
        before = evaluated[max(0, start - LATE):start]
        before = [0] * (LATE - len(before)) + before
        for condition, make in conditions.items():
            target = "%s_%s.pcm" % (name, condition)
            write(os.path.join(out, target), make(piece, before))
            rows.append("%s,%s.pcm,%s,16000" % (condition, name, target))
    with open(os.path.join(out, "plan.csv"), "w") as f:
        f.write("\n".join(rows) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
