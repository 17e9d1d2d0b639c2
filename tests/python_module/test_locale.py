"""The results file's texts from the module are the tool's bytes under a
host locale whose decimal separator is a comma (one generated with
localedef when none is installed)."""
import json
import os
import shutil
import subprocess
import sys

import pytest

from conftest import run_tool

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), '..', '..'))
EXAMPLES = os.path.join(ROOT, 'examples')

PROGRAM = f'''
import locale, sys
import numpy as np
import tarvik
locale.setlocale(locale.LC_ALL, sys.argv[1])
assert locale.localeconv()['decimal_point'] == ',', locale.localeconv()
read = lambda name: np.fromfile({EXAMPLES!r} + '/' + name, dtype='<i2')
ref, ev = read('reference_16k.pcm'), read('evaluated_16k.pcm')
sys.stdout.write(tarvik.compare(ref, ev, 16000, vad=read('vad_16k.pcm')).band_report(['x']))
sys.stdout.write(tarvik.compare(ref, ev, 16000).condensed_line())
sys.stdout.write(repr(tarvik.compare(ref, ev, 16000).as_dict()['lsd_bin']))
'''


def comma_locale(tmp_path):
    """(environment, name) of a locale with a decimal comma."""
    environment = dict(os.environ)
    for name in ('de_DE.UTF-8', 'de_DE.utf8', 'fr_FR.UTF-8', 'fr_FR.utf8'):
        if subprocess.run([sys.executable, '-c', f'import locale; locale.setlocale('
                           f'locale.LC_ALL, {name!r})'], stderr=subprocess.DEVNULL).returncode == 0:
            return environment, name
    localedef = shutil.which('localedef')
    if not localedef:
        pytest.skip('no comma-decimal locale is installed and there is no localedef')
    (tmp_path / 'locales').mkdir()
    made = subprocess.run([localedef, '-i', 'de_DE', '-f', 'UTF-8',
                           str(tmp_path / 'locales' / 'de_DE.UTF-8')],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if not (tmp_path / 'locales' / 'de_DE.UTF-8' / 'LC_NUMERIC').exists():
        pytest.skip(f'localedef made no de_DE.UTF-8 (Debian locales): {made.stdout}')
    environment['LOCPATH'] = str(tmp_path / 'locales')
    return environment, 'de_DE.UTF-8'


def test_texts_under_a_comma_locale(tmp_path):
    environment, name = comma_locale(tmp_path)
    done = subprocess.run([sys.executable, '-c', PROGRAM, name], env=environment, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    assert done.returncode == 0, done.stderr

    args = ['-i', f'{EXAMPLES}/reference_16k.pcm', '-o', f'{EXAMPLES}/evaluated_16k.pcm',
            '-t', 'tool.txt', '-r', '16000']
    assert run_tool(args + ['-v', f'{EXAMPLES}/vad_16k.pcm'], tmp_path)[0] == 0
    assert run_tool(args + ['-m', '--json', 'rec.jsonl'], tmp_path)[0] == 0
    tool = (tmp_path / 'tool.txt').read_text().split('\n', 1)[1]
    record = json.loads((tmp_path / 'rec.jsonl').read_text())
    assert done.stdout.split('\n', 1)[1] == tool + repr(record['lsd_bin'])
