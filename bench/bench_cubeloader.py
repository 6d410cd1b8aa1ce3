"""cubeloader on a 65-point .cube file (274,625 data lines): parsing against colour-science's .cube reader and a
straightforward pure-Python parser, and the cache hit against the parse, split into its two parts (the MD5 of the
file, which is the key, and the load of the table); the parse with a crowded cache folder (every write looks
through it for temporary files that killed writers left); then the import of filmgrade, which reads its two tables.

Goals: at least 20 times faster than colour-science's reader, and at least 300 MB of .cube text per second, hashing
and cache write included. colour-science is optional (``pip install colour-science``); without it that row is
skipped.
"""

import hashlib
import os
import subprocess
import sys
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
    """What every parse does besides the parse proper, the cache write and the MD5 (which runs beside those two),
    the same way in Python: existence test, cache directory, reading the bytes, the ASCII test (ASCII text is parsed
    from the bytes, undecoded) and the device table."""
    import cupy as cp
    from platformdirs import user_cache_dir

    os.path.exists(path)
    cache_dir = user_cache_dir(appauthor=False, appname="brimlet", ensure_exists=True, version="1")
    os.makedirs(cache_dir, exist_ok=True)
    with open(path, "rb") as f:
        data = f.read()
    key = "0" * 32
    data.isascii()
    table = cp.zeros((SIZE, SIZE, SIZE, 3), dtype=cp.float32)
    table.set(np.zeros((SIZE, SIZE, SIZE, 3), np.float32))
    return os.path.join(cache_dir, key + ".npy")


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
        hit = common.per_call(lambda: cubeloader(path))
        rows.append(("cache hit vs parse", hit, ours))

        common.report(
            f"cubeloader, {SIZE}-point .cube file, {megabytes:.1f} MB (ratio < 1: brimlet is faster)", rows
        )
        print(
            f"  parse throughput (use_cache=False, hashing and cache write included): "
            f"{megabytes / ours:.0f} MB/s (goal: at least 300)"
        )
        fixed = common.per_call(lambda: required_steps(path), repeat=5)
        digest = common.per_call(lambda: hashlib.md5(open(path, "rb").read()).hexdigest(), repeat=5)
        print(
            f"  of which the steps around the parse (read, ASCII test, device table): {fixed * 1e3:.1f} ms; the parse "
            f"and the cache write with the MD5 beside them: {(ours - fixed) * 1e3:.1f} ms (reading the file and its "
            f"MD5 alone: {digest * 1e3:.1f} ms)"
        )
        for label, mine, peer in rows:
            if label.startswith("parse vs colour"):
                print(f"  speed-up over colour-science: {peer / mine:.1f}x (goal: at least 20x)")

        import cupy as cp

        def md5():
            with open(path, "rb") as f:
                return hashlib.md5(f.read()).hexdigest()

        cache_path = os.path.join(os.environ["XDG_CACHE_HOME"], "brimlet", "1", md5() + ".npy")
        key, load = common.per_call(md5), common.per_call(lambda: cp.load(cache_path))
        print(
            f"  cache hit: {hit * 1e3:.1f} ms = MD5 of the file {key * 1e3:.1f} ms + load of the table "
            f"{load * 1e3:.1f} ms + the rest {(hit - key - load) * 1e3:.1f} ms"
        )
        crowded_cache(path, ours)
        filmgrade_import(tmp)


def crowded_cache(path, ours, count=5000):
    """A write looks through the cache folder for temporary files that killed writers left: the parse with
    `count` other files in the folder, against the parse with the folder as the runs above left it."""
    from brimlet.color.cubeloader import cubeloader

    folder = os.path.join(os.environ["XDG_CACHE_HOME"], "brimlet", "1")
    for i in range(count):
        open(os.path.join(folder, f"{i:032x}.npy"), "wb").close()
    crowded = common.per_call(lambda: cubeloader(path, use_cache=False), repeat=5)
    print(
        f"  parse with {count} other files in the cache folder: {crowded * 1e3:.1f} ms "
        f"({(crowded - ours) * 1e3:+.1f} ms against the near-empty folder)"
    )


def filmgrade_import(tmp):
    """Import of brimlet.color.filmgrade in a fresh interpreter, with an empty cache (both tables parsed and cached)
    and with a warm one (both loaded from the cache)."""
    code = (
        "import time, sys\n"
        "t = time.perf_counter()\n"
        "import brimlet.color.filmgrade as fg\n"
        "print(time.perf_counter() - t, fg.rrt_lut.shape[0], fg.inv_rrt_lut.shape[0])\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))

    def once(cache):
        env["XDG_CACHE_HOME"] = cache
        out = subprocess.run(
            [sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True
        )
        seconds, *sizes = out.stdout.split()
        return float(seconds), sizes

    # what the package's own modules cost to import, without the tables
    base = subprocess.run(
        [
            sys.executable,
            "-c",
            code.replace(
                "brimlet.color.filmgrade as fg",
                "brimlet.color.apply_lut, brimlet.utils.valuekinds, brimlet.color.cubeloader",
            ).replace(", fg.rrt_lut.shape[0], fg.inv_rrt_lut.shape[0]", ""),
        ],
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    cold = min(once(tempfile.mkdtemp(dir=tmp))[0] for _ in range(3))
    warm_cache = tempfile.mkdtemp(dir=tmp)
    _, sizes = once(warm_cache)
    warm = min(once(warm_cache)[0] for _ in range(3))
    print(
        f"filmgrade import ({'/'.join(sizes)}-point tables): empty cache {cold * 1e3:.0f} ms, warm cache "
        f"{warm * 1e3:.0f} ms; the modules it imports, without the tables: {float(base.stdout) * 1e3:.0f} ms"
    )


if __name__ == "__main__":
    main()
