"""The TensorRT holder that TrtUpscaler, TrtFaceDetection, TrtFaceEmbedding and TrtFaceSwap share, once per class."""

import functools

import cupy as cp
import pytest

from brimlet.face.facefinder import TrtFaceDetection
from brimlet.face.faceprint import TrtFaceEmbedding
from brimlet.face.facetrader import TrtFaceSwap
from brimlet.upscale.core.trt import TrtUpscaler
from tests.models import build_engine, recognition, swapper, upscaler_x2
from tests.models.detector import detector


@functools.lru_cache(maxsize=None)
def engine(kind):
    return build_engine(
        {"upscaler": upscaler_x2, "detector": detector, "embedder": recognition, "swapper": swapper}[kind]()
    )


# class, engine, one run, the engine's tensors as the failure names them
CLASSES = {
    "upscaler": (
        TrtUpscaler,
        lambda obj: obj.get(cp.zeros((16, 16, 3), cp.float32)),
        "input 'input' (1, 3, 16, 16) float32, output 'output' (1, 3, 32, 32) float32",
    ),
    "detector": (
        TrtFaceDetection,
        lambda obj: obj.get(cp.zeros((640, 640, 3), cp.float32)),
        "input 'input' (1, 3, 640, 640) float32, output 'score_8' (12800, 1) float32, output 'score_16'",
    ),
    "embedder": (
        TrtFaceEmbedding,
        lambda obj: obj.forward(cp.zeros((1, 3, 112, 112), cp.float32)),
        "input 'input' (1, 3, 112, 112) float32, output 'embedding' (1, 512) float32",
    ),
    "swapper": (
        TrtFaceSwap,
        lambda obj: obj.forward(cp.zeros((1, 3, 128, 128), cp.float32), cp.zeros((1, 512), cp.float32)),
        "input 'target' (1, 3, 128, 128) float32, input 'source' (1, 512) float32, "
        "output 'output' (1, 3, 128, 128) float32",
    ),
}


class RefusingContext:
    """An execution context whose enqueue TensorRT refuses, as it does when it cannot enqueue the work."""

    def __init__(self, ctx):
        self._ctx = ctx
        self.enqueued = 0

    def __getattr__(self, name):
        return getattr(self._ctx, name)

    def execute_async_v3(self, stream_handle):
        self.enqueued += 1
        return False


@pytest.mark.parametrize("kind", CLASSES)
def test_a_run_that_tensorrt_could_not_enqueue_is_an_error_naming_the_tensors(kind):
    cls, run, tensors = CLASSES[kind]
    obj = cls(model_bytes=engine(kind))
    obj.ctx = refusing = RefusingContext(obj.ctx)
    with pytest.raises(RuntimeError, match="^TensorRT could not run the engine") as info:
        run(obj)
    assert refusing.enqueued == 1
    assert tensors in str(info.value)
    # the object still runs once TensorRT takes the work again
    obj.ctx = refusing._ctx
    run(obj)


@pytest.mark.parametrize("kind", CLASSES)
def test_tensorrt_refuses_to_run_with_an_output_left_without_memory(kind, capsys):
    cls, run, _ = CLASSES[kind]
    obj = cls(model_bytes=engine(kind))
    name, array = next(iter(obj.d_outputs.items()))
    obj.ctx.set_tensor_address(name, 0)
    with pytest.raises(RuntimeError, match=f"^TensorRT could not run the engine .*output '{name}'"):
        run(obj)
    assert "[TRT] [E]" in capsys.readouterr().err  # TensorRT's own reason
    obj.ctx.set_tensor_address(name, array.data.ptr)
    run(obj)
