"""The command line's warnings in Python: the same codes and texts for
arrays (compare) as for files (compare_files) and as in the tool's JSON
record; compare_files takes the delay, the frames and the gate as compare
does."""
import json

import numpy as np
import pytest

import tarvik
from conftest import processed, run_tool, write_pcm

SETUP_KINDS = ('window_raised', 'edges_clamped', 'no_distortion_bins')
FS = 16000


def warnings_of(result):
    return [(n.kind, n.text) for n in result.notes if n.kind not in SETUP_KINDS]


def voiced(rng, n):
    """Speech-like noise without digital silence (no frame all zeros)."""
    t = np.arange(n)
    v = 6000 * np.sin(0.031 * t) + 2500 * np.sin(0.57 * t) + rng.normal(0, 700, n)
    return np.clip(np.round(v), -32768, 32767).astype(np.int16)


def pairs(rng):
    reference = voiced(rng, 2 * FS)
    out = processed(rng, reference)
    return {
        'late': (reference, np.concatenate([np.zeros(80, np.int16), out[:-80]]),
                 ['delay']),
        'inverted': (reference, (-out.astype(np.int32)).clip(-32768, 32767).astype(np.int16),
                     ['inverted']),
        'short': (reference, out[:FS], ['lengths_differ']),
        'padded': (np.concatenate([np.zeros(8000, np.int16), reference]),
                   np.concatenate([np.full(8000, 2, np.int16), out]), ['silent_frames']),
    }


@pytest.mark.parametrize('name', ['late', 'inverted', 'short', 'padded'])
def test_arrays_files_and_the_record_warn_alike(tmp_path, rng, name):
    reference, evaluated, codes = pairs(rng)[name]
    ref, out = str(tmp_path / 'ref.pcm'), str(tmp_path / 'out.pcm')
    write_pcm(ref, reference)
    write_pcm(out, evaluated)
    arrays = tarvik.compare(reference, evaluated, FS)
    files = tarvik.compare_files(ref, out, FS)
    assert [k for k, _ in warnings_of(arrays)] == [k for k, _ in warnings_of(files)] == codes
    if name == 'short':  # each names the signals as its caller does
        assert warnings_of(arrays)[0][1].startswith(
            'the signals differ in length by more than one frame (320 samples): reference '
            'holds 32000 samples (2.000 s), evaluated holds 16000 samples (1.000 s)')
        assert ('-i %s holds 32000' % ref) in warnings_of(files)[0][1]
    else:
        assert warnings_of(arrays) == warnings_of(files)
    status, console = run_tool(['--quiet', '-i', ref, '-o', out, '-t', 'res.txt', '-r', str(FS),
                                '-m', '--json', 'rec.jsonl'], tmp_path)
    assert status == 0, console
    record = json.loads((tmp_path / 'rec.jsonl').read_text())
    assert files.as_dict(condensed=True)['warnings'] == record['warnings']
    assert [w['text'] + '\n' for w in record['warnings']] == [t for _, t in warnings_of(files)]
    # r.delay is the record's delay for files as for arrays.
    assert files.delay == files.as_dict()['delay'] == record['delay']
    if name == 'late':
        assert files.delay['estimate']['lag'] == arrays.delay['estimate']['lag'] == 80


def test_compare_files_takes_the_delay_the_frames_and_the_gate(tmp_path, rng):
    reference, evaluated, _ = pairs(rng)['late']
    reference = np.concatenate([np.zeros(4800, np.int16), reference])
    evaluated = np.concatenate([np.full(4800, 1, np.int16), evaluated])
    ref, out = str(tmp_path / 'ref.pcm'), str(tmp_path / 'out.pcm')
    write_pcm(ref, reference)
    write_pcm(out, evaluated)
    for settings in ({'delay': 80}, {'delay': -3}, {'delay': 'auto'}, {'gate_level': 0.0},
                     {'delay': 'auto', 'gate_level': -10}):
        arrays = tarvik.compare(reference, evaluated, FS, frames=True, **settings)
        files = tarvik.compare_files(ref, out, FS, frames=True, **settings)
        assert files.condensed_line() == arrays.condensed_line(), settings
        assert files.frames.tobytes() == arrays.frames.tobytes(), settings
        assert files.delay == arrays.delay, settings
        assert warnings_of(files) == warnings_of(arrays), settings
    auto = tarvik.compare_files(ref, out, FS, delay='auto')
    assert auto.delay['applied'] == 80 and warnings_of(auto)[0][0] == 'silent_frames'
    # The gate leaves the silence out, as the command line's --gate-level does.
    gated = tarvik.compare_files(ref, out, FS, delay=80, gate_level=0)
    status, console = run_tool(['--quiet', '-i', ref, '-o', out, '-t', 'res.txt', '-r', str(FS),
                                '-m', '--delay', '80', '--gate-level', '0'], tmp_path)
    assert status == 0, console
    assert (tmp_path / 'res.txt').read_text() == gated.condensed_line()
    assert gated.condensed_line() != tarvik.compare_files(ref, out, FS, delay=80).condensed_line()
    assert gated.frames_measured == gated.frames_read - 15
    for wrong in ('0', True, [1]):
        with pytest.raises(ValueError):
            tarvik.compare_files(ref, out, FS, gate_level=wrong)
