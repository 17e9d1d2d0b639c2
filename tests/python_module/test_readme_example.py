"""The README's Python example runs as written on the shipped example pair,
and both of its forms print the tool's condensed line."""
import os
import re
import subprocess
import sys

import pytest

from conftest import run_tool

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')


def readme_python_blocks():
    with open(os.path.join(ROOT, 'README.md')) as fh:
        text = fh.read()
    section = text[text.index('\n## Python\n'):]
    section = section[:section.find('\n## ', 1)]
    return re.findall(r'```python\n(.*?)```', section, re.S)


def test_readme_example(tmp_path):
    pytest.importorskip('soundfile')
    make_wavs, one_call, blocks = readme_python_blocks()
    os.symlink(os.path.join(ROOT, 'examples'), tmp_path / 'examples')
    program = make_wavs + one_call + blocks + "print(r.condensed_line(), end='')\n"
    done = subprocess.run([sys.executable, '-c', program], cwd=tmp_path, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    assert done.returncode == 0, done.stderr

    args = ['-i', 'examples/reference_16k.pcm', '-o', 'examples/evaluated_16k.pcm', '-t',
            'res.txt', '-r', '16000']
    assert run_tool(args, tmp_path)[0] == 0
    assert run_tool(args + ['-m'], tmp_path)[0] == 0
    report, line = (tmp_path / 'res.txt').read_text().rsplit('\n\n', 1)
    assert done.stdout.count(line) == 2
    # The band table shows each band's gain in dB as the report does.
    gains = re.findall(r'=\s*([-+][0-9.]+) dB', report)
    assert len(gains) == 3
    for gain in gains:
        assert gain.lstrip('+') in done.stdout
