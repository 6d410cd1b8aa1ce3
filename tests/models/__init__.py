"""Small networks for brimlet's tests, built in code.

``networks`` makes the ONNX models (and their NumPy twins ``expected_*``);
``engines.build_engine`` turns one into a serialized TensorRT engine.
Face-detector networks belong in ``detector.py``.
"""

from .engines import build_engine
from .networks import (
    OPSET,
    UPSCALER_GAINS,
    expected_recognition,
    expected_restorer,
    expected_swapper,
    expected_upscaler_x2,
    recognition,
    restorer,
    swapper,
    upscaler_x2,
)

__all__ = [
    "OPSET",
    "UPSCALER_GAINS",
    "build_engine",
    "upscaler_x2",
    "recognition",
    "swapper",
    "restorer",
    "expected_upscaler_x2",
    "expected_recognition",
    "expected_swapper",
    "expected_restorer",
]
