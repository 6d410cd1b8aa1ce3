"""gaussian_blur against OpenCV's Gaussian filters on a 1920 x 1080 float32 image.

    .venv/bin/python bench/bench_gaussian.py [--repeat N]

Without BRIMLET_GPU=1 the blur runs on the CuPy stand-in, whose kernels are compiled for the host and run one
thread after another: the numbers are informative only, since the kernels are written for the GPU. The stand-in's
kernel cache is warmed before timing, and every timed blur waits for its stream, so a GPU run measures finished work.
"""

import argparse
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "src")] + (
    [] if os.environ.get("BRIMLET_GPU") == "1" else [str(ROOT / "standins")]
)

import cupy as cp  # noqa: E402
import cv2  # noqa: E402
import numpy as np  # noqa: E402

from brimlet.filter.gaussian import GaussianBlur, gaussian_blur, get_gaussian_kernel  # noqa: E402

SIZES = (5, 15, 31)
SIGMA_OF = {5: 1.1, 15: 2.6, 31: 5.0}


def best_of(fn, repeat):
    fn()  # warm-up: kernel compilation, allocator pools
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    host = rng.random((1080, 1920, 3), dtype=np.float32)
    device = cp.asarray(host)
    stream = cp.cuda.get_current_stream()

    print(f"1920 x 1080 x 3 float32, best of {args.repeat} (ms); ratio = brimlet / OpenCV")
    print(
        f"{'ksize':>5} {'sigma':>5} {'gaussian_blur':>14} {'GaussianBlur':>13} {'cv2.GaussianBlur':>17} "
        f"{'cv2.sepFilter2D':>16} {'vs Gaussian':>12} {'vs sep':>8} {'max |diff|':>11}"
    )
    for ksize in SIZES:
        sigma = SIGMA_OF[ksize]
        taps = cp.asnumpy(get_gaussian_kernel(ksize, sigma)).astype(np.float64)
        taps /= taps.sum()
        cache = GaussianBlur()

        def ours():
            out = gaussian_blur(device, ksize, sigma)
            stream.synchronize()
            return out

        def cached():
            out = cache.get(device, ksize, sigma)
            stream.synchronize()
            return out

        t_ours = best_of(ours, args.repeat)
        t_cached = best_of(cached, args.repeat)
        t_cv = best_of(
            lambda: cv2.GaussianBlur(host, (ksize, ksize), sigma, borderType=cv2.BORDER_REPLICATE),
            args.repeat,
        )
        t_sep = best_of(
            lambda: cv2.sepFilter2D(host, cv2.CV_32F, taps, taps, borderType=cv2.BORDER_REPLICATE),
            args.repeat,
        )
        expected = np.clip(
            cv2.sepFilter2D(host, cv2.CV_32F, taps, taps, borderType=cv2.BORDER_REPLICATE), 0, 1
        )
        diff = float(np.abs(cp.asnumpy(ours()) - expected).max())
        print(
            f"{ksize:>5} {sigma:>5} {t_ours * 1e3:>14.1f} {t_cached * 1e3:>13.1f} {t_cv * 1e3:>17.1f} "
            f"{t_sep * 1e3:>16.1f} {t_ours / t_cv:>11.1f}x {t_ours / t_sep:>7.1f}x {diff:>11.1e}"
        )


if __name__ == "__main__":
    main()
