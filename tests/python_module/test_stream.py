"""The block form gives the one-call figures whatever the blocks, and the
engine runs with the GIL released."""
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import tarvik
from conftest import processed, speech_like


def figures(r):
    return (r.condensed_line(), r.band_report(['words']), r.band_array.tobytes(),
            r.frames_read, r.frames_measured, r.frames_active)


def random_blocks(rng, values, largest):
    """`values` cut at random points, with empty blocks among them."""
    cuts = np.sort(rng.integers(0, values.size + 1, size=rng.integers(0, largest)))
    return np.split(values, cuts)


@pytest.mark.parametrize('settings, with_gates', [
    ({}, False),
    ({'frame_length': 80, 'window_length': 512, 'band_set': 5}, True),
    ({'frame_length': 157, 'window_length': 160, 'band_set': 0}, True),
    ({'frame_length': 1, 'window_length': 3}, True),
], ids=['default', 'pre-roll', 'odd lengths', 'one-sample frames'])
def test_random_blocks_give_the_one_call_figures(rng, settings, with_gates):
    fs = 16000
    reference = speech_like(rng, 20011)
    evaluated = processed(rng, reference)
    setup = tarvik.Stream(fs, **settings).setup
    frames = (reference.size - setup.preroll_length) // setup.frame_length
    gates = {}
    if with_gates:
        gates['vad'] = rng.choice(np.array([0, 1, 7], np.int16), frames + 1)
        gates['mask'] = rng.choice(np.array([1, 1, 0, 3], np.int16),
                                   frames * setup.frame_length)
    expected = tarvik.compare(reference, evaluated, fs, **gates, **settings)

    for _ in range(3):
        stream = tarvik.Stream(fs, vad=with_gates, mask=with_gates, **settings)
        # Each input in its own random blocks, given in a random interleaving.
        pending = [(name, list(random_blocks(rng, values, 60)))
                   for name, values in [('reference', reference), ('evaluated', evaluated)]
                   + list(gates.items())]
        while any(blocks for _, blocks in pending):
            name, blocks = pending[rng.integers(len(pending))]
            if blocks:
                stream.add(**{name: blocks.pop(0)})
        assert figures(stream.finish()) == figures(expected)
        assert stream.counts()['reference_samples'] == reference.size


def test_results_so_far_are_those_of_the_frames_given(rng):
    reference = speech_like(rng, 8000)
    evaluated = processed(rng, reference)
    stream = tarvik.Stream(8000)
    stream.add(reference[:4000 + 17], evaluated[:4000 + 90])
    partial = stream.results()
    assert partial.frames_read == 25
    assert figures(partial) == figures(tarvik.compare(reference[:4000], evaluated[:4000], 8000))
    stream.add(reference[4017:], evaluated[4090:])
    assert figures(stream.finish()) == figures(tarvik.compare(reference, evaluated, 8000))


def test_stream_refuses_what_it_was_not_set_up_for(rng):
    stream = tarvik.Stream(8000)
    with pytest.raises(tarvik.Error, match='^Mask values given to a stream without a mask$'):
        stream.add(mask=np.ones(10, np.int16))
    with pytest.raises(tarvik.Error, match='^VAD flags given to a stream without VAD$'):
        stream.add(vad=np.ones(10, np.int16))
    # A refused call takes nothing, so it can be made again.
    gated = tarvik.Stream(8000, vad=True)
    with pytest.raises(tarvik.Error, match='^Mask values given to a stream without a mask$'):
        gated.add(np.ones(160, np.int16), np.ones(160, np.int16), vad=np.ones(3, np.int16),
                  mask=np.ones(160, np.int16))
    assert (gated.counts()['vad_flags'], gated.counts()['reference_samples']) == (0, 0)


def test_threads_compare_pairs_at_once_with_the_serial_figures(rng):
    pairs = []
    for fs in (8000, 16000, 32000, 48000):
        reference = speech_like(rng, fs)
        pairs.append((reference, processed(rng, reference), fs))
    serial = [figures(tarvik.compare(*p)) for p in pairs]
    with ThreadPoolExecutor(4) as pool:
        assert [figures(r) for r in pool.map(lambda p: tarvik.compare(*p), pairs * 2)] == \
            serial * 2


def test_the_gil_is_released_while_computing(rng):
    """Python code runs on in this thread while another thread's comparison
    computes: no pause between two steps here comes near its duration."""
    kwargs = {'window_length': 4096, 'band_set': 0}
    piece = speech_like(rng, 48000 * 4)
    started = time.perf_counter()
    tarvik.compare(piece, piece, 48000, **kwargs)
    # A pair that takes about a second, however fast the machine.
    pieces = max(5, min(100, int(1.0 / (time.perf_counter() - started)) + 1))
    reference = np.tile(piece, pieces)
    evaluated = processed(rng, reference)
    started = time.perf_counter()
    tarvik.compare(reference, evaluated, 48000, **kwargs)
    duration = time.perf_counter() - started

    worker = threading.Thread(target=tarvik.compare,
                              args=(reference, evaluated, 48000), kwargs=kwargs)
    stream = tarvik.Stream(48000, **kwargs)
    feeder = threading.Thread(target=stream.add, args=(reference, evaluated))
    pauses = [0.0]
    last = [time.perf_counter()]

    def step():
        now = time.perf_counter()
        pauses.append(now - last[0])
        last[0] = now

    worker.start()
    step()
    feeder.start()
    step()
    while worker.is_alive() or feeder.is_alive():
        step()
    longest_pause = max(pauses)
    worker.join()
    feeder.join()
    assert duration > 0.3
    assert longest_pause < duration / 3
