"""Shared set-up for the benchmarks: the package from src/ and the CPU stand-ins, as the tests use them."""

import os
import sys
import timeit
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
for p in [ROOT, ROOT / "src"] + ([] if os.environ.get("BRIMLET_GPU") == "1" else [ROOT / "standins"]):
    sys.path.insert(0, str(p))


def per_call(fn, number=None, repeat=5):
    """Best time of one call, in seconds."""
    if number is None:
        number, _ = timeit.Timer(fn).autorange()
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def report(title, rows):
    """rows: (label, seconds of ours, seconds of the peer)."""
    print(title)
    for label, ours, peer in rows:
        print(
            f"  {label:<40} brimlet {ours * 1e6:10.2f} us   peer {peer * 1e6:10.2f} us   ratio {ours / peer:6.2f}"
        )
