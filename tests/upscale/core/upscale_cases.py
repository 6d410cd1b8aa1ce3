"""Frames, models and the ONNX Runtime reference shared by the upscaler tests."""

import cupy as cp
import numpy as np
import onnxruntime as ort
import pytest

SIZE = 16  # height and width of the fixed-shape test networks


def make_frame(shape, dtype=np.float32, seed=0):
    """A device frame of random values: [0, 1) for floats, 0..255 for uint8."""
    rng = np.random.default_rng(seed)
    host = rng.integers(0, 256, shape).astype(dtype) if dtype == np.uint8 else rng.random(shape).astype(dtype)
    return cp.asarray(host)


def reference(model_bytes, frame):
    """What ONNX Runtime run directly gives for the frame, laid out as the upscalers lay out their results."""
    host = cp.asnumpy(frame).astype(np.float32)
    planes = np.stack([host] * 3) if host.ndim == 2 else host[:, :, 2::-1].transpose(2, 0, 1)
    session = ort.InferenceSession(model_bytes, providers=["CPUExecutionProvider"])
    out = session.run(None, {session.get_inputs()[0].name: planes[None]})[0][0].transpose(1, 2, 0)
    return np.concatenate([out[:, :, 2::-1], out[:, :, 3:]], axis=2)


# Frames whose results must agree with the reference: B, G, R, a fourth channel that is ignored, uint8 values
# that reach the network unscaled, and a plane fed to all three channels.
AGREEING_FRAMES = [
    pytest.param((SIZE, SIZE, 3), np.float32, id="bgr"),
    pytest.param((SIZE, SIZE, 4), np.float32, id="bgra"),
    pytest.param((SIZE, SIZE, 3), np.uint8, id="uint8"),
    pytest.param((SIZE, SIZE), np.float32, id="plane"),
]

# Frames that are refused, and how: a missing dimension or a plane too narrow for the channel rules fails with
# the IndexError of the array library; a frame with a channel count no rule copies is refused outright.
BAD_FRAMES = [
    pytest.param((SIZE,), IndexError, id="one-dimension"),
    pytest.param((SIZE, 1), IndexError, id="plane-width-1"),
    pytest.param((SIZE, 2), IndexError, id="plane-width-2"),
    pytest.param((SIZE, 3), IndexError, id="plane-width-3"),
    pytest.param((SIZE, 4), IndexError, id="plane-width-4"),
    pytest.param((SIZE, SIZE, 2), ValueError, id="two-channels"),
    pytest.param((SIZE, SIZE, 5), ValueError, id="five-channels"),
]
