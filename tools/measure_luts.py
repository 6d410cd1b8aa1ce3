#!/usr/bin/env python3
"""Measure brimlet.color.filmgrade's Rec.709 pair against the output transform its tables were baked from.

    python tools/measure_luts.py [--luts DIR] [--count 5000] [--seed 11]

Runs in the bake environment (``pip install -r tools/requirements-bake.txt platformdirs``) with the package built
in place: it imports filmgrade from src/ on the CPU stand-ins, so the numbers are those of the module's own chain
(float32 shaper, apply_lut, clips). With --luts it swaps in the two tables of another folder (same file names), so
a candidate bake can be judged before it replaces the shipped one.

Each colour's error is its largest channel error; the table gives the 99th percentile and the largest over the
colours, in display values for Rec.709 results and in linear values for ACES2065-1 results.

- ACES2065-1 -> Rec.709: ACES values in [0, 1], half of the colours uniform, half with each channel spread evenly
  over the stops from 2^-8 to 1; the truth is the transform's result clipped to [0, 1], as the module clips.
- Rec.709 -> ACES2065-1: Rec.709 values uniform in [0, 0.82] (above about 0.82 the transform gives ACES values
  above 1, which the module clips); the truth is the inverse transform's result clipped to [0, 1].
- the round trip Rec.709 -> ACES2065-1 -> Rec.709 on the same colours, against the colour itself.
- black: ACES2065-1 (0, 0, 0) through the module, against the transform's black.
"""

import argparse
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "src"), str(ROOT / "standins")]

from bake_luts import TO_ACES_NAME, TO_REC709_NAME, processors, run  # noqa: E402


def samples(count, seed):
    rnd = np.random.default_rng(seed)
    half = count // 2
    aces = np.concatenate(
        [rnd.uniform(0.0, 1.0, (half, 3)), np.exp2(rnd.uniform(-8.0, 0.0, (count - half, 3)))]
    )
    rec709 = rnd.uniform(0.0, 0.82, (count, 3))
    return aces, rec709


def measure(fg, forward, inverse, count=5000, seed=11):
    """{row: (99th percentile, largest)} and the black's error, through the module's functions."""
    import cupy as cp

    def through(fn, x):
        return fn(cp.asarray(x.astype(np.float32)[None])).get()[0].astype(np.float64)

    aces, rec709 = samples(count, seed)
    shown = through(fg.aces2065_1_to_rec709, aces)
    back = through(fg.rec709_to_aces2065_1, rec709)
    round_trip = through(fg.aces2065_1_to_rec709, back)
    errors = {
        "ACES2065-1 -> Rec.709": np.abs(shown - np.clip(run(forward, aces), 0, 1)).max(axis=1),
        "Rec.709 -> ACES2065-1": np.abs(back - np.clip(run(inverse, rec709), 0, 1)).max(axis=1),
        "Rec.709 -> ACES -> Rec.709": np.abs(round_trip - rec709).max(axis=1),
    }
    black = through(fg.aces2065_1_to_rec709, np.zeros((1, 3)))[0]
    black_error = float(np.abs(black - np.clip(run(forward, np.zeros((1, 3))), 0, 1)[0]).max())
    return {k: (float(np.percentile(v, 99)), float(v.max())) for k, v in errors.items()}, black, black_error


def load_module(luts):
    # a cache of its own, so that no table of another run is read back
    os.environ["XDG_CACHE_HOME"] = tempfile.mkdtemp(prefix="measure-luts-")
    import brimlet.color.filmgrade as fg
    from brimlet.color.cubeloader import cubeloader

    if luts is not None:
        fg.rrt_lut = cubeloader(str(luts / f"{TO_ACES_NAME}.cube"), use_cache=False)
        fg.inv_rrt_lut = cubeloader(str(luts / f"{TO_REC709_NAME}.cube"), use_cache=False)
    return fg


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--luts", type=Path, help="folder with the two tables (default: the shipped ones)")
    parser.add_argument("--count", type=int, default=5000, help="colours per row (default 5000)")
    parser.add_argument("--seed", type=int, default=11)
    args = parser.parse_args(argv)

    fg = load_module(args.luts)
    forward, inverse, version = processors()
    rows, black, black_error = measure(fg, forward, inverse, args.count, args.seed)
    size = fg.rrt_lut.shape[0], fg.inv_rrt_lut.shape[0]
    print(f"filmgrade's Rec.709 pair ({size[0]}/{size[1]}-point tables) against OpenColorIO {version}:")
    print(f"  {'':<28} {'99th percentile':>16} {'largest':>9}")
    for name, (p99, largest) in rows.items():
        print(f"  {name:<28} {p99:16.4f} {largest:9.4f}")
    print(f"  ACES black shows as ({black[0]:.4f}, {black[1]:.4f}, {black[2]:.4f}), off by {black_error:.4f}")


if __name__ == "__main__":
    main()
