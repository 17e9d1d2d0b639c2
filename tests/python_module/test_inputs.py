"""What the module takes and what it refuses: int16 buffers of any layout
and byte order are the same samples; other element types, shapes and
settings outside their ranges raise ValueError with a clear message."""
import array

import numpy as np
import pytest

import tarvik
from conftest import processed, run_tool, speech_like, write_pcm


@pytest.fixture
def pair(rng):
    reference = speech_like(rng, 8000)
    return reference, processed(rng, reference)


def same_figures(a, b):
    return (a.condensed_line(), a.band_report(), a.band_array.tobytes()) == \
        (b.condensed_line(), b.band_report(), b.band_array.tobytes())


@pytest.mark.parametrize('form', [
    lambda x: x.astype('>i2'),                       # byte-swapped
    lambda x: np.repeat(x, 2)[::2],                  # strided view
    lambda x: array.array('h', x.tobytes()),         # the standard library's array
    lambda x: memoryview(x),
    lambda x: np.ascontiguousarray(x[::-1])[::-1],   # negative stride
], ids=['big-endian', 'strided', 'array.array', 'memoryview', 'reversed'])
def test_int16_buffers_of_any_layout_are_the_same_samples(pair, form):
    reference, evaluated = pair
    vad = np.arange(52, dtype=np.int16) % 3
    mask = np.tile(np.array([1, 0, 0, 0], np.int16), 2000)
    mask[::160] = np.arange(50) % 4 == 1
    expected = tarvik.compare(reference, evaluated, 8000, vad=vad, mask=mask)
    got = tarvik.compare(form(reference), form(evaluated), 8000, vad=form(vad),
                         mask=form(mask))
    assert same_figures(got, expected)
    assert got.frames_active != expected.frames_read  # the gates took effect


@pytest.mark.parametrize('argument', ['reference', 'evaluated', 'vad', 'mask'])
@pytest.mark.parametrize('value, message', [
    (np.zeros(400), 'int16 values are needed, not float64 (no conversion is made'),
    (np.zeros(400, np.float32), 'int16 values are needed, not float32'),
    (np.zeros(400, np.int32), 'int16 values are needed, not int32'),
    (np.zeros(400, np.uint16), 'int16 values are needed, not uint16'),
    (bytes(800), "int16 values are needed, not format 'B'"),
    (np.zeros((400, 2), np.int16), 'a 1-D array is needed, not 2-D'),
    (np.int16(3), 'a 1-D array is needed, not 0-D'),
    ([0] * 400, 'an int16 array is needed, not list'),
])
def test_refused_inputs(pair, argument, value, message):
    reference, evaluated = pair
    arguments = {'reference': reference, 'evaluated': evaluated, argument: value}
    with pytest.raises(ValueError) as raised:
        tarvik.compare(arguments.pop('reference'), arguments.pop('evaluated'), 8000,
                       **arguments)
    assert str(raised.value).startswith(argument + ': ' + message)
    with pytest.raises(ValueError, match='^' + argument + ': '):
        stream = tarvik.Stream(8000, vad=True, mask=True)
        stream.add(**{argument: value})


# Settings outside their ranges: tarvik.Error (a ValueError) with the
# tool's words, naming its options, checked against the tool's console where
# it refuses the same value (it clamps lengths above 4096 instead); a
# sampling frequency with the module's words and the frequencies taken.
SETTINGS = [
    ({'fs': 12000}, 'fs: 12000 Hz is not taken: the sampling frequency must be 8000, 16000, '
     '32000 or 48000 Hz', None),
    ({'fs': 16000.5}, 'fs: 16000.5 Hz is not taken: the sampling frequency must be 8000, '
     '16000, 32000 or 48000 Hz', None),
    ({'band_set': 6}, 'Invalid Set Chosen: 6', ['-k', '6']),
    ({'band_set': -1}, 'Invalid Set Chosen: -1', ['-k', '-1']),
    ({'first_band': 26}, 'Invalid first band: -b 26 (the first band must be 0 to 25)',
     ['-b', '26']),
    ({'frame_length': -5},
     'Invalid frame length: -f -5 (the frame length must be 1 to 4096 samples)', ['-f', '-5']),
    ({'window_length': -3},
     'Invalid FFT length: -l -3 (the FFT length must be 1 to 4096 samples)', ['-l', '-3']),
    ({'last_band': 32768},
     'Invalid last band: -c 32768 (the last band must be -32768 to 32767)', None),
    ({'figures': 8}, 'Invalid figures: 8 (a combination of 1, 2 and 4)', None),
]


@pytest.mark.parametrize('settings, message, tool_words', SETTINGS)
def test_invalid_settings(tmp_path, pair, settings, message, tool_words):
    settings = dict(settings)
    fs = settings.pop('fs', 8000)
    with pytest.raises(tarvik.Error, match='^%s$' % message.replace('(', r'\(')
                       .replace(')', r'\)').replace('.', r'\.')):
        tarvik.compare(*pair, fs, **settings)
    with pytest.raises(tarvik.Error):
        tarvik.Stream(fs, **settings)
    assert issubclass(tarvik.Error, ValueError)
    if tool_words:
        write_pcm(tmp_path / 'a.pcm', pair[0])
        status, console = run_tool(['-i', 'a.pcm', '-o', 'a.pcm', '-t', 'res.txt', '-r', '8000']
                                   + tool_words, tmp_path)
        assert status == 1 and message in console


@pytest.mark.parametrize('settings, message', [
    ({'frame_length': 2 ** 40}, 'frame_length: 1099511627776 is out of range'),
    ({'band_set': 1.0}, 'band_set: an integer is needed, not float'),
    ({'figures': -1}, 'figures: -1 is not a combination of'),
])
def test_settings_that_are_not_small_integers(pair, settings, message):
    with pytest.raises(ValueError, match='^' + message):
        tarvik.compare(*pair, 8000, **settings)


def test_zero_and_none_lengths_are_the_defaults(pair):
    by_default = tarvik.compare(*pair, 8000)
    assert same_figures(tarvik.compare(*pair, 8000, frame_length=0, window_length=0),
                        by_default)
    assert same_figures(tarvik.compare(*pair, 8000, frame_length=160, window_length=160),
                        by_default)
    assert by_default.setup.frame_length == 160


def test_figures_not_wanted_are_nan(pair):
    every = tarvik.compare(*pair, 8000)
    snr = tarvik.compare(*pair, 8000, figures=tarvik.SEGMENTAL_SNR)
    assert snr.seg_snr == every.seg_snr
    assert np.isnan(snr.lsd_bin) and np.isnan(snr.lsd_band) and snr.bands == []
    bands = tarvik.compare(*pair, 8000, figures=tarvik.BAND_ENERGIES)
    assert bands.band_array.tobytes() == every.band_array.tobytes()
    assert np.isnan(bands.seg_snr)


def test_setup_notes_are_returned_not_printed(pair, capfd):
    r = tarvik.compare(*pair, 8000, band_set=0, window_length=40, first_band=25,
                       last_band=24)
    assert [n.kind for n in r.notes][:3] == ['window_raised', 'edges_clamped',
                                             'no_distortion_bins']
    assert r.notes[0].text == ('Warning!!: l_fft too short, (unsufficient frequency '
                               'resolution)\n\t\tl_fft set to the length of 160 samples\n\n')
    assert r.setup.window_length == 160
    assert capfd.readouterr() == ('', '')
