"""Prints the directory under PREFIX where this interpreter finds modules
installed with that prefix:

  - the user base (~/.local): the user site-packages, searched by default;
  - a prefix the interpreter searches (/usr/local on Debian, a venv): the
    first directory of sys.path below PREFIX/lib*;
  - any other prefix (/opt/...): the interpreter's own layout
    PREFIX/lib/pythonX.Y/site-packages, for PYTHONPATH.

Usage: python3 install_dir.py PREFIX"""
import os
import site
import sys
import sysconfig


def inside(path, prefix):
    relative = os.path.relpath(os.path.realpath(path), os.path.realpath(prefix))
    return None if relative.startswith(os.pardir) else relative


def install_dir(prefix):
    prefix = os.path.abspath(prefix)
    if site.ENABLE_USER_SITE is not False and inside(site.getuserbase(), prefix) == os.curdir:
        return site.getusersitepackages()
    for entry in sys.path:
        relative = inside(entry, prefix) if entry else None
        if (relative and relative.lower().startswith('lib')
                and os.path.basename(entry) in ('site-packages', 'dist-packages')):
            return os.path.join(prefix, relative)
    scheme = 'nt' if os.name == 'nt' else 'posix_prefix'
    return sysconfig.get_path('platlib', scheme, vars={'base': prefix, 'platbase': prefix})


if __name__ == '__main__':
    if len(sys.argv) != 2:
        sys.exit(__doc__.splitlines()[-1])
    print(install_dir(sys.argv[1]))
