#!/usr/bin/env python3
"""Bake the two Rec.709 output-transform LUTs that brimlet.color.filmgrade reads at import.

    python tools/bake_luts.py [--size 33] [--out src/brimlet/color/lut]

Needs OpenColorIO (``pip install -r tools/requirements-bake.txt``, in a scratch environment: the package itself
never depends on it). The ACES 1.x output transform for a Rec.709 display (RRT + Rec.709 ODT, 100 nits, dim
surround, "ACES 1.0 - SDR Video" on "Rec.1886 Rec.709 - Display") comes from OpenColorIO's built-in ACES config.

Both tables are sampled on the log2 48-nits shaper of the ACES 1.x OpenColorIO configs: shaper code c in [0, 1]
stands for the ACES2065-1 value 0.18 * 2 ** (13 * c - 6.5), i.e. middle grey 0.18 with 6.5 stops below and above
(0.001989 to 16.29, the range that the Rec.709 output transform maps onto black and white).

- Log2_48_nits_Shaper.RRT.Rec.709.cube: shaper code (R, G, B) -> Rec.709 display code values.
- InvRRT.Rec.709.Log2_48_nits_Shaper.cube: Rec.709 display code values -> shaper code of the ACES2065-1 value
  that the inverse output transform gives, clamped to [0, 1].

Entries are written with the red index varying fastest. No line other than a data line has exactly three
whitespace-separated words, since a reader may take every three-word line for data.
"""

import argparse
import sys
from pathlib import Path

import numpy as np

CONFIG = "cg-config-v2.2.0_aces-v1.3_ocio-v2.4"
SOURCE = "ACES2065-1"
DISPLAY = "Rec.1886 Rec.709 - Display"
VIEW = "ACES 1.0 - SDR Video"

MIDDLE_GREY = 0.18
MIN_EXPOSURE = -6.5
MAX_EXPOSURE = 6.5

FORWARD_NAME = "Log2_48_nits_Shaper.RRT.Rec.709"
INVERSE_NAME = "InvRRT.Rec.709.Log2_48_nits_Shaper"


def shaper_to_linear(code):
    return MIDDLE_GREY * np.exp2(code * (MAX_EXPOSURE - MIN_EXPOSURE) + MIN_EXPOSURE)


def linear_to_shaper(value):
    tiny = MIDDLE_GREY * 2.0 ** (MIN_EXPOSURE - 1)
    code = (np.log2(np.maximum(value, tiny) / MIDDLE_GREY) - MIN_EXPOSURE) / (MAX_EXPOSURE - MIN_EXPOSURE)
    return np.clip(code, 0.0, 1.0)


def lattice(size):
    """Grid points in file order: red fastest, then green, then blue; shape (size ** 3, 3)."""
    axis = np.linspace(0.0, 1.0, size)
    blue, green, red = np.meshgrid(axis, axis, axis, indexing="ij")
    return np.stack([red.ravel(), green.ravel(), blue.ravel()], axis=-1)


def processors():
    import PyOpenColorIO as ocio

    config = ocio.Config.CreateFromBuiltinConfig(CONFIG)
    view = ocio.DisplayViewTransform(src=SOURCE, display=DISPLAY, view=VIEW)
    forward = config.getProcessor(view, ocio.TRANSFORM_DIR_FORWARD).getDefaultCPUProcessor()
    inverse = config.getProcessor(view, ocio.TRANSFORM_DIR_INVERSE).getDefaultCPUProcessor()
    return forward, inverse, ocio.__version__


def run(processor, rgb):
    buffer = np.ascontiguousarray(rgb, dtype=np.float32).ravel()
    processor.applyRGB(buffer)
    return buffer.reshape(-1, 3).astype(np.float64)


def write_cube(path, title, header, table, size):
    lines = [f'TITLE "{title}"'] + [f"# {line}" for line in header]
    lines += [f"LUT_3D_SIZE {size}", "DOMAIN_MIN 0.0 0.0 0.0", "DOMAIN_MAX 1.0 1.0 1.0"]
    for line in lines:
        if len(line.split()) == 3:
            raise ValueError(f"header line would read as data: {line!r}")
    body = "".join(f"{r:.6f} {g:.6f} {b:.6f}\n" for r, g, b in table)
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(lines) + "\n" + body)


def trilinear(table, size, rgb):
    """Look rgb up in a table laid out in file order (red fastest), for the self-check."""
    cube = table.reshape(size, size, size, 3)  # [blue, green, red]
    pos = np.clip(rgb, 0, 1) * (size - 1)
    lo = np.minimum(np.floor(pos).astype(int), size - 2)
    t = pos - lo
    out = np.zeros_like(rgb)
    for db in (0, 1):
        for dg in (0, 1):
            for dr in (0, 1):
                w = ((t[:, 0] if dr else 1 - t[:, 0]) * (t[:, 1] if dg else 1 - t[:, 1])
                     * (t[:, 2] if db else 1 - t[:, 2]))
                out += w[:, None] * cube[lo[:, 2] + db, lo[:, 1] + dg, lo[:, 0] + dr]
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=33, help="grid points per axis (default 33)")
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent.parent / "src/brimlet/color/lut")
    args = parser.parse_args(argv)
    if args.size < 2:
        parser.error("--size must be at least 2")

    forward, inverse, version = processors()
    grid = lattice(args.size)

    rrt = np.clip(run(forward, shaper_to_linear(grid)), 0.0, 1.0)
    inv_rrt = linear_to_shaper(run(inverse, grid))

    common = [
        f"Baked with OpenColorIO {version}, config {CONFIG}",
        f"Output transform: {VIEW} on {DISPLAY}",
        "Shaper: ACES2065-1 value = 0.18 * 2^(13 * code - 6.5)",
    ]
    args.out.mkdir(parents=True, exist_ok=True)
    write_cube(args.out / f"{FORWARD_NAME}.cube", FORWARD_NAME,
               common + ["Input: shaper code of ACES2065-1; output: Rec.709 display code values"], rrt, args.size)
    write_cube(args.out / f"{INVERSE_NAME}.cube", INVERSE_NAME,
               common + ["Input: Rec.709 display code values; output: shaper code of ACES2065-1"], inv_rrt, args.size)

    # Self-check: middle grey, and display -> inverse table -> forward table close to identity (closest on the
    # grey axis; saturated colours lose more to trilinear interpolation of the coarse lattice).
    grey = run(forward, np.full((1, 3), MIDDLE_GREY))[0]
    rnd = np.random.default_rng(0)
    probes = {"grey axis": np.repeat(np.linspace(0.02, 0.98, 97)[:, None], 3, axis=1),
              "colours": rnd.uniform(0.02, 0.98, (4000, 3))}
    print(f"wrote {FORWARD_NAME}.cube and {INVERSE_NAME}.cube ({args.size} points) to {args.out}")
    print(f"ACES2065-1 0.18 -> Rec.709 {grey[0]:.4f}")
    ok = True
    for name, probe in probes.items():
        error = np.abs(trilinear(rrt, args.size, trilinear(inv_rrt, args.size, probe)) - probe).max(axis=1)
        ok = ok and bool(np.isfinite(error).all())
        print(f"display -> tables -> display, {name}: median error {np.median(error):.4f}, "
              f"max {error.max():.4f}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
