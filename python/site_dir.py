"""Prints where, under the prefix given, this interpreter imports packages from.

Among the interpreter's site directories (and the user's) that lie under the
prefix, the one with the shortest path relative to it; when none does, the
standard lib/pythonX.Y/site-packages, which then has to be on PYTHONPATH.
"""
import os
import site
import sys
import sysconfig

prefix = os.path.abspath(sys.argv[1])
candidates = list(site.getsitepackages()) + [site.getusersitepackages()]
found = []
for i, d in enumerate(candidates):
    rel = os.path.relpath(os.path.abspath(d), prefix)
    if not rel.startswith(os.pardir):
        found.append((len(rel.split(os.sep)), i, rel))
if found:
    print(min(found)[2])
else:
    path = sysconfig.get_path("platlib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    print(os.path.relpath(path, prefix))
