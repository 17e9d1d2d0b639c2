#!/usr/bin/python3
"""One hour of 16 kHz audio through tarvik.compare and through the command
line, on the same pair: wall times, peak memory, and a check
that both give the same results file bytes.

Usage: /usr/bin/python3 bench/python_bench.py [--build DIR] [--minutes N]
                                              [--band-set K]
The build directory (default: build) holds the tool and python/tarvik*.so.
Both layouts of the tool run; tarvik.compare runs with the figures of each
layout, with every figure, and as a Stream fed from the files in blocks.
The signals are made on the fly: speech-like noise under a bursty envelope
and a processed copy of it (scaled, smoothed, with added noise).
"""
import argparse
import os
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


def timed(action):
    started = time.perf_counter()
    value = action()
    return time.perf_counter() - started, value


def status_mb(field):
    with open('/proc/self/status') as fh:
        for line in fh:
            if line.startswith(field + ':'):
                return int(line.split()[1]) / 1024.0
    return float('nan')


def module_run(action):
    """Wall time of `action` and the memory it adds to this process at its
    peak (the peak counter is reset first where the kernel allows it)."""
    try:
        with open('/proc/self/clear_refs', 'w') as fh:
            fh.write('5')
    except OSError:
        pass
    before = status_mb('VmRSS')
    seconds, value = timed(action)
    return seconds, status_mb('VmHWM') - before, value


def tool_run(argv, results):
    """Wall time and peak resident memory of one run of the tool, and the
    results file it wrote."""
    if os.path.exists(results):
        os.remove(results)
    measure = ['/usr/bin/time', '-f', '%M', '-o', results + '.rss']
    if not os.access('/usr/bin/time', os.X_OK):
        measure = []
    seconds, _ = timed(lambda: subprocess.run(measure + argv, stdout=subprocess.DEVNULL,
                                              check=True))
    rss = float('nan')
    if measure:
        with open(results + '.rss') as fh:
            rss = int(fh.read().split()[-1]) / 1024.0
    with open(results) as fh:
        return seconds, rss, fh.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--build', default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), '..', 'build'))
    parser.add_argument('--minutes', type=float, default=60)
    parser.add_argument('--band-set', type=int, default=1)
    parser.add_argument('--repeat', type=int, default=3,
                        help='runs of each, the fastest shown (default 3)')
    options = parser.parse_args()
    sys.path.insert(0, os.path.join(options.build, 'python'))
    import tarvik
    tool = os.path.join(options.build, 'tarvik')

    samples = int(options.minutes * 60 * FS)
    made, (reference, evaluated) = timed(lambda: make_pair(samples))
    print('%.1f minutes of %d Hz audio (%d samples per signal), made in %.1f s; band set %d; '
          'fastest of %d runs' % (options.minutes, FS, samples, made, options.band_set,
                                  options.repeat))

    settings = {'band_set': options.band_set}
    snr_lsd = tarvik.SEGMENTAL_SNR | tarvik.SPECTRAL_DISTORTION
    with tempfile.TemporaryDirectory() as work:
        ref_file = os.path.join(work, 'ref.pcm')
        eval_file = os.path.join(work, 'eval.pcm')
        reference.astype('<i2').tofile(ref_file)
        evaluated.astype('<i2').tofile(eval_file)
        band_argv = [tool, '-i', ref_file, '-o', eval_file, '-t',
                     os.path.join(work, 'res.txt'), '-r', str(FS), '-k', str(options.band_set)]
        line_argv = band_argv + ['-m']

        def streamed():
            # Block by block from the files: constant memory whatever their length.
            stream = tarvik.Stream(FS, **settings)
            with open(ref_file, 'rb') as ref_in, open(eval_file, 'rb') as eval_in:
                while True:
                    ref_block = np.fromfile(ref_in, '<i2', 65536)
                    eval_block = np.fromfile(eval_in, '<i2', 65536)
                    if ref_block.size == 0 and eval_block.size == 0:
                        break
                    stream.add(ref_block, eval_block)
            return stream.finish()

        # name, how to run it, what it must write (B: band report, M: -m line)
        runs = [
            ('command line, band report', lambda: tool_run(band_argv, band_argv[6]), 'B'),
            ('command line, -m', lambda: tool_run(line_argv, line_argv[6]), 'M'),
            ('tarvik.compare, band energies', lambda: module_run(lambda: tarvik.compare(
                reference, evaluated, FS, figures=tarvik.BAND_ENERGIES, **settings)), 'B'),
            ('tarvik.compare, SNR + distortion', lambda: module_run(lambda: tarvik.compare(
                reference, evaluated, FS, figures=snr_lsd, **settings)), 'M'),
            ('tarvik.compare, every figure', lambda: module_run(lambda: tarvik.compare(
                reference, evaluated, FS, **settings)), 'BM'),
            ('tarvik.Stream, 65536-sample blocks', lambda: module_run(streamed), 'BM'),
        ]
        rows = []
        texts = {}
        same = True
        for name, run, layouts in runs:
            best = None
            for _ in range(options.repeat):
                seconds, memory, out = run()
                best = (seconds, memory) if best is None or seconds < best[0] else best
            rows.append((name, best[0], best[1]))
            if isinstance(out, str):
                texts[layouts] = out
                continue
            written = ''.join(out.band_report(band_argv) if layout == 'B' else
                              out.condensed_line() for layout in layouts)
            same = same and written == ''.join(texts[layout] for layout in layouts)

    hours = options.minutes / 60.0
    print('%-36s %9s %17s %13s' % ('run', 'wall (s)', 's per audio hour', 'memory (MB)'))
    for name, seconds, memory in rows:
        print('%-36s %9.2f %17.2f %13.0f' % (name, seconds, seconds / hours, memory))
    print('memory: peak resident size of the tool; for the module, what the call adds to '
          'this process (whose signals take %.0f MB)'
          % ((reference.nbytes + evaluated.nbytes) / 2 ** 20))
    print('results file bytes: %s' % ('identical' if same else 'DIFFER'))
    return 0 if same else 1


if __name__ == '__main__':
    sys.exit(main())
