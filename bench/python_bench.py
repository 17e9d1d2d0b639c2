#!/usr/bin/python3
"""One hour of 16 kHz audio through tarvik.compare and through the command
line, on the same pair: wall times, peak memory, and a check
that both give the same results file bytes.

Usage: /usr/bin/python3 bench/python_bench.py [--build DIR] [--minutes N]
                                              [--band-set K]
The build directory (default: build) holds the tool and python/tarvik*.so.
Both layouts of the tool run; tarvik.compare runs with the figures of each
layout, with every figure, and as a Stream over memory-mapped files.
The signals are made on the fly: speech-like noise under a bursty envelope
and a processed copy of it (scaled, smoothed, with added noise).
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

FS = 16000


def make_pair(samples, seed=1):
    """The reference and evaluated signals, made in pieces to bound memory."""
    rng = np.random.default_rng(seed)
    reference = np.empty(samples, np.int16)
    evaluated = np.empty(samples, np.int16)
    piece = FS * 60
    for at in range(0, samples, piece):
        n = min(piece, samples - at)
        envelope = np.repeat(rng.choice([0.0, 0.02, 0.3, 1.0], n // 320 + 1), 320)[:n]
        x = rng.normal(0, 8000, n) * envelope
        reference[at:at + n] = np.clip(np.round(x), -32768, 32767)
        y = 0.6 * x
        y[1:] = 0.7 * y[1:] + 0.3 * y[:-1]
        y += rng.normal(0, 300, n)
        evaluated[at:at + n] = np.clip(np.round(y), -32768, 32767)
    return reference, evaluated


def peak_rss_mb(who):
    return resource.getrusage(who).ru_maxrss / 1024.0


def timed(action):
    started = time.perf_counter()
    value = action()
    return time.perf_counter() - started, value


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--build', default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), '..', 'build'))
    parser.add_argument('--minutes', type=float, default=60)
    parser.add_argument('--band-set', type=int, default=1)
    options = parser.parse_args()
    sys.path.insert(0, os.path.join(options.build, 'python'))
    import tarvik
    tool = os.path.join(options.build, 'tarvik')

    samples = int(options.minutes * 60 * FS)
    made, (reference, evaluated) = timed(lambda: make_pair(samples))
    print('%.1f minutes of %d Hz audio (%d samples per signal), made in %.1f s; band set %d'
          % (options.minutes, FS, samples, made, options.band_set))

    with tempfile.TemporaryDirectory() as work:
        ref_file = os.path.join(work, 'ref.pcm')
        eval_file = os.path.join(work, 'eval.pcm')
        reference.astype('<i2').tofile(ref_file)
        evaluated.astype('<i2').tofile(eval_file)

        rows = []

        def tool_run(layout):
            results = os.path.join(work, layout + '.txt')
            argv = [tool, '-i', ref_file, '-o', eval_file, '-t', results, '-r', str(FS),
                    '-k', str(options.band_set)] + (['-m'] if layout == 'condensed' else [])
            seconds, _ = timed(lambda: subprocess.run(argv, stdout=subprocess.DEVNULL,
                                                      check=True))
            with open(results) as fh:
                return seconds, fh.read(), argv

        band_seconds, band_text, band_argv = tool_run('band')
        rows.append(('command line, band report', band_seconds))
        line_seconds, line_text, _ = tool_run('condensed')
        rows.append(('command line, -m', line_seconds))

        settings = {'band_set': options.band_set}
        seconds, r_bands = timed(lambda: tarvik.compare(
            reference, evaluated, FS, figures=tarvik.BAND_ENERGIES, **settings))
        rows.append(('tarvik.compare, band energies', seconds))
        seconds, r_line = timed(lambda: tarvik.compare(
            reference, evaluated, FS, figures=tarvik.SEGMENTAL_SNR | tarvik.SPECTRAL_DISTORTION,
            **settings))
        rows.append(('tarvik.compare, SNR + distortion', seconds))
        seconds, r_all = timed(lambda: tarvik.compare(reference, evaluated, FS, **settings))
        rows.append(('tarvik.compare, every figure', seconds))

        def streamed():
            stream = tarvik.Stream(FS, **settings)
            ref_map = np.memmap(ref_file, '<i2', 'r')
            eval_map = np.memmap(eval_file, '<i2', 'r')
            for at in range(0, samples, 65536):
                stream.add(ref_map[at:at + 65536], eval_map[at:at + 65536])
            return stream.finish()
        seconds, r_stream = timed(streamed)
        rows.append(('tarvik.Stream, 65536-sample blocks', seconds))

        same = (r_bands.band_report(band_argv) == band_text
                and r_line.condensed_line() == line_text
                and r_all.band_report(band_argv) == band_text
                and r_all.condensed_line() == line_text
                and r_stream.band_report(band_argv) == band_text
                and r_stream.condensed_line() == line_text)

    hours = options.minutes / 60.0
    print('%-36s %10s %16s' % ('run', 'wall (s)', 's per audio hour'))
    for name, seconds in rows:
        print('%-36s %10.2f %16.2f' % (name, seconds, seconds / hours))
    print('peak RSS: command line %.0f MB; this process, signals held in memory, %.0f MB'
          % (peak_rss_mb(resource.RUSAGE_CHILDREN), peak_rss_mb(resource.RUSAGE_SELF)))
    print('results file bytes: %s' % ('identical' if same else 'DIFFER'))
    return 0 if same else 1


if __name__ == '__main__':
    sys.exit(main())
