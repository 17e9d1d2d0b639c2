"""Results files as tarvik writes them, for the tests of tarvik-results.

The text reports were written by the tarvik binary (runs on the example
signals and on short cuts of them); the JSON records are written by hand in
the --json record layout.
"""

HYPHENS = "-" * 110

# -v given: band energies over the active frames only.
BAND_VAD = (
    "./build/tarvik -i examples/reference_16k.pcm -o examples/evaluated_16k.pcm "
    "-t build/examples_results.txt -r 16000 -v examples/vad_16k.pcm \n"
    "For Only ACTIVE Frames\n"
    "Ener Ratio (Out/In) for critical band  0 (    0 Hz -  3750 Hz) = -4.454963 dB ( -64.15%)\n"
    "Ener Ratio (Out/In) for critical band  1 ( 3750 Hz -  7300 Hz) = -6.468230 dB ( -77.45%)\n"
    "Ener Ratio (Out/In) for critical band  2 ( 7300 Hz -  8000 Hz) =-17.633424 dB ( -98.28%)\n"
    "\n" + HYPHENS + "\n\n")

CONDENSED = "  2.91,\t26.262024,\t29.501648\n"

# All frames; "-input" acts as -i, "16000Hz" reads as 16000, the 160-sample
# window is raised to 320 for the 100 Hz lowest band of set 4, -w 500 is
# clamped to 200. Band 0 lies below -b 1 and shows ratio 1.
BAND_K4 = (
    "./build/tarvik -input examples/reference_16k.pcm -o examples/evaluated_16k.pcm "
    "-t /tmp/fx2.txt -r 16000Hz -f 160 -k 4 -w 500 -b 1 -c 3 \n"
    "For all Frames\n"
    "Ener Ratio (Out/In) for critical band  0 (    0 Hz -   100 Hz) = +0.000043 dB (  +0.00%)\n"
    "Ener Ratio (Out/In) for critical band  1 (  100 Hz -  4000 Hz) = -4.406043 dB ( -63.74%)\n"
    "Ener Ratio (Out/In) for critical band  2 ( 4000 Hz -  7500 Hz) = -7.493897 dB ( -82.19%)\n"
    "Ener Ratio (Out/In) for critical band  3 ( 7500 Hz -  8000 Hz) =-24.564388 dB ( -99.65%)\n"
    "\n" + HYPHENS + "\n\n")

CONDENSED_B2 = "  2.91,\t36.252964,\t36.252964\n"

# A VAD file of zeros: no counted frame, so no band line.
BAND_NO_ACTIVE = (
    "./build/tarvik -i examples/reference_16k.pcm -o examples/evaluated_16k.pcm "
    "-t /tmp/fx.txt -r 16000 -v /tmp/vad0.pcm \n"
    "For Only ACTIVE Frames\n"
    "\n" + HYPHENS + "\n\n")

# Settings cases: the window raise, 16-bit wrap, clamps and a repeated option
# (a repeated file option would make the echo ambiguous).
BAND_8K_L3 = (
    "/work/wt-tools/build/tarvik -i r.pcm -o e.pcm -r 8000 -l 3 -t set.txt \n"
    "For all Frames\n"
    "Ener Ratio (Out/In) for critical band  0 (    0 Hz -  3750 Hz) =-36.224618 dB ( -99.98%)\n"
    "\n" + HYPHENS + "\n\n")

BAND_32K_K5 = (
    "/work/wt-tools/build/tarvik -i reference_16k.pcm -o evaluated_16k.pcm "
    "-r 32000 -k 3 -k 5 -t /tmp/set3.txt -l 5000 -c 2 \n"
    "For all Frames\n"
    "Ener Ratio (Out/In) for critical band  0 (    0 Hz -   100 Hz) =-41.007340 dB ( -99.99%)\n"
    "Ener Ratio (Out/In) for critical band  1 (  100 Hz -  4000 Hz) = -4.425785 dB ( -63.91%)\n"
    "Ener Ratio (Out/In) for critical band  2 ( 4000 Hz -  8000 Hz) = -4.850823 dB ( -67.27%)\n"
    "Ener Ratio (Out/In) for critical band  3 ( 8000 Hz - 14000 Hz) = -7.137108 dB ( -80.67%)\n"
    "Ener Ratio (Out/In) for critical band  4 (14000 Hz - 15000 Hz) =-13.413800 dB ( -95.44%)\n"
    "Ener Ratio (Out/In) for critical band  5 (15000 Hz - 16000 Hz) =-22.938733 dB ( -99.49%)\n"
    "\n" + HYPHENS + "\n\n")

BAND_48K_K0_HEAD = (
    "/work/wt-tools/build/tarvik -i r.pcm -o e.pcm -t set.txt -r 48000 -f 65636 -k 0 -w 5 "
    "\n"
    "For all Frames\n"
    "Ener Ratio (Out/In) for critical band  0 (    0 Hz -   100 Hz) =-48.881377 dB (-100.00%)\n"
    "Ener Ratio (Out/In) for critical band  1 (  100 Hz -   200 Hz) =-46.822787 dB (-100.00%)\n"
    "\n" + HYPHENS + "\n\n")

# Echo as the tool writes control characters in words (\t, \xHH), and a file
# name holding a blank.
BAND_ESCAPED = (
    "./tarvik -i my\\tref.pcm -o take 2/eval\\x1b.pcm -t out\\n.txt -r 8000 -m -m \n"
    "For all Frames\n"
    "Ener Ratio (Out/In) for critical band  0 (    0 Hz -  3750 Hz) = -4.454963 dB ( -64.15%)\n"
    "\n" + HYPHENS + "\n\n")

# The program's own path holds a blank.
BAND_BLANK_PROGRAM = (
    "/opt/speech tools/tarvik -i a.pcm -o b.pcm -t r.txt -r 8000 \n"
    "For all Frames\n"
    "Ener Ratio (Out/In) for critical band  0 (    0 Hz -  3750 Hz) = -4.454963 dB ( -64.15%)\n"
    "\n" + HYPHENS + "\n\n")


def record(layout="band_report", **changes):
    """A --json record as the tool writes it, with `changes` applied."""
    rec = {
        "tool": "tarvik", "version": "1.1.0",
        "command_line": ["./tarvik", "--quiet", "--json", "runs.jsonl", "-i", "ref.wav",
                         "-o", "eval.wav", "-t", "res.txt", "-r", "16000", "-v", "vad.pcm"],
        "layout": layout,
        "inputs": {
            "reference": {"name": "ref.wav", "bytes": 160044, "format": "wav",
                          "samples": 80000},
            "evaluated": {"name": "eval.wav", "bytes": None, "format": "raw",
                          "samples": 80000},
            "vad": {"name": "vad.pcm", "bytes": 500},
            "mask": None,
        },
        "settings": {"sampling_frequency": 16000, "frame_length": 320, "window_length": 320,
                     "transform_size": 512, "band_set": 1, "first_band": 0, "last_band": 24,
                     "worst_case_length": 50, "vad": True, "mask": False},
        "frames": {"read": 250, "measured": 250, "active": 180},
        "seg_snr": 12.381234567890123, "lsd_bin": 4.2000000476837158,
        "lsd_band": None,
        "bands": [
            {"band": 0, "lower_hz": 0, "upper_hz": 3750, "reference_energy": 12000000.5,
             "evaluated_energy": 11000000.25, "ratio": 0.91666665972222225,
             "db": -0.37788540543556213, "percent": -8.3333340277777752},
            {"band": 1, "lower_hz": 3750, "upper_hz": 7300, "reference_energy": 0,
             "evaluated_energy": 3.5, "ratio": None, "db": None, "percent": None},
        ],
    }
    rec.update(changes)
    return rec


def batch_record(condition, utterance, seg_snr, lsd_bin, lsd_band, band_db, edges,
                 label=None):
    """A record as the batch runner writes it: the --json record of one pair
    with its condition, utterance and label; band_db[k] is band k's gain in
    dB (None: a band without energy)."""
    bands = []
    for k, ((lower, upper), db) in enumerate(zip(edges, band_db)):
        bands.append({"band": k, "lower_hz": lower, "upper_hz": upper,
                      "reference_energy": 0 if db is None else 1000.0,
                      "evaluated_energy": 0 if db is None else 1000.0 * 10 ** (db / 10),
                      "ratio": None if db is None else 10 ** (db / 10), "db": db,
                      "percent": None if db is None else 100 * (10 ** (db / 10) - 1)})
    return record(condition=condition, utterance=utterance, label=label, seg_snr=seg_snr,
                  lsd_bin=lsd_bin, lsd_band=lsd_band, bands=bands)


def failed_record(condition, utterance, error="cannot open the evaluated file"):
    return {"condition": condition, "utterance": utterance, "error": error}


EDGES_K1_16K = [(0, 3750), (3750, 7300), (7300, 8000)]


TRACE_HEADER = ("frame,start_s,measured,active,reference_level_db,evaluated_level_db,snr_db,"
                "snr_weight,lsd_bin_db,lsd_band_db")


def frame_trace(frames, bands=3, frame_s=0.02, seed=3):
    """A per-frame trace as tarvik --frames writes it: talk spurts of 0.4 to
    2.5 s between pauses of 0.2 to 1.2 s (the VAD's active frames), and a
    mask that leaves out a stretch of 5 % of the frames in the middle and
    every 50th frame (their cells empty but the levels)."""
    import math
    import random
    rng = random.Random(seed)
    head = TRACE_HEADER + "".join(",band_%d_reference_energy,band_%d_evaluated_energy" % (b, b)
                                  for b in range(bands))
    out = [head]
    speech, left = False, 0
    for k in range(frames):
        if left == 0:
            speech = not speech
            left = int((rng.uniform(0.4, 2.5) if speech else rng.uniform(0.2, 1.2)) / frame_s)
        left -= 1
        t = k * frame_s
        level = (62 if speech else 35) + 6 * math.sin(t * 7.3) + rng.gauss(0, 2)
        measured = k % 50 != 49 and not 0.40 * frames <= k < 0.45 * frames
        snr = level - 48 + rng.gauss(0, 3)
        cells = [str(k), "%.6f" % t, "1" if measured else "0", "1" if speech else "0",
                 "%.6f" % level, "%.6f" % (level - 1.5)]
        if measured:
            cells += ["%.6f" % snr, "%.6f" % level, "%.6f" % (14 + rng.gauss(0, 2)),
                      "%.6f" % (16 + rng.gauss(0, 2))]
            cells += ["%.1f" % (10 ** (level / 10) * (b + 1)) for b in range(2 * bands)]
        else:
            cells += [""] * (4 + 2 * bands)
        out.append(",".join(cells))
    return "\n".join(out) + "\n"
