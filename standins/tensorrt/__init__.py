"""CPU stand-in for the parts of TensorRT's Python API that brimlet uses.

Engines are built from ONNX models through the usual builder objects and run on
ONNX Runtime's CPU provider; tensor addresses bound on an execution context are
host addresses (the cupy stand-in keeps "device" arrays in host memory).

Test hooks: ``tensorrt.tensorrt.PLATFORM_HAS_FAST_FP16`` and
``tensorrt.tensorrt.PLATFORM_HAS_FAST_INT8`` (both True) are what
``Builder.platform_has_fast_fp16`` / ``platform_has_fast_int8`` report; a test can
also monkeypatch those properties on ``tensorrt.Builder``.
``tensorrt.tensorrt.ENGINE_IO_ORDER`` (None: the ONNX model's order) makes the
builder list an engine's I/O tensors in another order, as real TensorRT may:
"reversed", or a callable from the names in the model's order to the engine's.
The logger writes to standard error, as TensorRT's does.
"""

from .tensorrt import *  # noqa: F401,F403
from .tensorrt import __all__, __version__  # noqa: F401
