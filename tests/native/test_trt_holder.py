"""The TensorRT holder that TrtUpscaler, TrtFaceDetection, TrtFaceEmbedding and TrtFaceSwap share, once per class."""

import functools
import pathlib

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


LOAD_LINES = {
    "upscaler": "engine loaded \u2714  tensors:",
    "detector": "face detection engine loaded \u2714  tensors:",
    "embedder": "face embedding engine loaded \u2714  tensors:",
    "swapper": "face swap engine loaded \u2714  tensors:",
}

# class, one run, the engine's tensors as a failed run names them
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


class CountingContext:
    """An execution context that counts the runs it is asked to enqueue."""

    def __init__(self, ctx):
        self._ctx = ctx
        self.enqueued = 0

    def __getattr__(self, name):
        return getattr(self._ctx, name)

    def execute_async_v3(self, stream_handle):
        self.enqueued += 1
        return self._ctx.execute_async_v3(stream_handle)


@pytest.mark.parametrize("kind", CLASSES)
def test_a_run_that_tensorrt_could_not_enqueue_is_an_error_naming_the_tensors(kind, capsys):
    cls, run, tensors = CLASSES[kind]
    obj = cls(model_bytes=engine(kind))
    # a context with no tensor addresses set on it: TensorRT says why, and does not enqueue the run
    bound, obj.ctx = obj.ctx, CountingContext(obj.engine.create_execution_context())
    with pytest.raises(RuntimeError, match="^TensorRT could not run the engine") as info:
        run(obj)
    assert obj.ctx.enqueued == 1
    assert tensors in str(info.value)
    assert "[TRT] [E]" in capsys.readouterr().err
    # the object runs again once its context does
    obj.ctx = bound
    run(obj)


@pytest.mark.parametrize("kind", CLASSES)
def test_construction_prints_the_load_line_first(kind, capsys):
    obj = CLASSES[kind][0](model_bytes=engine(kind))
    assert capsys.readouterr().out.splitlines()[0] == f"{LOAD_LINES[kind]} {obj.engine}"


@pytest.mark.parametrize("kind", CLASSES)
def test_a_path_wins_over_bytes(kind, tmp_path):
    path = tmp_path / f"{kind}.engine"
    path.write_bytes(engine(kind))
    obj = CLASSES[kind][0](model_path=str(path), model_bytes=b"never read as an engine")
    assert sorted(obj.engine) == sorted(obj.d_inputs.keys() | obj.d_outputs.keys())


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({}, ValueError, "^model_bytes must be provided if model_path is not specified$"),
        ({"model_bytes": b"x", "device_id": True}, TypeError, "device_id"),
        ({"model_bytes": b"x", "device_id": None}, TypeError, "device_id"),
        ({"model_bytes": bytearray(b"x")}, TypeError, "model_bytes"),
        ({"model_path": pathlib.Path("x.engine")}, TypeError, "model_path"),
        ({"model_path": "no/such/file.engine"}, FileNotFoundError, None),
        # TensorRT logs why it yields no engine, and there is then no engine to make a context from
        ({"model_bytes": b"not an engine"}, AttributeError, "create_execution_context"),
    ],
    ids=[
        "no-model",
        "device-bool",
        "device-none",
        "bytearray",
        "path-object",
        "missing-file",
        "not-an-engine",
    ],
)
@pytest.mark.parametrize("kind", CLASSES)
def test_construction_errors(kind, kwargs, error, message):
    with pytest.raises(error, match=message):
        CLASSES[kind][0](**kwargs)


@pytest.mark.parametrize("kind", CLASSES)
def test_the_engine_device_is_current_only_while_constructing(kind, monkeypatch):
    monkeypatch.setenv("BRIMLET_STANDIN_DEVICES", "2")
    if cp.cuda.runtime.getDeviceCount() < 2:
        pytest.skip(
            "needs two devices: on device 0 alone, leaving the device context cannot be told from staying"
        )
    cls = CLASSES[kind][0]
    obj = cls(model_bytes=engine(kind), device_id=1)
    assert cp.cuda.runtime.getDevice() == 0
    assert {a.device.id for a in [*obj.d_inputs.values(), *obj.d_outputs.values()]} == {1}
    # also when the construction fails inside the context
    with pytest.raises(ValueError):
        cls(device_id=1)
    assert cp.cuda.runtime.getDevice() == 0
