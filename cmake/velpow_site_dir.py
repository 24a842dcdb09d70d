"""Prints the folder, relative to an install prefix, where this interpreter
looks for modules under that prefix:

    python3 velpow_site_dir.py <prefix>

The first of the interpreter's site folders that lies in lib/ (or lib64/)
under the prefix; for a prefix it does not search, the posix_prefix
scheme's folder, lib/python3.<minor>/site-packages.
"""

import os
import site
import sys
import sysconfig

prefix = os.path.abspath(sys.argv[1])
candidates = site.getsitepackages() + [sysconfig.get_path("purelib")]
for folder in candidates:
    relative = os.path.relpath(os.path.abspath(folder), prefix)
    if relative.split(os.sep)[0] in ("lib", "lib64"):
        print(relative)
        break
else:
    folder = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    print(os.path.relpath(folder, prefix))
