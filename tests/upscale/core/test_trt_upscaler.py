import cupy as cp
import numpy as np
import pytest
import tensorrt as trt

from brimlet.upscale.core.trt import TrtUpscaler
from tests.models import build_engine, upscaler_x2
from tests.upscale.core.upscale_cases import AGREEING_FRAMES, BAD_FRAMES, SIZE, make_frame, reference


@pytest.fixture(scope="module")
def x2_onnx():
    return upscaler_x2().SerializeToString()


@pytest.fixture(scope="module", params=[None, ["output", "input"]], ids=["model-order", "output-first"])
def x2_engine(x2_onnx, request):
    # TensorRT does not promise to list an engine's tensors in the model's order
    return build_engine(x2_onnx, io_order=request.param)


@pytest.fixture
def upscaler(x2_engine):
    return TrtUpscaler(model_bytes=x2_engine)


class StreamSpy:
    """Stands in for the holder's stream and counts the host's waits for it."""

    def __init__(self, stream):
        self.stream = stream
        self.waits = 0

    def __getattr__(self, name):
        return getattr(self.stream, name)

    def synchronize(self):
        self.waits += 1
        self.stream.synchronize()


# ---------------------------------------------------------------- construction


def test_load_line_and_bound_tensors(x2_engine, capsys):
    up = TrtUpscaler(model_bytes=x2_engine)
    assert capsys.readouterr().out == f"engine loaded \u2714  tensors: {up.engine}\n"
    assert (up.input_tensor, up.output_tensor) == ("input", "output")
    assert (up.input_buffer, up.output_buffer) == (None, None)
    assert up.device_id == 0
    assert isinstance(up.logger, trt.Logger) and isinstance(up.runtime, trt.Runtime)
    assert isinstance(up.stream, cp.cuda.Stream)
    ((name_in, a_in),) = up.d_inputs.items()
    ((name_out, a_out),) = up.d_outputs.items()
    assert a_in.shape == (1, 3, SIZE, SIZE) and a_in.dtype == np.float32
    assert a_out.shape == (1, 3, 2 * SIZE, 2 * SIZE) and a_out.dtype == np.float32
    assert up.ctx.get_tensor_address(name_in) == a_in.data.ptr
    assert up.ctx.get_tensor_address(name_out) == a_out.data.ptr


def test_dynamic_engine_does_not_load():
    engine = build_engine(upscaler_x2(dynamic=True), shapes={"input": (1, 3, SIZE, SIZE)})
    with pytest.raises(ValueError):
        TrtUpscaler(model_bytes=engine)


# ---------------------------------------------------------------- frames


@pytest.mark.parametrize("shape, dtype", AGREEING_FRAMES)
def test_agrees_with_onnxruntime(upscaler, x2_onnx, shape, dtype):
    frame = make_frame(shape, dtype)
    result = upscaler.get(frame)
    assert result.dtype == np.float32 and result.shape == (2 * SIZE, 2 * SIZE, 3)
    np.testing.assert_allclose(cp.asnumpy(result), reference(x2_onnx, frame), rtol=1e-6)


def test_four_channel_frame_matches_its_first_three(upscaler):
    frame = make_frame((SIZE, SIZE, 4))
    first = cp.asnumpy(upscaler.get(frame))
    np.testing.assert_array_equal(first, cp.asnumpy(upscaler.get(cp.ascontiguousarray(frame[:, :, :3]))))


@pytest.mark.parametrize("shape, error", BAD_FRAMES + [pytest.param((8, 8, 3), ValueError, id="other-size")])
def test_bad_frames_are_refused(upscaler, shape, error):
    good = make_frame((SIZE, SIZE, 3))
    upscaler.get(good)
    bound, content = upscaler.d_inputs["input"], cp.asnumpy(upscaler.d_inputs["input"])
    with pytest.raises(error):
        upscaler.get(make_frame(shape))
    # nothing reached the engine's input
    assert upscaler.d_inputs["input"] is bound
    np.testing.assert_array_equal(cp.asnumpy(bound), content)


class ShapeOnly:
    def __init__(self, shape):
        self.shape = shape


@pytest.mark.parametrize("shape", [(SIZE, SIZE, 3.0), (SIZE, SIZE, "3"), (SIZE, 16.0, 3)])
def test_a_frame_shape_holding_no_int_is_the_interpreters_type_error(upscaler, shape):
    with pytest.raises(TypeError, match="cannot be interpreted as an integer$"):
        upscaler.pre_process(ShapeOnly(shape))


def test_other_size_error_names_both_shapes(upscaler):
    with pytest.raises(ValueError, match=r"\(1, 3, 8, 8\).*\(1, 3, 16, 16\)"):
        upscaler.get(make_frame((8, 8, 3)))


def test_tuple_is_one_frame(upscaler):
    frames = (make_frame((SIZE, SIZE, 3)), make_frame((SIZE, SIZE, 3)))
    with pytest.raises(AttributeError):
        upscaler.get(frames)


# ---------------------------------------------------------------- results


def test_single_result_is_the_output_buffer(upscaler, x2_onnx):
    f1, f2 = make_frame((SIZE, SIZE, 3), seed=1), make_frame((SIZE, SIZE, 3), seed=2)
    r1 = upscaler.get(f1)
    r2 = upscaler.get(f2)
    assert r1 is r2 is upscaler.output_buffer
    np.testing.assert_allclose(cp.asnumpy(r1), reference(x2_onnx, f2), rtol=1e-6)


def test_list_results_are_copies(upscaler, x2_onnx):
    f1, f2 = make_frame((SIZE, SIZE, 3), seed=1), make_frame((SIZE, SIZE, 3), seed=2)
    results = upscaler.get([f1, f2])
    assert isinstance(results, list) and len(results) == 2
    assert results[0] is not results[1]
    assert all(r is not upscaler.output_buffer for r in results)
    upscaler.get(make_frame((SIZE, SIZE, 3), seed=3))  # later runs leave the list alone
    for frame, result in zip([f1, f2], results):
        np.testing.assert_allclose(cp.asnumpy(result), reference(x2_onnx, frame), rtol=1e-6)
    assert upscaler.get([]) == []


def test_failed_output_allocation_leaves_a_working_object(upscaler, x2_onnx, monkeypatch):
    import brimlet.upscale.core.trt as module

    class NoMemory:
        def __getattr__(self, name):
            return getattr(cp, name)

        def empty(self, *args, **kwargs):
            raise MemoryError

    frame = make_frame((SIZE, SIZE, 3))
    upscaler.get(frame)
    monkeypatch.setattr(module, "cp", NoMemory())
    with pytest.raises(MemoryError):  # another output shape: the old buffer goes, the new one cannot be made
        upscaler.post_process(cp.zeros((1, 3, 4, 4), dtype=cp.float32))
    monkeypatch.undo()
    np.testing.assert_allclose(cp.asnumpy(upscaler.get(frame)), reference(x2_onnx, frame), rtol=1e-6)


@pytest.mark.parametrize(
    "frames",
    [
        lambda: make_frame((SIZE, SIZE, 3)),
        lambda: [make_frame((SIZE, SIZE, 3)), make_frame((SIZE, SIZE, 3))],
        lambda: [],
    ],
    ids=["frame", "list", "empty-list"],
)
def test_one_wait_per_get(upscaler, frames):
    upscaler.stream = spy = StreamSpy(upscaler.stream)
    upscaler.get(frames())
    assert spy.waits == 1


@pytest.mark.parametrize(
    "frames",
    [lambda: make_frame((SIZE, SIZE, 3)), lambda: [make_frame((SIZE, SIZE, 3), seed=s) for s in range(3)]],
    ids=["frame", "list"],
)
def test_a_stream_of_the_callers_gives_the_default_streams_results(upscaler, frames):
    # The caller's stream and the engine's are not ordered with each other; the stand-ins refuse a run that would
    # read its input before the copy into it, and a read of the output before the run.
    def run():
        result = upscaler.get(frames())
        return [cp.asnumpy(r) for r in result] if isinstance(result, list) else cp.asnumpy(result)

    expected = run()
    with cp.cuda.Stream():
        np.testing.assert_array_equal(run(), expected)


@pytest.mark.parametrize("out_dtype, out_channels", [("float16", 3), ("float32", 4), ("float16", 4)])
def test_output_kinds(x2_onnx, out_dtype, out_channels):
    model = upscaler_x2(out_dtype=out_dtype, out_channels=out_channels).SerializeToString()
    up = TrtUpscaler(model_bytes=build_engine(model))
    frame = make_frame((SIZE, SIZE, 3))
    result = up.get(frame)
    assert result.dtype == np.dtype(out_dtype) and result.shape == (2 * SIZE, 2 * SIZE, out_channels)
    np.testing.assert_allclose(cp.asnumpy(result).astype(np.float32), reference(model, frame), rtol=1e-3)


def test_output_with_fewer_than_three_channels_fails():
    up = TrtUpscaler(model_bytes=build_engine(upscaler_x2(out_channels=2)))
    with pytest.raises(IndexError):
        up.get(make_frame((SIZE, SIZE, 3)))


def test_signature_and_help():
    import inspect

    assert str(inspect.signature(TrtUpscaler)) == (
        "(model_path: 'Optional[str]' = None, model_bytes: 'Optional[bytes]' = None, device_id: 'int' = 0) -> 'None'"
    )
    assert "FileNotFoundError" in TrtUpscaler.__init__.__doc__
    assert TrtUpscaler.initialize.__doc__ == "Initialize processing"
    assert str(inspect.signature(TrtUpscaler.initialize)) == "(self)"
    assert TrtUpscaler.pre_process.__doc__ == "Execute preprocessing in-place"
    assert TrtUpscaler.post_process.__doc__ == "Optimized post-processing"
    assert TrtUpscaler.get.__annotations__ == {
        "input_frame": "cp.ndarray | list[cp.ndarray]",
        "return": "cp.ndarray | list[cp.ndarray]",
    }
