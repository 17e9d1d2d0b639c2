#!/usr/bin/python3
"""Writes the fuzz targets' seed inputs into seeds/<target>/ (run once; the
seeds are kept in the repository)."""
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(8)


def pcm(samples):
    return b"".join(struct.pack("<h", s) for s in samples)


def noise(n, amplitude=8000):
    return pcm(rng.randint(-amplitude, amplitude) for _ in range(n))


def write(target, name, data):
    folder = os.path.join(HERE, "seeds", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def command_line(words, files):
    return "\n".join(words).encode() + b"\n%%\n" + b"%%\n".join(files)


base = ["-i", "a", "-o", "b", "-t", "r.txt", "-r", "8000", "-f", "16", "-l", "32"]
write("command_line", "band_report", command_line(base, [noise(96), noise(96)]))
write("command_line", "condensed_vad_mask",
      command_line(base + ["-m", "-v", "v", "-s", "m"],
                   [noise(96), noise(96), pcm([1, 0, 1, 1, 0, 1]), pcm([1] * 48 + [0] * 48)]))
write("command_line", "band_set_0_at_48k",
      command_line(["-i", "a", "-o", "b", "-t", "r.txt", "-r", "48000", "-f", "64", "-k", "0",
                    "-b", "3", "-c", "10"], [noise(320), noise(320)]))
write("command_line", "bad_options", command_line(["-i", "a", "-x", "-f", "5000", "-t"], []))
write("command_line", "control_characters",
      command_line(["-i", "a", "-o", "b", "-t", "r\ttab.txt", "-r", "16000", "-f", "8", "-w",
                    "\x1b[2J"], [noise(40), noise(40)]))


def input_files(flags, frame, window, band_set, first, last, ref, ev, vad=b"", mask=b""):
    header = struct.pack("<BhhbbhHHHB", flags, frame, window, band_set, first, last,
                         len(ref), len(ev), len(vad), 0)
    assert len(header) == 16
    return header + ref + ev + vad + mask


write("input_files", "band_report_8k",
      input_files(0x60, 16, 32, 0, 0x7f, 0x7fff, noise(96), noise(96)))
write("input_files", "condensed_vad_mask_16k",
      input_files(0x7d, 32, 64, 0, 1, 2, noise(192), noise(192), pcm([1, 0, 1, 1, 0, 1]),
                  pcm([1] * 96 + [0] * 96)))
write("input_files", "odd_bytes_48k",
      input_files(0xe3, 48, 0, 4, 2, 0x7fff, noise(150) + b"\x01", noise(151)))
write("input_files", "short_preroll",
      input_files(0x61, 8, 64, 0, 0x7f, 0x7fff, noise(10), noise(80)))

# Engine API: form byte, settings (rate, frame, window, band set, first band,
# last band, wide-last flag, figures), then operations.
def engine(block, rate, frame, window, band_set, first, last, figures, ops):
    return (struct.pack("<BBHHbbhBB", block, rate, frame, window, band_set, first, last, 0,
                        figures) + ops)

frame_ops = bytes([0, 1, 7, 1, 2, 3, 0x11, 9, 0x21, 5, 3]) * 4
write("engine_api", "frame_form", engine(0, 0, 16, 32, 1, 0, 24, 7, frame_ops))
block_ops = bytes([0, 100, 1, 1, 90, 1, 5, 3, 4, 0x84, 0x20, 0x03, 1, 2, 3, 9, 5, 6])
write("engine_api", "block_form", engine(1, 1, 32, 64, 0, 2, 10, 7, bytes([3]) + block_ops * 3))
write("engine_api", "random", bytes(rng.randrange(256) for _ in range(200)))

# The alignment options and the per-frame trace (their own generator, so that
# the seeds above keep their bytes).
rng = random.Random(15)
write("command_line", "delay_and_trace",
      command_line(["-i", "a", "-o", "b", "-t", "r.txt", "-r", "8000", "-f", "16", "-m",
                    "--delay", "-5", "--frames", "f.csv", "-v", "v"],
                   [noise(400), noise(400), pcm([1, 0] * 15)]))
write("command_line", "delay_auto",
      command_line(["-i", "a", "-o", "b", "-t", "r.txt", "-r", "8000", "--delay", "auto"],
                   [noise(2000), noise(2000)]))
