"""Lets the interpreter of a clone's set-up environment (`.venv/bin/python`, `.venv313/bin/python`) import the
package built in place in that clone's src/ and, unless BRIMLET_GPU=1 says the real GPU libraries are installed,
the CPU stand-ins in its standins/, as the tests, the demo and the benchmarks do.

scripts/setup.sh copies this file into the environment with a .pth file that imports it at interpreter start. The
environment is shared by every clone on the machine through their .venv links, so the clone is found anew in each
process: it is the folder holding the link the interpreter was started through (the parent of sys.prefix, which
the interpreter takes from that path without resolving the link). Started by any other path, nothing is added.
"""

import os
import sys

root = os.path.dirname(sys.prefix)
if os.path.isfile(os.path.join(root, "src", "brimlet", "__init__.py")):
    sys.path.append(os.path.join(root, "src"))
    if os.environ.get("BRIMLET_GPU") != "1":
        sys.path.append(os.path.join(root, "standins"))
