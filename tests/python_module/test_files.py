"""tarvik.compare_files(): files read as the tool reads them (headerless
PCM or audio files, from paths or pipes), the tool's figures and record
inputs, its refusals as tarvik.Error and its warnings as notes."""
import json
import os
import subprocess

import numpy as np
import pytest

import tarvik
from conftest import run_tool, write_pcm

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), '..', '..'))
EXAMPLES = os.path.join(ROOT, 'examples')


def example(name):
    return np.fromfile(os.path.join(EXAMPLES, name), '<i2')


def wav(path, samples, rate=16000, channels=1):
    """A 16-bit WAV file of `samples` (a channel each when 2-D)."""
    import struct
    data = np.asarray(samples, '<i2').tobytes()
    fmt = struct.pack('<HHIIHH', 1, channels, rate, rate * 2 * channels, 2 * channels, 16)
    body = b'WAVE' + b'fmt ' + struct.pack('<I', len(fmt)) + fmt + b'data' + \
        struct.pack('<I', len(data)) + data
    with open(path, 'wb') as f:
        f.write(b'RIFF' + struct.pack('<I', len(body)) + body)
    return str(path)


@pytest.fixture
def files(tmp_path):
    reference = wav(tmp_path / 'ref.wav', example('reference_16k.pcm'))
    evaluated = str(tmp_path / 'eval.pcm')
    write_pcm(evaluated, example('evaluated_16k.pcm'))
    vad = str(tmp_path / 'vad.pcm')
    write_pcm(vad, example('vad_16k.pcm'))
    return reference, evaluated, vad


def test_the_tools_figures_and_record_inputs(tmp_path, files):
    reference, evaluated, vad = files
    args = ['--json', 'rec.jsonl', '-i', reference, '-o', evaluated, '-t', 'res.txt',
            '-r', '16000']
    assert run_tool(args + ['-v', vad], tmp_path)[0] == 0
    assert run_tool(args + ['-m'], tmp_path)[0] == 0
    band_report, line = (tmp_path / 'res.txt').read_text().rsplit('\n\n', 1)
    records = [json.loads(r) for r in (tmp_path / 'rec.jsonl').read_text().splitlines()]

    gated = tarvik.compare_files(reference, evaluated, 16000, vad=vad)
    assert gated.band_report(['x']).split('\n', 1)[1] == band_report.split('\n', 1)[1] + '\n\n'
    fields = gated.as_dict()
    assert fields == {key: records[0][key] for key in
                      ('inputs', 'settings', 'frames', 'seg_snr', 'lsd_bin', 'lsd_band', 'bands',
                       'delay', 'warnings')}
    plain = tarvik.compare_files(reference, evaluated, 16000)
    assert plain.condensed_line() == line
    assert plain.as_dict()['inputs'] == records[1]['inputs']
    assert fields['inputs']['reference']['format'] == 'wav'


def test_a_pipe_is_read_as_the_tool_reads_it(tmp_path, files):
    reference, evaluated, _ = files
    feeder = subprocess.Popen(['cat', evaluated], stdout=subprocess.PIPE)
    try:
        r = tarvik.compare_files(reference, '/dev/fd/%d' % feeder.stdout.fileno(), 16000)
    finally:
        feeder.stdout.close()
        feeder.wait()
    assert r.condensed_line() == tarvik.compare_files(reference, evaluated,
                                                      16000).condensed_line()
    assert r.as_dict()['inputs']['evaluated']['bytes'] is None


def test_the_tools_refusals(tmp_path, files):
    reference, evaluated, _ = files
    stereo = wav(tmp_path / 'stereo.wav', np.zeros((100, 2)), channels=2)
    cases = [
        ([str(tmp_path / 'missing.pcm'), evaluated, 16000], {}),
        ([reference, stereo, 16000], {}),
        ([reference, evaluated, 8000], {}),
        ([reference, evaluated, 16000], {'vad': str(tmp_path)}),
    ]
    for arguments, extra in cases:
        with pytest.raises(tarvik.Error) as refused:
            tarvik.compare_files(*arguments, **extra)
        message = str(refused.value)
        assert '\n' not in message
        args = ['-i', arguments[0], '-o', arguments[1], '-t', 'res.txt', '-r',
                str(arguments[2])] + (['-v', extra['vad']] if extra else [])
        status, console = run_tool(args, tmp_path)
        assert status == 1 and message in console, (message, console)


def test_the_tools_warnings_are_notes(tmp_path, files):
    reference, evaluated, vad = files
    short = str(tmp_path / 'short.pcm')
    write_pcm(short, example('evaluated_16k.pcm')[:40000])
    r = tarvik.compare_files(reference, short, 16000, vad=vad)
    texts = [n.text for n in r.notes
             if n.kind not in ('window_raised', 'edges_clamped', 'no_distortion_bins')]
    status, console = run_tool(['-i', reference, '-o', short, '-t', 'res.txt', '-r', '16000',
                                '-v', vad], tmp_path)
    assert status == 0
    warnings = [w[len('tarvik: warning: '):] + '\n' for w in console.splitlines()
                if w.startswith('tarvik: warning: ')]
    assert len(texts) == 1 and texts == warnings
    assert texts[0].startswith('the signals differ in length by more than one frame')
    assert r.notes[-1].kind == 'lengths_differ'


def test_a_header_claiming_more_than_its_file_holds_is_a_warning(tmp_path, files):
    reference, evaluated, _ = files
    claims = str(tmp_path / 'claims.wav')
    with open(reference, 'rb') as f:
        data = bytearray(f.read())
    data[40:44] = (0xFFFFFFF0).to_bytes(4, 'little')  # the data chunk's size
    with open(claims, 'wb') as f:
        f.write(data)
    r = tarvik.compare_files(claims, evaluated, 16000)
    assert [(n.kind, n.text) for n in r.notes if n.kind == 'header_length'] == [
        ('header_length', 'the header of the reference input file %s claims 2,147,483,640 '
         'samples, but the file holds 80,640: the 80,640 are measured\n' % claims)]
    assert r.seg_snr == tarvik.compare_files(reference, evaluated, 16000).seg_snr


def test_a_vad_file_that_ends_early_is_refused_with_its_count(tmp_path, files):
    reference, evaluated, _ = files
    vad = str(tmp_path / 'short_vad.pcm')
    write_pcm(vad, np.ones(100, np.int16))
    # The count needed is that of the whole signals (80,640 samples of 320).
    with pytest.raises(tarvik.Error, match=r'^VAD flags: 100 given, but 252 whole frames of '
                                           r'the signals need one each$'):
        tarvik.compare_files(reference, evaluated, 16000, vad=vad)
    status, console = run_tool(['-i', reference, '-o', evaluated, '-t', 'res.txt', '-r',
                                '16000', '-v', vad], tmp_path)
    assert status == 1 and 'missing data in the VAD file' in console


def test_the_librarys_refusals_keep_its_words(tmp_path, files):
    """A refused setting, a short mask and a signal inside the pre-roll are
    worded as compare() words them, not as the tool's console texts."""
    reference, evaluated, _ = files
    mask = str(tmp_path / 'short_mask.pcm')
    write_pcm(mask, np.ones(500, np.int16))
    tiny = str(tmp_path / 'tiny.pcm')
    write_pcm(tiny, np.ones(50, np.int16))
    cases = [
        ([reference, evaluated, 11025], {}, r'^fs: 11025 Hz is not taken: the sampling '
                                            r'frequency must be 8000, 16000, 32000 or 48000 Hz$'),
        ([reference, evaluated, 16000], {'mask': mask},
         r'^Mask values: 500 given, but 252 whole frames of 320 samples need 80640 '
         r'\(one per sample\)$'),
        ([evaluated, tiny, 16000], {'window_length': 2000},
         r'^Warning: execution terminated caused by missing data in the processed signal '
         r'file!$'),
    ]
    for arguments, extra, message in cases:
        with pytest.raises(tarvik.Error, match=message):
            tarvik.compare_files(*arguments, **extra)
