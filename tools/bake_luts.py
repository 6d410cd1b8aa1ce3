#!/usr/bin/env python3
"""Bake the two Rec.709 output-transform LUTs that brimlet.color.filmgrade reads at import.

    python tools/bake_luts.py [--size 33] [--out src/brimlet/color/lut]

Needs OpenColorIO and SciPy (``pip install -r tools/requirements-bake.txt``, in a scratch environment: the package
itself never depends on them). The ACES 1.x output transform for a Rec.709 display (RRT + Rec.709 ODT, 100 nits,
dim surround, "ACES 1.0 - SDR Video" on "Rec.1886 Rec.709 - Display") comes from OpenColorIO's built-in ACES config.

What each table holds follows from how filmgrade uses it (the file names are the module's; the content is laid out
for the module's own shaper, s = ln((x - b) / a) / 12.144 with a = 1.186e-3 and b = -1.5e-8, and for apply_lut's
trilinear lookup over [0, 1] on each axis, inputs clamped to it):

- Log2_48_nits_Shaper.RRT.Rec.709.cube, used by rec709_to_aces2065_1: the function takes a Rec.709 display value
  x in [0, 1], turns it into the shaper code s (which only reaches [-0.93, 0.555]; codes below 0, for x < 0.0012,
  are clamped to 0 by the lookup), looks s up and clips the result to [0, 1]. So the table maps the shaper code of a
  Rec.709 display value to its ACES2065-1 value: the inverse output transform.
- InvRRT.Rec.709.Log2_48_nits_Shaper.cube, used by aces2065_1_to_rec709: the function looks the ACES2065-1 value in
  [0, 1] up directly, puts the result through the inverse shaper x = exp(12.144 * s) * a + b and clips it to [0, 1].
  So the table maps a linear ACES2065-1 value to the shaper code of its Rec.709 display value: the forward output
  transform, followed by the shaper.

Sampling the transform at the lattice points alone serves the module badly: the first table's inputs fill only the
lower 55 % of each axis, and the second table is indexed by linear ACES values while its output goes through an
exponential, so deep shadows (the first lattice cell) and the highlights next to the clip come out far off. The node
values are therefore fitted by least squares so that the module's whole chain (shaper, trilinear lookup, inverse
shaper, clip) matches the output transform on dense random samples of its reachable inputs, with as many samples
again on the grey axis so that greys come out accurate and neutral: the first table in ACES values relative to their
size (samples past the clip on both sides left free, nodes where the transform lies past the clip kept past it), the
second in display values (Levenberg-Marquardt through the exponential). Nodes that no input reaches keep the
transform's own value. The script ends with a check of the module's chain against the transform on other samples.

What the lookup cannot undo: in the first cell of the second table (ACES below 1/(size - 1)) an exponential of a
straight line stands in for a curve that rises steeply from black, so the deepest shadows are off by a few hundredths
of display value; and Rec.709 values above about 0.82 stand for ACES values above 1, which the module clips.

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

# filmgrade's shaper
SHAPER_A = 1.186 * 1e-3
SHAPER_B = -1.5 * 1e-8
SHAPER_SCALE = 12.144

TO_ACES_NAME = "Log2_48_nits_Shaper.RRT.Rec.709"
TO_REC709_NAME = "InvRRT.Rec.709.Log2_48_nits_Shaper"

SAMPLES_PER_CELL = 8


def shaper(x):
    return np.log((x - SHAPER_B) / SHAPER_A) / SHAPER_SCALE


def inverse_shaper(s):
    return np.exp(s * SHAPER_SCALE) * SHAPER_A + SHAPER_B


def lattice(size):
    """Grid points in file order: red fastest, then green, then blue; shape (size ** 3, 3)."""
    axis = np.linspace(0.0, 1.0, size)
    blue, green, red = np.meshgrid(axis, axis, axis, indexing="ij")
    return np.stack([red.ravel(), green.ravel(), blue.ravel()], axis=-1)


def weights(size, rgb):
    """Trilinear lookup as apply_lut does it, as a sparse matrix: (samples, size ** 3) over nodes in file order."""
    from scipy import sparse

    pos = np.clip(rgb, 0.0, 1.0) * (size - 1)
    lo = np.minimum(np.floor(pos).astype(np.int64), size - 2)
    t = pos - lo
    rows, cols, vals = [], [], []
    index = np.arange(len(rgb))
    for db in (0, 1):
        for dg in (0, 1):
            for dr in (0, 1):
                w = (
                    (t[:, 0] if dr else 1 - t[:, 0])
                    * (t[:, 1] if dg else 1 - t[:, 1])
                    * (t[:, 2] if db else 1 - t[:, 2])
                )
                node = ((lo[:, 2] + db) * size + lo[:, 1] + dg) * size + lo[:, 0] + dr
                rows.append(index), cols.append(node), vals.append(w)
    return sparse.csr_matrix(
        (np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(len(rgb), size**3)
    )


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


def with_greys(samples):
    """The samples and as many again on the grey axis (the first channel of each, repeated), so that greys, the
    colours seen most, come out accurate and neutral."""
    return np.concatenate([samples, np.repeat(samples[:, :1], 3, axis=1)])


def least_squares(w, rows, residual, damp):
    """The change of the node values that best fits w @ change to residual, each sample's error weighted by rows,
    damped towards no change (nodes that no sample reaches keep their value): per output channel, the normal
    equations solved by conjugate gradients with a diagonal preconditioner."""
    from scipy.sparse import diags
    from scipy.sparse.linalg import LinearOperator, cg

    change = np.zeros((w.shape[1], 3))
    for ch in range(3):
        weighted = diags(rows[:, ch] ** 2)
        normal = (w.T @ weighted @ w + damp**2 * diags(np.ones(w.shape[1]))).tocsr()
        inverse_diagonal = 1.0 / normal.diagonal()
        preconditioner = LinearOperator(normal.shape, matvec=lambda x, d=inverse_diagonal: d * x)
        change[:, ch], _ = cg(
            normal, w.T @ (rows[:, ch] ** 2 * residual[:, ch]), rtol=1e-10, maxiter=5000, M=preconditioner
        )
    return change


def fit_to_aces(inverse, size, rnd):
    """Table for rec709_to_aces2065_1: shaper code of Rec.709 -> ACES2065-1."""
    table = run(inverse, np.clip(inverse_shaper(lattice(size)), 0.0, 1.0))
    own = table.copy()
    codes = with_greys(rnd.uniform(0.0, shaper(1.0), (SAMPLES_PER_CELL * (size - 1) ** 3, 3)))
    # the function clips its result to [0, 1]: that is the target
    target = np.clip(run(inverse, np.clip(inverse_shaper(codes), 0.0, 1.0)), 0.0, 1.0)
    w = weights(size, codes)
    rows = 1.0 / (target + 0.01)  # error relative to the value, so that shadows count as much as highlights
    table += least_squares(w, rows, target - w @ table, 1e-3)
    # A result past the clip where the target lies there too is right whatever its value: fit again on the others.
    for _ in range(3):
        result = w @ table
        clipped = ((result >= 1.0) & (target >= 1.0)) | ((result <= 0.0) & (target <= 0.0))
        table += least_squares(w, np.where(clipped, 0.0, rows), target - result, 1e-3)
    # Nodes where the transform itself lies past the clip stay past it, so that results there clip as they should.
    return np.where(own >= 1.0, np.maximum(table, 1.0), np.where(own <= 0.0, np.minimum(table, 0.0), table))


def fit_to_rec709(forward, size, rnd):
    """Table for aces2065_1_to_rec709: ACES2065-1 -> shaper code of Rec.709."""
    low, high = shaper(0.0), shaper(1.0)  # codes outside give values the module clips anyway
    table = shaper(np.clip(run(forward, lattice(size)), 0.0, 1.0))
    count = SAMPLES_PER_CELL * (size - 1) ** 3
    # half uniform, half spread evenly over stops down to 2^-12, so that every shadow cell is sampled
    aces = with_greys(
        np.concatenate(
            [rnd.uniform(0.0, 1.0, (count // 2, 3)), np.exp2(rnd.uniform(-12.0, 0.0, (count // 2, 3)))]
        )
    )
    target = np.clip(run(forward, aces), 0.0, 1.0)
    w = weights(size, aces)

    def error(candidate):
        return np.square(np.clip(inverse_shaper(w @ candidate), 0.0, 1.0) - target).sum()

    # Start: the codes fitted with each sample weighted by the slope of the inverse shaper at its target, so that
    # the error counts roughly as a display error.
    rows = SHAPER_SCALE * (target + 0.01)
    table = np.clip(table + least_squares(w, rows, shaper(target) - w @ table, 1e-3), low, high)
    # Then Levenberg-Marquardt steps on the display error itself, each kept only when it lowers the error.
    damp, best = 1e-2, error(table)
    for _ in range(12):
        value = inverse_shaper(w @ table)
        candidate = np.clip(
            table
            + least_squares(
                w,
                (value - SHAPER_B) * SHAPER_SCALE,
                (target - value) / ((value - SHAPER_B) * SHAPER_SCALE),
                damp,
            ),
            low,
            high,
        )
        candidate_error = error(candidate)
        if candidate_error < best:
            table, best, damp = candidate, candidate_error, damp / 3
        else:
            damp *= 10
    return table


def write_cube(path, title, header, table, size):
    lines = [f'TITLE "{title}"'] + [f"# {line}" for line in header]
    lines += [f"LUT_3D_SIZE {size}", "DOMAIN_MIN 0.0 0.0 0.0", "DOMAIN_MAX 1.0 1.0 1.0"]
    for line in lines:
        if len(line.split()) == 3:
            raise ValueError(f"header line would read as data: {line!r}")
    body = "".join(f"{r:.6f} {g:.6f} {b:.6f}\n" for r, g, b in table)
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(lines) + "\n" + body)


def module_chain(to_aces, to_rec709, size):
    """rec709_to_aces2065_1 and aces2065_1_to_rec709 as filmgrade computes them (float32 shaper, apply_lut)."""

    def rec709_to_aces(x):
        codes = shaper(np.clip(x, 0.0, 1.0).astype(np.float32).astype(np.float64)).astype(np.float32)
        return np.clip(weights(size, codes.astype(np.float64)) @ to_aces, 0.0, 1.0)

    def aces_to_rec709(x):
        return np.clip(inverse_shaper(weights(size, np.clip(x, 0.0, 1.0)) @ to_rec709), 0.0, 1.0)

    return rec709_to_aces, aces_to_rec709


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=33, help="grid points per axis (default 33)")
    parser.add_argument(
        "--out", type=Path, default=Path(__file__).resolve().parent.parent / "src/brimlet/color/lut"
    )
    args = parser.parse_args(argv)
    if args.size < 2:
        parser.error("--size must be at least 2")

    forward, inverse, version = processors()
    rnd = np.random.default_rng(0)
    to_aces = np.round(fit_to_aces(inverse, args.size, rnd), 6)
    to_rec709 = np.round(fit_to_rec709(forward, args.size, rnd), 6)

    common = [
        f"Baked with OpenColorIO {version}, config {CONFIG}",
        f"Output transform: {VIEW} on {DISPLAY}",
        "Shaper code of a Rec.709 value x: ln((x + 1.5e-8) / 1.186e-3) / 12.144",
        "Node values fitted for trilinear lookup by tools/bake_luts.py",
    ]
    args.out.mkdir(parents=True, exist_ok=True)
    write_cube(
        args.out / f"{TO_ACES_NAME}.cube",
        TO_ACES_NAME,
        common + ["Input: shaper code of Rec.709 display values; output: ACES2065-1"],
        to_aces,
        args.size,
    )
    write_cube(
        args.out / f"{TO_REC709_NAME}.cube",
        TO_REC709_NAME,
        common + ["Input: ACES2065-1; output: shaper code of Rec.709 display values"],
        to_rec709,
        args.size,
    )
    print(f"wrote {TO_ACES_NAME}.cube and {TO_REC709_NAME}.cube ({args.size} points) to {args.out}")

    # Check the module's chain against the transform, on inputs the fit has not seen.
    rec709_to_aces, aces_to_rec709 = module_chain(to_aces, to_rec709, args.size)
    check = np.random.default_rng(1)

    def grey(v):
        return np.repeat(np.asarray(v, np.float64)[:, None], 3, axis=1)

    aces = np.concatenate([grey(np.geomspace(0.002, 1.0, 200)), np.exp2(check.uniform(-9, 0, (20000, 3)))])
    rec709 = np.concatenate([grey(np.linspace(0.0, 0.82, 200)), check.uniform(0.0, 0.82, (20000, 3))])
    truth_rec709 = np.clip(run(forward, aces), 0.0, 1.0)
    truth_aces = np.clip(run(inverse, rec709), 0.0, 1.0)
    ok = True
    for name, error in [
        ("ACES -> Rec.709, display error", np.abs(aces_to_rec709(aces) - truth_rec709)),
        (
            "Rec.709 -> ACES, error in stops",
            np.abs(np.log2((rec709_to_aces(rec709) + 1e-3) / (truth_aces + 1e-3))),
        ),
        (
            "Rec.709 -> ACES -> Rec.709, display error",
            np.abs(aces_to_rec709(rec709_to_aces(rec709)) - rec709),
        ),
    ]:
        ok = ok and bool(np.isfinite(error).all())
        print(
            f"{name}: grey max {error[:200].max():.4f}; colours median {np.median(error[200:]):.4f}, "
            f"99% {np.percentile(error[200:], 99):.4f}, max {error[200:].max():.4f}"
        )
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
