"""Test set-up: the package from src/ and, unless BRIMLET_GPU=1 says a real GPU stack is installed, the CPU
stand-ins of CuPy, TensorRT and nvImageCodec from standins/ ahead of everything else."""

import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
paths = [ROOT, ROOT / "src"]
if os.environ.get("BRIMLET_GPU") != "1":
    paths.append(ROOT / "standins")
for p in paths:
    sys.path.insert(0, str(p))
