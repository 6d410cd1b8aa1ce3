"""cubeloader on a 65-point .cube file (274,625 data lines): parsing against colour-science's .cube reader and a
straightforward pure-Python parser, and the cache hit against the parse.

Goals: at least 20 times faster than colour-science's reader, and at least 300 MB of .cube text per second.
colour-science is optional (``pip install colour-science``); without it that row is skipped.
"""

import os
import tempfile

import common
import numpy as np

SIZE = 65


def write_cube(path, size):
    axis = np.linspace(0.0, 1.0, size)
    blue, green, red = np.meshgrid(axis, axis, axis, indexing="ij")
    rgb = np.stack([red.ravel(), green.ravel(), blue.ravel()], axis=-1)
    # a smooth, non-trivial table: a soft S-curve with some channel mixing
    table = 0.5 - 0.5 * np.cos(np.pi * (0.8 * rgb + 0.2 * rgb[:, [1, 2, 0]]))
    with open(path, "w", newline="\n") as f:
        f.write('TITLE "bench"\n')
        f.write(f"LUT_3D_SIZE {size}\nDOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 1.0 1.0 1.0\n")
        f.write("".join(f"{r:.6f} {g:.6f} {b:.6f}\n" for r, g, b in table))


def python_cubeloader(path):
    """The plain way: read the lines, find the size, split and convert each data line."""
    with open(path) as f:
        lines = f.readlines()
    size = None
    for line in lines:
        if line.startswith("LUT_3D_SIZE"):
            size = int(line.split()[1])
            break
    lut = np.zeros((size, size, size, 3), np.float32)
    k = 0
    for line in lines:
        parts = line.split()
        if len(parts) == 3:
            lut[k % size, (k // size) % size, k // (size * size)] = [float(p) for p in parts]
            k += 1
    return lut


def required_steps(path):
    """What every parse does besides the parse proper, the same way in Python: existence test, cache directory,
    reading the bytes, MD5, the ASCII test (ASCII text is parsed from the bytes, undecoded), the device table, and
    writing the cache file."""
    import hashlib

    import cupy as cp
    from platformdirs import user_cache_dir

    os.path.exists(path)
    cache_dir = user_cache_dir(appauthor=False, appname="brimlet", ensure_exists=True, version="1")
    os.makedirs(cache_dir, exist_ok=True)
    with open(path, "rb") as f:
        data = f.read()
    key = hashlib.md5(data).hexdigest()
    data.isascii()
    table = cp.zeros((SIZE, SIZE, SIZE, 3), dtype=cp.float32)
    table.set(np.zeros((SIZE, SIZE, SIZE, 3), np.float32))
    cp.save(os.path.join(cache_dir, key + ".npy"), table)


def main():
    with tempfile.TemporaryDirectory(prefix="bench-cube-") as tmp:
        os.environ["XDG_CACHE_HOME"] = os.path.join(tmp, "cache")
        from brimlet.color.cubeloader import cubeloader

        path = os.path.join(tmp, "bench.cube")
        write_cube(path, SIZE)
        megabytes = os.path.getsize(path) / 1e6

        ours = common.per_call(lambda: cubeloader(path, use_cache=False), repeat=5)
        reference = cubeloader(path, use_cache=False).get()
        rows = []

        try:
            import warnings

            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                from colour.io import read_LUT_IridasCube
        except ImportError:
            print("colour-science not installed: its row is skipped")
        else:
            lut = read_LUT_IridasCube(path)
            # colour keeps the table as [red, green, blue] too
            np.testing.assert_allclose(lut.table, reference, atol=1e-6)
            rows.append(
                (
                    "parse vs colour.io.read_LUT_IridasCube",
                    ours,
                    common.per_call(lambda: read_LUT_IridasCube(path), number=1, repeat=3),
                )
            )

        np.testing.assert_array_equal(python_cubeloader(path), reference)
        rows.append(
            (
                "parse vs pure-Python parser",
                ours,
                common.per_call(lambda: python_cubeloader(path), number=1, repeat=3),
            )
        )

        cubeloader(path)  # writes the cache
        rows.append(("cache hit vs parse", common.per_call(lambda: cubeloader(path)), ours))

        common.report(
            f"cubeloader, {SIZE}-point .cube file, {megabytes:.1f} MB (ratio < 1: brimlet is faster)", rows
        )
        print(
            f"  parse throughput (use_cache=False, hashing and cache write included): "
            f"{megabytes / ours:.0f} MB/s (goal: at least 300)"
        )
        fixed = common.per_call(lambda: required_steps(path), repeat=5)
        print(
            f"  of which the steps around the parse (read, MD5, ASCII test, device table, cache write): "
            f"{fixed * 1e3:.1f} ms; the parse proper: {(ours - fixed) * 1e3:.1f} ms, "
            f"{megabytes / max(ours - fixed, 1e-9):.0f} MB/s"
        )
        for label, mine, peer in rows:
            if label.startswith("parse vs colour"):
                print(f"  speed-up over colour-science: {peer / mine:.1f}x (goal: at least 20x)")


if __name__ == "__main__":
    main()
