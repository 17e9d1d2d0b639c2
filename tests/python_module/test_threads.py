"""threads=: the frames analysed on several threads give the figures of one
thread, bit for bit, in compare() and in the block form."""
import numpy as np
import pytest

import tarvik
from conftest import processed, speech_like


def figures(r):
    return (r.condensed_line(), r.band_report(['words']), r.band_array.tobytes(),
            np.float64(r.seg_snr).tobytes(), np.float32(r.lsd_bin).tobytes(),
            np.float32(r.lsd_band).tobytes(), r.frames_read, r.frames_measured, r.frames_active)


def test_every_thread_count_gives_the_figures_of_one(rng):
    fs = 16000
    reference = speech_like(rng, fs * 15 + 77)
    evaluated = processed(rng, reference)
    vad = rng.choice(np.array([0, 1], np.int16), reference.size // 320 + 1)
    settings = {'window_length': 500, 'vad': vad}
    expected = tarvik.compare(reference, evaluated, fs, **settings)
    for threads in (2, 8):
        assert figures(tarvik.compare(reference, evaluated, fs, threads=threads,
                                      **settings)) == figures(expected)
        stream = tarvik.Stream(fs, vad=True, window_length=500, threads=threads)
        stream.add(vad=vad)
        for at in range(0, reference.size, 40000):
            stream.add(reference[at:at + 40000], evaluated[at:at + 40000])
        assert figures(stream.finish()) == figures(expected)


@pytest.mark.parametrize('threads', [0, 257])
def test_thread_counts_outside_1_to_256_are_refused(rng, threads):
    reference = speech_like(rng, 8000)
    with pytest.raises(tarvik.Error, match=r'Invalid number of threads: --threads %d \(1 to 256\)'
                       % threads):
        tarvik.compare(reference, reference, 16000, threads=threads)
