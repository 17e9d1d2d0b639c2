"""The module's figures, formatted as the results file formats them, are the
tool's results file byte for byte: a table of settings and inputs, the
cross-check's directed cases, and the failures of inputs that end early."""
import os
import sys

import numpy as np
import pytest

import tarvik
from conftest import TOOL, processed, run_tool, speech_like, write_pcm

OPTION_OF = {'frame_length': '-f', 'window_length': '-l', 'band_set': '-k',
             'first_band': '-b', 'last_band': '-c'}

# fs, settings, VAD flags, mask values, frames, evaluated signal
CASES = {
    'rate 8000': (8000, {}, None, None, 40, 'processed'),
    'rate 16000 vad': (16000, {}, 'flags', None, 40, 'processed'),
    'rate 32000 set 0 mask': (32000, {'band_set': 0}, None, 'mixed', 30, 'processed'),
    'rate 48000 set 4 vad mask': (48000, {'band_set': 4}, 'flags', 'mixed', 30, 'processed'),
    'set 2': (16000, {'band_set': 2}, None, None, 20, 'processed'),
    'set 3': (32000, {'band_set': 3}, 'flags', None, 20, 'processed'),
    'set 5 8000': (8000, {'band_set': 5}, None, None, 20, 'processed'),
    'window beyond frame (pre-roll)': (16000, {'frame_length': 80, 'window_length': 512,
                                               'band_set': 5}, 'flags', 'mixed', 60,
                                       'processed'),
    'window inside frame': (16000, {'frame_length': 160, 'window_length': 128}, None, None,
                            40, 'processed'),
    'odd lengths': (8000, {'frame_length': 157, 'window_length': 160}, None, 'mixed', 40,
                    'processed'),
    'one-sample frames': (8000, {'frame_length': 1, 'window_length': 4}, None, None, 500,
                          'processed'),
    'longest frames': (48000, {'frame_length': 4096, 'window_length': 4096}, None, None, 3,
                       'processed'),
    'raised window': (8000, {'band_set': 0, 'window_length': 40}, None, None, 30,
                      'processed'),
    'raised window with pre-roll': (16000, {'band_set': 4, 'frame_length': 100,
                                            'window_length': 50}, 'flags', None, 30,
                                    'processed'),
    'band range 2..3': (48000, {'band_set': 0, 'first_band': 2, 'last_band': 3}, None, None,
                        20, 'processed'),
    'first band 1, last band 0': (16000, {'first_band': 1, 'last_band': 0}, None, None, 20,
                                  'processed'),
    'nan range 25..24': (16000, {'band_set': 0, 'first_band': 25, 'last_band': 24}, None,
                         None, 20, 'processed'),
    'first band beyond the set': (16000, {'first_band': 5}, None, None, 20, 'processed'),
    'last band negative': (32000, {'last_band': -1}, None, None, 20, 'processed'),
    'identical signals': (16000, {'band_set': 0}, None, None, 20, 'same'),
    'silent output': (8000, {}, 'flags', None, 20, 'zeros'),
    'no active frame': (16000, {}, 'zeros', None, 20, 'processed'),
    'unequal lengths': (16000, {}, None, None, 25, 'shorter'),
    'no frame at all': (16000, {}, None, None, 0, 'processed'),
}


def case_inputs(rng, fs, settings, vad_kind, mask_kind, frames, evaluated_kind):
    setup = tarvik.Stream(fs, **settings).setup
    frame = setup.frame_length
    n = setup.preroll_length + frames * frame + int(rng.integers(0, frame))
    reference = speech_like(rng, n)
    evaluated = {'processed': lambda: processed(rng, reference),
                 'same': lambda: reference.copy(),
                 'zeros': lambda: np.zeros(n, np.int16),
                 'shorter': lambda: processed(rng, reference)[:n - 3 * frame - 7]
                 }[evaluated_kind]()
    vad = mask = None
    if vad_kind == 'flags':
        # Any nonzero flag is active; flags beyond the last frame are left.
        vad = rng.choice(np.array([0, 1, 1, -1, 2, 32767], np.int16), frames + 2)
    elif vad_kind == 'zeros':
        vad = np.zeros(frames, np.int16)
    if mask_kind == 'mixed':
        # Only the first value of a frame's stretch counts, and only a 1.
        mask = rng.choice(np.array([0, 1, 5], np.int16), frames * frame + 3)
        mask[0:frames * frame:frame] = rng.choice(np.array([1, 1, 0, 2, -1], np.int16),
                                                  frames)
    return reference, evaluated, vad, mask


def tool_args(fs, settings, vad, mask):
    args = ['-i', 'ref.pcm', '-o', 'eval.pcm', '-t', 'res.txt', '-r', str(fs)]
    for key, value in settings.items():
        args += [OPTION_OF[key], str(value)]
    if vad is not None:
        args += ['-v', 'vad.pcm']
    if mask is not None:
        args += ['-s', 'mask.pcm']
    return args


def tool_results(tmp_path, fs, settings, reference, evaluated, vad, mask):
    """Both layouts of the tool into one results file: its bytes and the
    band report's arguments."""
    write_pcm(tmp_path / 'ref.pcm', reference)
    write_pcm(tmp_path / 'eval.pcm', evaluated)
    if vad is not None:
        write_pcm(tmp_path / 'vad.pcm', vad)
    if mask is not None:
        write_pcm(tmp_path / 'mask.pcm', mask)
    args = tool_args(fs, settings, vad, mask)
    for layout in (args, args + ['-m']):
        status, console = run_tool(layout, tmp_path)
        assert status == 0, console
    return (tmp_path / 'res.txt').read_bytes(), args


@pytest.mark.parametrize('name', list(CASES))
def test_results_file_bytes(tmp_path, rng, name):
    fs, settings, vad_kind, mask_kind, frames, evaluated_kind = CASES[name]
    reference, evaluated, vad, mask = case_inputs(rng, fs, settings, vad_kind, mask_kind,
                                                  frames, evaluated_kind)
    expected, args = tool_results(tmp_path, fs, settings, reference, evaluated, vad, mask)

    r = tarvik.compare(reference, evaluated, fs, vad=vad, mask=mask, **settings)
    text = r.band_report([TOOL] + args) + r.condensed_line()
    assert text.encode() == expected


def test_figures_in_the_results_file_digits(tmp_path, rng):
    """The plain attributes round to the printed digits, and the band array
    holds the band records."""
    reference = speech_like(rng, 16000)
    evaluated = processed(rng, reference)
    expected, _ = tool_results(tmp_path, 16000, {}, reference, evaluated, None, None)
    r = tarvik.compare(reference, evaluated, 16000)
    assert expected.decode().splitlines()[-1] == '%6.2f,\t%f,\t%f' % (
        r.seg_snr, r.lsd_bin, r.lsd_band)
    band_lines = [line for line in expected.decode().splitlines() if 'critical band' in line]
    shown = [b for b in r.bands if b.reference_energy != 0]
    assert [line.split('=')[1] for line in band_lines] == [
        '%+10.6f dB (%+7.2f%%)' % (b.db, b.percent) for b in shown]
    array = r.band_array
    assert list(array['band']) == [b.band for b in r.bands]
    assert list(array['upper_edge_hz']) == [b.upper_edge_hz for b in r.bands]
    assert np.array_equal(array['ratio'], [b.ratio for b in r.bands], equal_nan=True)
    assert (r.frames_read, r.frames_measured, r.frames_active) == (50, 50, 50)


# ---------------------------------------------------------------------------
# Inputs that end early: the tool fails with its message and writes nothing;
# the module raises tarvik.Error in both forms: with the tool's message for a
# signal inside the pre-roll, with the counts given and needed for a VAD or
# mask that ends early (6 frames of 80 samples).

FAILURES = {
    'reference inside the pre-roll': ('reference', 'original signal file', None),
    'evaluated inside the pre-roll': ('evaluated', 'processed signal file', None),
    'a frame without its VAD flag': (
        'vad', 'VAD file', 'VAD flags: 5 given, but 6 whole frames of the signals need one '
        'each'),
    'a frame without its mask values': (
        'mask', 'mask file', 'Mask values: 479 given, but 6 whole frames of 80 samples need '
        '480 (one per sample)'),
}


@pytest.mark.parametrize('name', list(FAILURES))
def test_short_inputs_fail_as_the_tool_does(tmp_path, rng, name):
    short, file_words, counts = FAILURES[name]
    fs, settings = 16000, {'frame_length': 80, 'window_length': 512}
    frames = 6
    setup = tarvik.Stream(fs, **settings).setup
    n = setup.preroll_length + frames * 80
    inputs = {'reference': speech_like(rng, n), 'vad': np.ones(frames, np.int16),
              'mask': np.ones(frames * 80, np.int16)}
    inputs['evaluated'] = processed(rng, inputs['reference'])
    cut = {'reference': setup.preroll_length - 1, 'evaluated': setup.preroll_length - 1,
           'vad': frames - 1, 'mask': frames * 80 - 1}[short]
    inputs[short] = inputs[short][:cut]

    for key, name_ in (('reference', 'ref.pcm'), ('evaluated', 'eval.pcm'),
                       ('vad', 'vad.pcm'), ('mask', 'mask.pcm')):
        write_pcm(tmp_path / name_, inputs[key])
    status, console = run_tool(tool_args(fs, settings, True, True), tmp_path)
    assert status == 1
    assert (tmp_path / 'res.txt').read_bytes() == b''
    assert 'missing data in the ' + file_words in console

    with pytest.raises(tarvik.Error) as one_call:
        tarvik.compare(inputs['reference'], inputs['evaluated'], fs, vad=inputs['vad'],
                       mask=inputs['mask'], **settings)
    message = str(one_call.value)
    if counts:
        assert message == counts
    else:
        assert 'missing data in the ' + file_words in message
        assert message in console

    stream = tarvik.Stream(fs, vad=True, mask=True, **settings)
    stream.add(inputs['reference'], inputs['evaluated'], vad=inputs['vad'],
               mask=inputs['mask'])
    with pytest.raises(tarvik.Error) as in_blocks:
        stream.finish()
    assert str(in_blocks.value) == message


# ---------------------------------------------------------------------------
# The cross-check's directed cases (every rate and band set, the frame and
# window layouts, the nan ranges, identical and empty signals): those that
# run with plain settings.

def directed_cases():
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', '..', 'tools',
                                    'crosscheck'))
    import random
    import compare
    rng = random.Random(12345)
    cases = []
    for directed in compare.directed_cases(rng):
        case = compare.make_case(rng, len(cases), directed)
        if case['fsword'] is None:
            case['fsword'] = str(case['fs'])
        cases.append(case)
    plain = [c for c in cases if not c.get('extra') and not c.get('twice')
             and c['fsword'] == str(c['fs'])]
    return compare, plain


# The module's refusal of a VAD or mask that ends early gives counts where
# the tool's console names the file.
REFUSALS = {'VAD flags: ': 'missing data in the VAD file:',
            'Mask values: ': 'missing data in the mask file:'}


def same_refusal(message, console):
    for start, words in REFUSALS.items():
        if message.startswith(start):
            return words in console
    return message in console


def test_crosscheck_directed_cases(tmp_path):
    compare, cases = directed_cases()
    assert len(cases) > 100
    mismatches = []
    for case in cases:
        d = tmp_path / ('case%04d' % case['idx'])
        d.mkdir()
        compare.build_files(case, str(d))
        argv = [TOOL] + compare.argv_of(case)[1:]
        status, console = run_tool(argv[1:], d)
        signals = [np.frombuffer((d / f).read_bytes()[:(d / f).stat().st_size // 2 * 2],
                                 '<i2') for f in ('ref.pcm', 'eval.pcm')]
        extra = {key: np.fromfile(d / (key + '.pcm'), '<i2')
                 for key in ('vad', 'mask') if case[key]}
        settings = {'frame_length': case['f'], 'window_length': case['l']}
        for key, word in (('band_set', 'bset'), ('first_band', 'b'), ('last_band', 'c')):
            if case[word] is not None:
                settings[key] = case[word]
        try:
            r = tarvik.compare(*signals, case['fs'], **extra, **settings)
            got = (r.condensed_line() if case['m'] else
                   r.band_report(argv, vad_given=case['vad'])).encode()
        except tarvik.Error as error:
            got = ('failed: ' + str(error)).encode()
        if status == 0:
            expected = (d / 'res.txt').read_bytes()
        else:
            expected = got if got.startswith(b'failed: ') and \
                same_refusal(got[8:].decode(), console) else b'tool failed: ' + console.encode()
        if got != expected:
            mismatches.append((case['idx'], argv, expected, got))
    assert mismatches == []


# ---------------------------------------------------------------------------
# Result.as_dict(): the fields of the tool's --json record of the same run.

@pytest.mark.parametrize('fs, settings, gated', [
    (16000, {}, 'vad'), (8000, {'band_set': 0, 'first_band': 25, 'last_band': 24}, 'mask'),
    (48000, {'frame_length': 300, 'window_length': 1000}, None)])
def test_as_dict_gives_the_json_records_fields(tmp_path, rng, fs, settings, gated):
    import json
    setup = tarvik.Stream(fs, **settings).setup
    n = setup.preroll_length + 30 * setup.frame_length
    reference = speech_like(rng, n)
    evaluated = processed(rng, reference)
    write_pcm(tmp_path / 'ref.pcm', reference)
    write_pcm(tmp_path / 'eval.pcm', evaluated)
    extra, args = {}, []
    if gated == 'vad':
        extra['vad'] = (np.arange(30) % 3 != 0).astype(np.int16)
        write_pcm(tmp_path / 'g.pcm', extra['vad'])
        args = ['-v', 'g.pcm']
    elif gated == 'mask':
        extra['mask'] = np.repeat((np.arange(30) % 2).astype(np.int16), setup.frame_length)
        write_pcm(tmp_path / 'g.pcm', extra['mask'])
        args = ['-s', 'g.pcm']
    for key, option in (('frame_length', '-f'), ('window_length', '-l'),
                        ('band_set', '-k'), ('first_band', '-b'), ('last_band', '-c')):
        if key in settings:
            args += [option, str(settings[key])]
    status, console = run_tool(['--json', 'rec.jsonl', '-i', 'ref.pcm', '-o', 'eval.pcm',
                                '-t', 'res.txt', '-r', str(fs)] + args, tmp_path)
    assert status == 0, console
    record = json.loads((tmp_path / 'rec.jsonl').read_text())
    fields = tarvik.compare(reference, evaluated, fs, **extra, **settings).as_dict()
    assert fields == {key: record[key] for key in ('settings', 'frames', 'seg_snr', 'lsd_bin',
                                                   'lsd_band', 'bands', 'delay', 'warnings')}
