"""What a comparison says beside its figures: the end of a stream, the
notes where the command line warns (no frame measured, signals of different
lengths, lengths clamped, more frames than the sums keep accurate)."""
import numpy as np
import pytest

import tarvik
from conftest import processed, run_tool, speech_like, write_pcm


SETUP_KINDS = ('window_raised', 'edges_clamped', 'no_distortion_bins')


def notes(result):
    """The notes about the inputs and figures (after the set-up's)."""
    return [(n.kind, n.text) for n in result.notes if n.kind not in SETUP_KINDS]


def kinds(result):
    return [kind for kind, _ in notes(result)]


def test_finish_ends_the_stream(rng):
    reference = speech_like(rng, 1600)
    evaluated = processed(rng, reference)
    stream = tarvik.Stream(8000)
    stream.add(reference, evaluated)
    first = stream.finish()
    assert first.frames_read == 10
    for call in (lambda: stream.add(reference, evaluated), lambda: stream.add(),
                 stream.finish):
        with pytest.raises(tarvik.Error, match='^The stream has ended: finish'):
            call()
    # Nothing was taken after the end; the figures are still there.
    assert stream.counts()['reference_samples'] == 1600
    assert stream.results().condensed_line() == first.condensed_line()


def test_a_refused_finish_leaves_the_stream_open(rng):
    reference = speech_like(rng, 1600)
    stream = tarvik.Stream(8000, vad=True)
    stream.add(reference, reference, vad=np.ones(9, np.int16))
    with pytest.raises(tarvik.Error, match=r'^VAD flags: 9 given, but 10 whole frames of the '
                                           r'signals need one each$'):
        stream.finish()
    stream.add(vad=np.ones(1, np.int16))
    assert stream.finish().frames_active == 10


# Inputs without a measured frame: the figures are nan and a note says why,
# in the words of the tool's warning; the condensed line stays the tool's.
NOTHING_MEASURED = {
    'empty signals': (0, None, 'no frame was measured (0 frames read): the inputs hold no '
                               'whole frame after the pre-roll'),
    'less than a frame': (159, None, 'no frame was measured (0 frames read): the inputs '
                                     'hold no whole frame after the pre-roll'),
    'every frame masked': (1600, 0, 'no frame was measured (10 frames read): the mask file '
                                    'masks every frame'),
}


@pytest.mark.parametrize('name', list(NOTHING_MEASURED))
def test_no_frame_measured_gives_nan_and_a_note(tmp_path, rng, name):
    n, mask_value, why = NOTHING_MEASURED[name]
    reference = speech_like(rng, n)
    mask = None if mask_value is None else np.full(n, mask_value, np.int16)
    r = tarvik.compare(reference, reference, 8000, mask=mask)
    assert np.isnan([r.seg_snr, r.lsd_bin, r.lsd_band]).all()
    assert all(np.isnan(b.ratio) for b in r.bands)
    assert kinds(r) == ['nothing_measured']
    assert notes(r)[0][1] == why + ', so the figures written are not measurements\n'

    write_pcm(tmp_path / 'a.pcm', reference)
    args = ['-i', 'a.pcm', '-o', 'a.pcm', '-t', 'res.txt', '-r', '8000', '-m']
    if mask is not None:
        write_pcm(tmp_path / 'mask.pcm', mask)
        args += ['-s', 'mask.pcm']
    status, console = run_tool(args, tmp_path)
    assert status == 0
    assert 'tarvik: warning: ' + why + ', so ' in console
    assert (tmp_path / 'res.txt').read_text() == r.condensed_line()


def test_no_active_frame_is_a_note(rng):
    reference = speech_like(rng, 1600)
    r = tarvik.compare(reference, reference, 8000, vad=np.zeros(10, np.int16))
    assert kinds(r)[0] == 'no_active_frame'
    assert not np.isnan(r.seg_snr)


@pytest.mark.parametrize('shorter, noted', [(320, False), (321, True)])
def test_signals_of_different_lengths_are_a_note(rng, shorter, noted):
    reference = speech_like(rng, 16000)
    evaluated = processed(rng, reference)[:16000 - shorter]
    r = tarvik.compare(reference, evaluated, 16000)
    stream = tarvik.Stream(16000)
    stream.add(reference[:5000], evaluated[:7000])
    stream.add(reference[5000:], evaluated[7000:])
    in_blocks = stream.finish()
    if not noted:
        assert kinds(r) == kinds(in_blocks) == []
        return
    text = ('the signals differ in length by more than one frame (320 samples): reference '
            'holds 16000 samples (1.000 s), evaluated holds 15679 samples (0.980 s)\n')
    assert notes(r) == notes(in_blocks) == [('lengths_differ', text)]


@pytest.mark.parametrize('setting, option', [('frame_length', '-f'),
                                             ('window_length', '-l')])
def test_lengths_above_4096_are_clamped_as_the_tool_clamps_them(tmp_path, rng, setting,
                                                                option):
    reference = speech_like(rng, 48000)
    evaluated = processed(rng, reference)
    r = tarvik.compare(reference, evaluated, 48000, **{setting: 5000})
    assert r.notes[0].kind == 'length_clamped'
    assert r.notes[0].text == f'{setting} 5000 is above the longest, 4096 samples: 4096 is used\n'
    assert getattr(r.setup, setting) == 4096
    write_pcm(tmp_path / 'ref.pcm', reference)
    write_pcm(tmp_path / 'eval.pcm', evaluated)
    status, console = run_tool(['-i', 'ref.pcm', '-o', 'eval.pcm', '-t', 'res.txt', '-r',
                                '48000', option, '5000', '-m'], tmp_path)
    assert status == 0 and 'maximum allowed length of 4096 samples' in console
    assert (tmp_path / 'res.txt').read_text() == r.condensed_line()
    stream = tarvik.Stream(48000, **{setting: 5000})
    stream.add(reference, evaluated)
    assert stream.finish().condensed_line() == r.condensed_line()


def test_past_two_to_the_22_measured_frames_a_note_says_the_sums_drift():
    # One-sample frames: 2^22 + 1 of them after the pre-roll.
    settings = {'frame_length': 1, 'window_length': 1, 'band_set': 2,
                'figures': tarvik.SEGMENTAL_SNR}
    preroll = tarvik.Stream(8000, **settings).setup.preroll_length
    signal = np.full(preroll + 2 ** 22 + 1, 1000, np.int16)
    r = tarvik.compare(signal, signal, 8000, **settings)
    assert notes(r) == [('trusted_frames',
        '4194305 frames measured, more than 4194304 (2^22): the single-precision sums lose '
        'accuracy beyond it; split the recording into runs of at most 4194304 frames\n')]
    assert 'trusted_frames' not in kinds(tarvik.compare(signal[1:], signal[1:], 8000,
                                                        **settings))
    settings['figures'] = tarvik.BAND_ENERGIES
    assert 'trusted_frames' not in kinds(tarvik.compare(signal, signal, 8000, **settings))
