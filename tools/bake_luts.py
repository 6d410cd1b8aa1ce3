#!/usr/bin/env python3
"""Bake the two Rec.709 output-transform LUTs that brimlet.color.filmgrade reads at import.

    python tools/bake_luts.py [--size 65] [--samples 8] [--out src/brimlet/color/lut]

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
second in display values (a linear fit of the codes, then Levenberg-Marquardt through the exponential). Every node
is held towards the transform's own value there (PRIOR), so that nodes few samples reach cannot drift. ACES black
reads one node alone; that node is held within BLACK_TOLERANCE of the transform's black, so black stays display
black. Nodes that no input reaches keep the transform's own value. The script ends with a check of the module's chain against the transform on other samples;
tools/measure_luts.py measures the module itself.

What the lookup cannot undo: in the first cell of the second table (ACES below 1/(size - 1)) an exponential of a
straight line stands in for a curve that stays at black up to ACES 0.002 and then rises steeply, so with black held
black the deepest shadows are off by a few hundredths of display value (65 points halve that cell against 33); the
first table's lattice is coarse in display terms near the top (the log shaper spends its codes on the shadows), and
Rec.709 values above about 0.82 stand for ACES values above 1, which the module clips.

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
# how far from the transform's black ACES black may show
BLACK_TOLERANCE = 0.005
ACES_FLOOR = 0.05
# how strongly a node is held to the transform's own value there, in samples' worth
PRIOR = 1.0
PRIOR_FLOOR = 0.02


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


def least_squares(w, rows, residual, damp, prior=None, pull=None):
    """The change of the node values that best fits w @ change to residual, each sample's error weighted by rows,
    damped towards no change (nodes that no sample reaches keep their value) and, with prior (a weight per node and
    channel), pulled by pull (a change per node and channel): per output channel, the normal equations solved by
    conjugate gradients with a diagonal preconditioner."""
    from scipy.sparse import diags
    from scipy.sparse.linalg import LinearOperator, cg

    change = np.zeros((w.shape[1], 3))
    for ch in range(3):
        weighted = diags(rows[:, ch] ** 2)
        extra = damp**2 + (0.0 if prior is None else prior[:, ch] ** 2)
        normal = (w.T @ weighted @ w + diags(extra * np.ones(w.shape[1]))).tocsr()
        rhs = w.T @ (rows[:, ch] ** 2 * residual[:, ch])
        if prior is not None:
            rhs = rhs + prior[:, ch] ** 2 * pull[:, ch]
        inverse_diagonal = 1.0 / normal.diagonal()
        preconditioner = LinearOperator(normal.shape, matvec=lambda x, d=inverse_diagonal: d * x)
        change[:, ch], _ = cg(normal, rhs, rtol=1e-7, maxiter=400, M=preconditioner)
    return change


def node_prior(slope, own):
    """How strongly each node is held to its own value, in the units of the error: the curve's slope there, but never
    below a floor, so that nodes where the curve is flat (codes of display black) are held too."""
    return PRIOR * np.maximum(np.abs(slope(own)), PRIOR_FLOOR)


def fit(w, table, curve, slope, target, weight, low, high, bound=None, centre=None, steps=14):
    """Levenberg-Marquardt fit of the node values so that clip(curve(w @ table), 0, 1) matches target, the error of
    each sample and channel counted with weight. A result past the clip where the target lies there too is right whatever its value, and counts for nothing. Each node is held
    towards centre (the transform's own value there; by default the starting table), so that nodes few samples reach
    stay sound. Node values are kept in [low, high]; bound(table) may narrow that further."""

    def project(candidate):
        candidate = np.clip(candidate, low, high)
        return bound(candidate) if bound is not None else candidate

    def residual(candidate):
        value = curve(w @ candidate)
        free = ((value >= 1.0) & (target >= 1.0)) | ((value <= 0.0) & (target <= 0.0))
        return np.where(free, 0.0, target - value), value, free

    table = project(table)
    start = table if centre is None else centre
    prior = node_prior(slope, start)
    damp = 1e-2

    def objective(candidate, r):
        return np.sum(weight * r**2) + np.sum((prior * (candidate - start)) ** 2)

    for _ in range(steps):
        r, value, free = residual(table)
        best = objective(table, r)
        d = np.where(free, 0.0, slope(w @ table))
        rows = np.sqrt(weight) * np.maximum(np.abs(d), 1e-9)
        change = least_squares(w, rows, r / np.where(d == 0.0, 1.0, d), damp, prior, start - table)
        candidate = project(table + change)
        if objective(candidate, residual(candidate)[0]) < best:
            table, damp = candidate, max(damp / 3, 1e-5)
        else:
            damp *= 10
    return table


def rec709_samples(size, rnd, per_cell):
    """Rec.709 display values for the first table: half uniform, as colours come; half uniform in shaper code, so
    that every shadow cell is sampled; and as many again on the grey axis."""
    count = per_cell * (size - 1) ** 3
    x = np.concatenate(
        [
            rnd.uniform(0.0, 1.0, (count // 2, 3)),
            inverse_shaper(rnd.uniform(shaper(0.0), shaper(1.0), (count // 2, 3))),
        ]
    )
    return with_greys(np.clip(x, 0.0, 1.0))


def aces_samples(size, rnd, per_cell):
    """ACES2065-1 values for the second table: half uniform, half spread evenly over stops down to 2^-12, as many
    again on the grey axis, and black."""
    count = per_cell * (size - 1) ** 3
    aces = np.concatenate(
        [rnd.uniform(0.0, 1.0, (count // 2, 3)), np.exp2(rnd.uniform(-12.0, 0.0, (count // 2, 3)))]
    )
    return np.concatenate([with_greys(aces), np.zeros((1, 3))])


def fit_to_aces(inverse, size, rnd, per_cell=SAMPLES_PER_CELL):
    """Table for rec709_to_aces2065_1: shaper code of Rec.709 -> ACES2065-1."""
    table = run(inverse, np.clip(inverse_shaper(lattice(size)), 0.0, 1.0))
    own = table.copy()
    x = rec709_samples(size, rnd, per_cell)
    # the module's shaper runs in float32
    codes = shaper(x.astype(np.float32).astype(np.float64)).astype(np.float32).astype(np.float64)
    # the function clips its result to [0, 1]: that is the target
    target = np.clip(run(inverse, x), 0.0, 1.0)
    w = weights(size, codes)
    # errors relative to the value, so that shadows, which the display shows steeply, count as well as highlights
    rows = 1.0 / (target + ACES_FLOOR)
    table += least_squares(w, rows, target - w @ table, 1e-3)
    # A result past the clip where the target lies there too is right whatever its value: fit again on the others.
    for _ in range(3):
        result = w @ table
        clipped = ((result >= 1.0) & (target >= 1.0)) | ((result <= 0.0) & (target <= 0.0))
        table += least_squares(w, np.where(clipped, 0.0, rows), target - result, 1e-3)
    # Nodes where the transform itself lies past the clip stay past it, so that results there clip as they should.
    return np.where(own >= 1.0, np.maximum(table, 1.0), np.where(own <= 0.0, np.minimum(table, 0.0), table))


def fit_to_rec709(forward, size, rnd, per_cell=SAMPLES_PER_CELL):
    """Table for aces2065_1_to_rec709: ACES2065-1 -> shaper code of Rec.709."""
    low, high = shaper(0.0), shaper(1.0)  # codes outside give values the module clips anyway
    table = shaper(np.clip(run(forward, lattice(size)), 0.0, 1.0))
    aces = aces_samples(size, rnd, per_cell)
    target = np.clip(run(forward, aces), 0.0, 1.0)
    weight = np.ones_like(target)
    weight[-1] = 1e4  # black
    # Black stays display black: the node at ACES (0, 0, 0) is the only one a black pixel reads.
    black = shaper(np.clip(run(forward, np.zeros((1, 3))), 0.0, 1.0)[0] + BLACK_TOLERANCE)

    def bound(candidate):
        candidate[0] = np.minimum(candidate[0], black)
        return candidate

    w = weights(size, aces)
    slope = lambda v: (inverse_shaper(v) - SHAPER_B) * SHAPER_SCALE  # noqa: E731
    # Start: the codes fitted with each sample weighted by the slope of the inverse shaper at its target, so that the
    # error counts roughly as a display error (a linear fit: the exponential's own steps are blind where it is flat).
    own = table
    rows = SHAPER_SCALE * (target + 0.01) * np.sqrt(weight)
    prior = node_prior(slope, own)
    table = table + least_squares(w, rows, shaper(target) - w @ table, 1e-3, prior, np.zeros_like(table))
    return fit(w, table, inverse_shaper, slope, target, weight, low, high, bound, centre=own)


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
    parser.add_argument("--size", type=int, default=65, help="grid points per axis (default 65)")
    parser.add_argument(
        "--out", type=Path, default=Path(__file__).resolve().parent.parent / "src/brimlet/color/lut"
    )
    parser.add_argument(
        "--samples",
        type=int,
        default=SAMPLES_PER_CELL,
        help=f"fit samples per lattice cell (default {SAMPLES_PER_CELL})",
    )
    args = parser.parse_args(argv)
    if args.size < 2:
        parser.error("--size must be at least 2")

    forward, inverse, version = processors()
    rnd = np.random.default_rng(0)
    to_aces = np.round(fit_to_aces(inverse, args.size, rnd, args.samples), 6)
    to_rec709 = np.round(fit_to_rec709(forward, args.size, rnd, args.samples), 6)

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
