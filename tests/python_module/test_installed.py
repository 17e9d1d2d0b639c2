"""The module installed the two ways a user installs it, each computing the
tool's figures: `cmake --install --prefix P` into the interpreter's layout
under P (found as such under ~/.local, through PYTHONPATH under /opt), and
pip into a fresh virtual environment, offline, from the source tree."""
import glob
import os
import shutil
import subprocess
import sys

import pytest

from conftest import run_tool

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), '..', '..'))
BUILD = os.environ.get('TARVIK_BUILD_DIR')
EXAMPLES = os.path.join(ROOT, 'examples')

# The example pair's figures through the imported module, from anywhere.
PROGRAM = f'''
import numpy as np, tarvik
read = lambda name: np.fromfile({EXAMPLES!r} + '/' + name, dtype='<i2')
r = tarvik.compare(read('reference_16k.pcm'), read('evaluated_16k.pcm'), 16000,
                   vad=read('vad_16k.pcm'))
print(tarvik.__file__)
print(r.band_report(['x']), end='')
print(tarvik.compare(read('reference_16k.pcm'), read('evaluated_16k.pcm'), 16000)
      .condensed_line(), end='')
'''


def tool_texts(tmp_path):
    """The tool's band report (echo left out) and condensed line on the pair."""
    args = ['-i', f'{EXAMPLES}/reference_16k.pcm', '-o', f'{EXAMPLES}/evaluated_16k.pcm',
            '-t', 'tool.txt', '-r', '16000']
    assert run_tool(args + ['-v', f'{EXAMPLES}/vad_16k.pcm'], tmp_path)[0] == 0
    assert run_tool(args + ['-m'], tmp_path)[0] == 0
    return (tmp_path / 'tool.txt').read_text().split('\n', 1)[1]


def clean_environment(**extra):
    environment = {k: v for k, v in os.environ.items()
                   if k not in ('PYTHONPATH', 'PYTHONHOME', 'PYTHONUSERBASE')}
    environment.update(extra)
    return environment


def run_program(python, environment, cwd):
    done = subprocess.run([python, '-c', PROGRAM], env=environment, cwd=cwd, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    assert done.returncode == 0, done.stderr
    location, texts = done.stdout.split('\n', 1)
    return location, texts.split('\n', 1)[1]


@pytest.mark.skipif(not BUILD, reason='run from ctest, which names the build directory')
@pytest.mark.parametrize('kind', ['home', 'opt'])
def test_cmake_install_prefix(tmp_path, kind):
    home = tmp_path / 'home'
    home.mkdir()
    prefix = home / '.local' if kind == 'home' else tmp_path / 'opt' / 'tarvik'
    environment = clean_environment(HOME=str(home))
    subprocess.run(['cmake', '--install', BUILD, '--prefix', str(prefix), '--component',
                    'python'], env=environment, check=True, stdout=subprocess.DEVNULL)
    if kind == 'opt':
        # As the README says: PYTHONPATH names P/lib/python3.N/site-packages.
        site, = glob.glob(str(prefix / 'lib' / 'python3*' / 'site-packages'))
        environment['PYTHONPATH'] = site
    else:
        site = os.path.join(str(prefix), 'lib', f'python{sys.version_info[0]}.'
                            f'{sys.version_info[1]}', 'site-packages')
    location, texts = run_program(sys.executable, environment, tmp_path)
    assert location.startswith(site + os.sep)
    assert texts == tool_texts(tmp_path)


def test_pip_install_into_a_fresh_venv(tmp_path):
    env = tmp_path / 'env'
    made = subprocess.run([sys.executable, '-m', 'venv', '--system-site-packages', str(env)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          check=False)
    pip = env / 'bin' / 'pip'
    if made.returncode != 0 or not pip.exists():
        pytest.skip(f'{sys.executable} -m venv gives no venv with pip (Debian python3-venv): '
                    f'{made.stdout.strip()}')
    # A copy of the sources, so that the build's own directories stay apart.
    source = tmp_path / 'tarvik'
    shutil.copytree(ROOT, source, ignore=shutil.ignore_patterns(
        'build*', '.git', '__pycache__', '*.egg-info', 'demo', 'env'))
    environment = clean_environment(PIP_NO_INDEX='1', PIP_DISABLE_PIP_VERSION_CHECK='1',
                                    CMAKE_BUILD_PARALLEL_LEVEL='4')

    def pip_run(*args):
        done = subprocess.run([str(pip)] + list(args), cwd=source, env=environment, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
        assert done.returncode == 0, done.stdout[-4000:]

    pip_run('wheel', '--no-build-isolation', '--no-deps', '-w', str(tmp_path / 'wheels'), '.')
    wheel, = glob.glob(str(tmp_path / 'wheels' / 'tarvik-*.whl'))
    assert '-cp%d%d-' % sys.version_info[:2] in os.path.basename(wheel)

    pip_run('install', '--no-build-isolation', '.')
    location, texts = run_program(str(env / 'bin' / 'python'), environment, tmp_path)
    assert location.startswith(str(env) + os.sep)
    assert texts == tool_texts(tmp_path)
