"""`import tarvik` from an installed prefix: the module that `cmake
--install` puts into the interpreter's layout under the prefix is found
there and computes the build's figures."""
import os
import subprocess
import sys

import pytest

BUILD = os.environ.get('TARVIK_BUILD_DIR')
INSTALL_DIR = os.environ.get('TARVIK_PYTHON_INSTALL_DIR')


@pytest.mark.skipif(not BUILD or not INSTALL_DIR,
                    reason='run from ctest, which names the build directory')
def test_import_from_an_installed_prefix(tmp_path):
    prefix = tmp_path / 'prefix'
    subprocess.run(['cmake', '--install', BUILD, '--prefix', str(prefix),
                    '--component', 'python'], check=True, stdout=subprocess.DEVNULL)
    site = prefix / INSTALL_DIR
    program = (
        'import numpy as np, tarvik\n'
        'x = (np.arange(16000) * 37 % 2001 - 1000).astype(np.int16)\n'
        'print(tarvik.__file__)\n'
        'print(tarvik.compare(x, x // 2, 16000).condensed_line(), end="")\n')
    environment = {k: v for k, v in os.environ.items() if k != 'PYTHONPATH'}
    environment['PYTHONPATH'] = str(site)
    done = subprocess.run([sys.executable, '-c', program], env=environment, cwd=tmp_path,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          check=False)
    assert done.returncode == 0, done.stderr
    location, line = done.stdout.splitlines()
    assert location.startswith(str(site) + os.sep)

    import numpy as np
    import tarvik
    x = (np.arange(16000) * 37 % 2001 - 1000).astype(np.int16)
    assert line + '\n' == tarvik.compare(x, x // 2, 16000).condensed_line()
