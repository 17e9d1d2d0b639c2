"""Builds the Python module with the project's CMake build (the target
tarvik_python) for the interpreter that runs this script, and hands the
built extension to setuptools. See pyproject.toml."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = Path(__file__).resolve().parent


def project_version():
    text = (SOURCE / 'CMakeLists.txt').read_text(encoding='utf-8')
    return re.search(r'project\(tarvik VERSION ([0-9.]+)', text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / 'cmake'
        build.mkdir(parents=True, exist_ok=True)
        configure = ['cmake', '-S', str(SOURCE), '-B', str(build),
                     '-DCMAKE_BUILD_TYPE=Release', '-DBUILD_TESTING=OFF',
                     '-DTARVIK_BENCHMARKS=OFF', '-DTARVIK_PYTHON=REQUIRED',
                     f'-DPython3_EXECUTABLE={sys.executable}']
        jobs = os.environ.get('CMAKE_BUILD_PARALLEL_LEVEL') or str(os.cpu_count() or 1)
        compile_ = ['cmake', '--build', str(build), '--target', 'tarvik_python',
                    '--parallel', jobs]
        for command in (configure, compile_):
            subprocess.run(command, check=True)
        built = sorted((build / 'python').glob('tarvik*' + ext_suffix()))
        if len(built) != 1:
            sys.exit(f'setup.py: the CMake build made no single module in {build / "python"}')
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


def ext_suffix():
    import sysconfig
    return sysconfig.get_config_var('EXT_SUFFIX') or '.so'


# pip's build stays out of build/, the source tree's own CMake build.
setup(version=project_version(),
      ext_modules=[Extension('tarvik', sources=[])],
      cmdclass={'build_ext': CMakeBuild},
      options={'build': {'build_base': 'build-pip'}})
