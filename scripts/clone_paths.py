"""Lets the interpreter of a clone's set-up environment (`.venv/bin/python`, `.venv313/bin/python`) import the
package built in place in that clone's src/ and, unless BRIMLET_GPU=1 says the real GPU libraries are installed,
the CPU stand-ins in its standins/, as the tests, the demo and the benchmarks do.

scripts/setup.sh copies this file into the environment with a .pth file that imports it at interpreter start. The
environment is shared by every clone on the machine through their .venv links, so the clone is found anew in each
process: it is the folder holding the link the interpreter was started through (the parent of sys.prefix, which
the interpreter takes from that path without resolving the link). A console script such as `pytest` names the
environment's own path in its first line, so there the link comes from VIRTUAL_ENV, which the environment's
`activate` (rewritten by the set-up) sets to the link it was sourced through; VIRTUAL_ENV counts only when it
leads to this very environment. Started by any other path, nothing is added.
"""

import os
import sys


def _is_clone(folder):
    return os.path.isfile(os.path.join(folder, "src", "brimlet", "__init__.py"))


def _clone():
    root = os.path.dirname(sys.prefix)
    if _is_clone(root):
        return root
    venv = os.environ.get("VIRTUAL_ENV")
    if venv and os.path.isabs(venv) and os.path.realpath(venv) == os.path.realpath(sys.prefix):
        root = os.path.dirname(os.path.normpath(venv))
        if _is_clone(root):
            return root
    return None


_root = _clone()
if _root is not None:
    sys.path.append(os.path.join(_root, "src"))
    if os.environ.get("BRIMLET_GPU") != "1":
        sys.path.append(os.path.join(_root, "standins"))
