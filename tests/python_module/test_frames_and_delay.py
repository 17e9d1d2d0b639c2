"""compare(..., frames=True) and compare(..., delay=...): the per-frame
records hold the tool's --frames trace, value for value, and the delay
fields the tool's --json record's."""
import csv
import json
import math
import os

import numpy as np
import pytest

import tarvik
from conftest import run_tool, write_pcm

EXAMPLES = os.path.join(os.path.dirname(__file__), '..', '..', 'examples')
REFERENCE = np.fromfile(os.path.join(EXAMPLES, 'reference_16k.pcm'), dtype='<i2')
EVALUATED = np.fromfile(os.path.join(EXAMPLES, 'evaluated_16k.pcm'), dtype='<i2')
VAD = np.fromfile(os.path.join(EXAMPLES, 'vad_16k.pcm'), dtype='<i2')


def lagged(samples, lag):
    if lag >= 0:
        return np.concatenate([np.zeros(lag, dtype='<i2'), samples[:len(samples) - lag]])
    return np.concatenate([samples[-lag:], np.zeros(-lag, dtype='<i2')])


@pytest.mark.parametrize('delay', [None, 37, -37, 'auto'])
def test_frames_and_delay_are_the_tools(tmp_path, delay):
    evaluated = lagged(EVALUATED, 37)
    write_pcm(tmp_path / 'ref.pcm', REFERENCE)
    write_pcm(tmp_path / 'eval.pcm', evaluated)
    write_pcm(tmp_path / 'vad.pcm', VAD)
    extra = [] if delay is None else ['--delay', str(delay)]
    status, text = run_tool(['-i', 'ref.pcm', '-o', 'eval.pcm', '-t', 'r.txt', '-r', '16000', '-m',
                             '-v', 'vad.pcm', '--frames', 'f.csv', '--json', 'r.jsonl'] + extra,
                            cwd=tmp_path)
    assert status == 0, text
    r = tarvik.compare(REFERENCE, evaluated, 16000, vad=VAD, frames=True, delay=delay)
    record = json.loads((tmp_path / 'r.jsonl').read_text())
    assert r.delay == record['delay']
    assert r.condensed_line() == (tmp_path / 'r.txt').read_text()
    with open(tmp_path / 'f.csv', newline='') as f:
        rows = list(csv.reader(f))
    frames = r.frames
    assert list(frames.dtype.names) == rows[0]
    assert len(frames) == len(rows) - 1
    for record_row, row in zip(frames, rows[1:]):
        for name, cell in zip(rows[0], row):
            value = record_row[name]
            if cell == '':
                assert math.isnan(value), name
            else:
                assert float(value) == float(cell), name


def test_no_frames_unless_asked_and_bad_delays_refused():
    r = tarvik.compare(REFERENCE, EVALUATED, 16000)
    assert r.frames is None
    assert r.delay['applied'] == 0 and r.delay['estimate']['lag'] == 0
    assert tarvik.compare(REFERENCE, EVALUATED, 16000, delay=0).delay == {
        'applied': 0, 'estimate': None}
    for bad in ('later', 1.5, True):
        with pytest.raises(ValueError, match='delay'):
            tarvik.compare(REFERENCE, EVALUATED, 16000, delay=bad)
