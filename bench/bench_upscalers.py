"""Per-frame time of the two upscalers against ONNX Runtime's InferenceSession.run called directly on the same
model and the same frame (already laid out as the network's 1 x 3 x H x W input), at two frame sizes.

The upscalers add their pre- and post-processing copies to the run (frame -> input buffer, output -> result frame)
and nothing else; the goal is a ratio of at most 1.1. The test network costs about as much as one copy of its
output, so on machines without a GPU, where the CPU stand-ins run both sides, those copies weigh far more than
they do beside a real network on a GPU; the TensorRT stand-in also copies tensors in and out of ONNX Runtime
itself. A second table therefore also gives the peer the same layout work, done in NumPy as a caller would.
"""

import timeit
import warnings

import common  # noqa: F401  (sets sys.path)
import cupy as cp
import numpy as np
import onnxruntime as ort

from brimlet.upscale.core.onnx import OnnxUpscaler
from brimlet.upscale.core.trt import TrtUpscaler
from tests.models import build_engine, upscaler_x2

SIZES = [(256, 256), (1024, 1024)]


def side_by_side(fns, rounds=9):
    """Best time of one call of each function; every round times each of them in turn, so that the load of a busy
    machine weighs on all of them alike."""
    numbers = [timeit.Timer(fn).autorange()[0] for fn in fns]
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, (fn, number) in enumerate(zip(fns, numbers)):
            best[i] = min(best[i], timeit.timeit(fn, number=number) / number)
    return best


def main():
    warnings.filterwarnings("ignore", message="Specified provider")
    rows, laid_out = [], []
    for height, width in SIZES:
        model = upscaler_x2(height=height, width=width).SerializeToString()
        host = np.random.default_rng(0).random((height, width, 3), dtype=np.float32)
        frame = cp.asarray(host)
        tensor = np.ascontiguousarray(host[:, :, ::-1].transpose(2, 0, 1)[None])

        session = ort.InferenceSession(model, providers=["CPUExecutionProvider"])

        def peer_with_layout():
            planes = np.ascontiguousarray(host[:, :, ::-1].transpose(2, 0, 1)[None])
            out = session.run(None, {"input": planes})[0]
            return np.ascontiguousarray(out[0, ::-1].transpose(1, 2, 0))

        onnx_up = OnnxUpscaler(model_bytes=model)
        trt_up = TrtUpscaler(model_bytes=build_engine(model))
        peer, peer_laid_out, *ours = side_by_side(
            [
                lambda: session.run(None, {"input": tensor}),
                peer_with_layout,
                lambda: onnx_up.get(frame),
                lambda: trt_up.get(frame),
            ]
        )
        for name, seconds in zip(["OnnxUpscaler", "TrtUpscaler"], ours):
            rows.append((f"{name}.get {height} x {width}", seconds, peer))
            laid_out.append((f"{name}.get {height} x {width}", seconds, peer_laid_out))
    common.report("per frame against InferenceSession.run (goal: ratio <= 1.1)", rows)
    common.report("per frame against InferenceSession.run with the layout copies done in NumPy", laid_out)


if __name__ == "__main__":
    main()
