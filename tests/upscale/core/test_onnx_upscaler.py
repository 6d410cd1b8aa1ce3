import inspect
import locale
import pathlib
import shutil
import subprocess

import cupy as cp
import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

from brimlet.upscale.core.onnx import OnnxUpscaler
from tests.models import OPSET, upscaler_x2
from tests.upscale.core.upscale_cases import AGREEING_FRAMES, BAD_FRAMES, SIZE, make_frame, reference

pytestmark = pytest.mark.filterwarnings("ignore:Specified provider")


@pytest.fixture(scope="module")
def x2_onnx():
    return upscaler_x2().SerializeToString()


@pytest.fixture(scope="module")
def x2_any_size():
    return upscaler_x2(dynamic=True).SerializeToString()


@pytest.fixture
def sessions(monkeypatch):
    """Records every InferenceSession call; `failures` lists exceptions the next calls raise instead."""
    real = ort.InferenceSession
    calls, failures = [], []

    def make(model, **kwargs):
        calls.append(kwargs)
        if failures:
            raise failures.pop(0)
        return real(model, **kwargs)

    monkeypatch.setattr(ort, "InferenceSession", make)
    return calls, failures


def record_bindings(up, monkeypatch):
    bound = []
    for method in ("bind_input", "bind_output"):
        real = getattr(up.io, method)
        monkeypatch.setattr(
            up.io, method, lambda real=real, method=method, **kw: (bound.append((method, kw)), real(**kw))[1]
        )
    return bound


def model_with(nodes, initializers, out_type=TensorProto.FLOAT):
    graph = helper.make_graph(
        nodes,
        "m",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, SIZE, SIZE])],
        [helper.make_tensor_value_info("output", out_type, [1, 3, SIZE, SIZE])],
        initializer=initializers,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    return model.SerializeToString()


def mixed_types_model():
    """Adds a float16 constant to a float input: ONNX Runtime refuses to load it on every provider."""
    return model_with(
        [helper.make_node("Add", ["input", "half"], ["output"])],
        [helper.make_tensor("half", TensorProto.FLOAT16, [1], [1.0])],
    )


class GpuSession:
    """A session as ONNX Runtime's CUDA provider runs one, computed by a CPU session over the bound memory: it
    reads the input where the binding points, writes the output into device memory that it keeps and reuses from
    run to run, on a stream of its own that it waits for at the end of a run, and gives the output's address as
    ONNX Runtime does (null when it is empty). At the start of each run it notes whether the streams in
    `watched` had finished their work."""

    def __init__(self, model, session_type):
        self.cpu = session_type(model, providers=["CPUExecutionProvider"])
        self.stream = cp.cuda.Stream(non_blocking=True)
        self.output = None
        self.watched, self.idle = [], []

    def get_providers(self):
        return ["CUDAExecutionProvider", "CPUExecutionProvider"]

    def get_inputs(self):
        return self.cpu.get_inputs()

    def get_outputs(self):
        return self.cpu.get_outputs()

    def io_binding(self):
        return GpuBinding()

    def run_with_iobinding(self, io):
        self.idle.append(all(s.done for s in self.watched))
        with self.stream:
            nbytes = int(np.prod(io.shape)) * np.dtype(io.element_type).itemsize
            memory = cp.cuda.UnownedMemory(io.address, nbytes, None, io.device_id)
            bound = cp.ndarray(io.shape, io.element_type, cp.cuda.MemoryPointer(memory, 0))
            out = self.cpu.run(None, {io.name: cp.asnumpy(bound)})[0]
            if self.output is None or self.output.shape != out.shape:
                self.output = cp.empty(out.shape, out.dtype)
            self.output.set(out)
            self.stream.synchronize()
        io.outputs = [GpuValue(self.output)]


class GpuBinding:
    def bind_input(self, name, device_type, device_id, element_type, shape, buffer_ptr):
        self.name, self.device_id, self.element_type = name, device_id, element_type
        self.shape, self.address = tuple(shape), buffer_ptr

    def bind_output(self, name, device_type="cpu", device_id=0):
        pass

    def clear_binding_inputs(self):
        pass

    def clear_binding_outputs(self):
        pass

    def get_outputs(self):
        return self.outputs


class GpuValue:
    TYPES = {np.dtype(np.float32): "tensor(float)", np.dtype(np.float16): "tensor(float16)"}

    def __init__(self, array):
        self.array = array

    def shape(self):
        return list(self.array.shape)

    def data_type(self):
        return self.TYPES[self.array.dtype]

    def data_ptr(self):
        return self.array.data.ptr if self.array.size else 0


@pytest.fixture
def gpu_sessions(monkeypatch):
    """OnnxUpscaler's sessions run as on a GPU (GpuSession); the list collects them."""
    made, real = [], ort.InferenceSession

    def make(model, **kwargs):
        made.append(GpuSession(model, real))
        return made[-1]

    monkeypatch.setattr(ort, "InferenceSession", make)
    return made


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize("device_id", [0, 2])
def test_session_configuration(sessions, x2_onnx, device_id):
    calls, _ = sessions
    up = OnnxUpscaler(model_bytes=x2_onnx, device_id=device_id)
    (kwargs,) = calls
    assert kwargs["providers"] == ["CUDAExecutionProvider", "CPUExecutionProvider"]
    assert kwargs["provider_options"] is up.provider_options == [{"device_id": str(device_id)}, {}]
    opts = kwargs["sess_options"]
    assert (opts.log_severity_level, opts.enable_mem_pattern, opts.enable_cpu_mem_arena) == (4, True, True)
    assert opts.graph_optimization_level == ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    assert opts.get_session_config_entry("session.disable_prepacking") == "1"
    assert (up.input_name, up.output_name, up.device_id) == ("input", "output", device_id)
    assert list(up.dtype_map.items()) == [
        ("tensor(float)", cp.float32),
        ("tensor(float16)", cp.float16),
        ("tensor(double)", cp.float64),
        ("tensor(int32)", cp.int32),
        ("tensor(int64)", cp.int64),
        ("tensor(uint8)", cp.uint8),
    ]
    assert (up.input_buffer, up.output_buffer, up.last_input_shape, up.binding_configured) == (
        None,
        None,
        None,
        False,
    )
    assert not hasattr(up, "providers")


def test_caller_options_reach_the_session_and_device_id_the_binding(sessions, x2_onnx, monkeypatch):
    calls, _ = sessions
    options = [{"device_id": "1"}, {}]
    up = OnnxUpscaler(model_bytes=x2_onnx, device_id=0, provider_options=options)
    assert calls[0]["provider_options"] is options and up.provider_options is options
    bound = record_bindings(up, monkeypatch)
    frame = make_frame((SIZE, SIZE, 3))
    up.get(frame)
    # device memory is bound as such only to a session that runs on CUDA
    on_cuda = up.session.get_providers()[0] == "CUDAExecutionProvider"
    where = "cpu" if frame.__dlpack_device__()[0] in (1, 3) or not on_cuda else "cuda"
    assert [(m, kw["device_type"], kw["device_id"]) for m, kw in bound] == [
        ("bind_input", where, 0),
        ("bind_output", where, 0),
    ]


def test_model_sources(tmp_path, x2_onnx):
    path = tmp_path / "x2.onnx"
    path.write_bytes(x2_onnx)
    assert OnnxUpscaler(model_path=str(path)).get(make_frame((SIZE, SIZE, 3))).shape == (
        2 * SIZE,
        2 * SIZE,
        3,
    )
    # given bytes win: the path is never opened
    OnnxUpscaler(model_path=str(tmp_path / "missing.onnx"), model_bytes=x2_onnx)
    with pytest.raises(FileNotFoundError):
        OnnxUpscaler(model_path=str(tmp_path / "missing.onnx"))
    with pytest.raises(ValueError, match="^model_path or model_bytes is required$"):
        OnnxUpscaler()


@pytest.mark.parametrize(
    "kwargs",
    [
        {"model_bytes": b"x", "device_id": True},
        {"model_bytes": b"x", "provider_options": ({}, {})},
        {"model_path": pathlib.Path("x2.onnx")},
        {"model_bytes": bytearray(b"x")},
    ],
    ids=["device-bool", "options-tuple", "path-object", "bytearray"],
)
def test_exact_argument_types(kwargs):
    with pytest.raises(TypeError):
        OnnxUpscaler(**kwargs)


@pytest.mark.parametrize("device_id", [-1, 2**15, 2**31, -(2**63), 2**64])
def test_device_ids_onnx_runtime_cannot_take_are_refused_before_loading(sessions, tmp_path, device_id):
    # ONNX Runtime keeps a device id in 16 bits; a larger one would fail only when the first run binds its input
    calls, _ = sessions
    with pytest.raises(ValueError) as info:
        OnnxUpscaler(model_path=str(tmp_path / "missing.onnx"), device_id=device_id)
    assert str(info.value) == f"device_id must be between 0 and 32767, got {device_id}"
    assert calls == []


def test_the_highest_device_id_is_taken(gpu_sessions, x2_onnx):
    up = OnnxUpscaler(model_bytes=x2_onnx, device_id=32767)
    assert (up.device_id, up.provider_options) == (32767, [{"device_id": "32767"}, {}])


# ---------------------------------------------------------------- the CPU retry


RETRY_LINES = [
    "\u26a0\ufe0f Type inconsistency detected in ONNX model: {}",
    "\U0001f527 Attempting to fix with CPU provider and relaxed settings...",
]


def test_cpu_retry_that_fails_too(capsys):
    model = mixed_types_model()
    with pytest.raises(Exception) as first:
        ort.InferenceSession(model, providers=["CPUExecutionProvider"])
    with pytest.raises(RuntimeError) as caught:
        OnnxUpscaler(model_bytes=model)
    assert str(caught.value) == (
        "ONNX model type inconsistency cannot be resolved. Original error: " + str(first.value)
    )
    retry_error = caught.value.__context__
    assert retry_error is not None and "bound to different types" in str(retry_error)
    assert str(retry_error.__context__) == str(first.value)  # raised while the first error was handled
    assert capsys.readouterr().out.splitlines() == [
        RETRY_LINES[0].format(first.value),
        RETRY_LINES[1],
        f"\u274c CPU provider also failed: {retry_error}",
        "\U0001f4a1 Suggestions:",
        "   1. Re-export ONNX model with consistent precision (all fp32 or all fp16)",
        "   2. Use PyTorch inference instead",
        "   3. Try ONNX simplifier: python -m onnxsim model.onnx model_simplified.onnx",
    ]


@pytest.mark.parametrize(
    "text, retried",
    [
        ("TYPE ERROR: Type parameter (T) of Optype (Add) Bound To Different Types", True),
        ("Type Error: LayerNormalization scale", True),
        ("type error somewhere else", False),
        ("bound to different types without the other words", False),
    ],
)
def test_cpu_retry_only_for_type_inconsistency(sessions, capsys, x2_onnx, text, retried):
    calls, failures = sessions
    error = RuntimeError(text)
    failures.append(error)
    if not retried:
        with pytest.raises(RuntimeError) as caught:
            OnnxUpscaler(model_bytes=x2_onnx)
        assert caught.value is error
        assert len(calls) == 1 and capsys.readouterr().out == ""
        return
    up = OnnxUpscaler(model_bytes=x2_onnx)
    assert capsys.readouterr().out.splitlines() == [
        RETRY_LINES[0].format(text),
        RETRY_LINES[1],
        "\u2705 Successfully loaded model with CPU provider",
    ]
    retry = calls[1]
    assert retry["providers"] == ["CPUExecutionProvider"] and retry["provider_options"] == [{}]
    assert retry["sess_options"].graph_optimization_level == ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    assert retry["sess_options"].log_severity_level == 4
    assert retry["sess_options"].get_session_config_entry("session.disable_prepacking") == "1"
    assert up.providers == ["CPUExecutionProvider"] and up.provider_options == [{}]
    frame = make_frame((SIZE, SIZE, 3))
    np.testing.assert_allclose(cp.asnumpy(up.get(frame)), reference(x2_onnx, frame), rtol=1e-6)


@pytest.fixture
def turkish_locale(tmp_path, monkeypatch):
    """The C library's character rules of a Turkish single-byte locale, in which tolower leaves "I" (it has a
    dotless lower case) as it is."""
    name = "tr_TR.ISO-8859-9"
    if shutil.which("localedef") is None:
        pytest.skip("no localedef to build the locale with")
    subprocess.run(
        ["localedef", "-i", "tr_TR", "-f", "ISO-8859-9", str(tmp_path / name)], capture_output=True
    )
    monkeypatch.setenv("LOCPATH", str(tmp_path))
    saved = locale.setlocale(locale.LC_CTYPE)
    try:
        locale.setlocale(locale.LC_CTYPE, name)
    except locale.Error:
        pytest.skip(f"the {name} locale could not be built")
    yield
    locale.setlocale(locale.LC_CTYPE, saved)


@pytest.mark.parametrize("text", ["TYPE ERROR: BOUND TO DIFFERENT TYPES", "TYPE ERROR IN LAYERNORMALIZATION"])
def test_cpu_retry_matches_whatever_the_locale(turkish_locale, sessions, capsys, x2_onnx, text):
    calls, failures = sessions
    failures.append(RuntimeError(text))
    up = OnnxUpscaler(model_bytes=x2_onnx)
    assert len(calls) == 2 and up.providers == ["CPUExecutionProvider"]
    assert capsys.readouterr().out.splitlines()[-1] == "\u2705 Successfully loaded model with CPU provider"


# ---------------------------------------------------------------- where the memory is, and streams


@pytest.fixture
def upscaler_on(request, x2_any_size, capsys):
    """An upscaler of x2_any_size whose session lists the CUDA provider ("listed": the CPU-only ONNX Runtime here
    drops it and runs on the CPU), runs on CUDA ("gpu", a GpuSession), or is the CPU retry's ("retry")."""

    def make(kind):
        if kind == "gpu":
            request.getfixturevalue("gpu_sessions")
        elif kind == "retry":
            request.getfixturevalue("sessions")[1].append(
                RuntimeError("Type Error: bound to different types")
            )
        up = OnnxUpscaler(model_bytes=x2_any_size)
        capsys.readouterr()
        return up

    return make


@pytest.mark.parametrize("as_list", [False, True], ids=["one-frame", "list"])
@pytest.mark.parametrize("kind", ["listed", "gpu", "retry"])
def test_memory_is_bound_where_the_session_reads_it(
    upscaler_on, x2_any_size, array_memory, kind, as_list, monkeypatch
):
    frames = [make_frame((8, 12, 3), seed=s) for s in (1, 2)]
    expected = [reference(x2_any_size, frame) for frame in frames]
    up = upscaler_on(kind)
    on_cuda = up.session.get_providers()[0] == "CUDAExecutionProvider"
    if kind != "listed":  # which one a listed provider gives depends on the ONNX Runtime installed
        assert on_cuda == (kind == "gpu")
    bound = record_bindings(up, monkeypatch)

    results = up.get(frames) if as_list else [up.get(frames[0])]

    where = "cuda" if on_cuda and array_memory == "cuda" else "cpu"
    assert [(m, kw["device_type"]) for m, kw in bound] == [("bind_input", where), ("bind_output", where)]
    assert len({id(r) for r in results}) == len(results) and results[-1] is up.output_buffer
    for want, result in zip(expected, results):
        assert isinstance(result, cp.ndarray) and result.dtype == np.float32
        np.testing.assert_allclose(cp.asnumpy(result), want, rtol=1e-6)


@pytest.mark.parametrize("array_memory", ["cuda"], indirect=True)
def test_runs_wait_for_the_streams_that_fill_and_drain_their_memory(upscaler_on, x2_any_size, array_memory):
    frames = [make_frame((8, 12, 3), seed=s) for s in (1, 2)]
    expected = [reference(x2_any_size, frame) for frame in frames]
    up = upscaler_on("gpu")
    first, second = cp.cuda.Stream(), cp.cuda.Stream()
    up.session.watched = [first, second]
    with first:
        r1 = up.get(frames[0])
    with second:
        r2 = up.get(frames[1])
    # The first run reads what the first stream copied into the input buffer; the second run also overwrites the
    # output memory that the first stream copied the first result out of.
    assert up.session.idle == [True, True]
    for want, result in zip(expected, [r1, r2]):
        np.testing.assert_allclose(cp.asnumpy(result), want, rtol=1e-6)


@pytest.mark.parametrize("kind", ["listed", "gpu"])
def test_empty_frame_gives_an_empty_result(upscaler_on, array_memory, kind):
    up = upscaler_on(kind)
    for width in (12, 5):
        result = up.get(make_frame((0, width, 3)))
        assert (
            isinstance(result, cp.ndarray)
            and result.shape == (0, 2 * width, 3)
            and result.dtype == np.float32
        )


# ---------------------------------------------------------------- frames and results


@pytest.mark.parametrize("shape, dtype", AGREEING_FRAMES)
def test_agrees_with_onnxruntime(x2_onnx, shape, dtype):
    frame = make_frame(shape, dtype)
    result = OnnxUpscaler(model_bytes=x2_onnx).get(frame)
    assert result.dtype == np.float32 and result.shape == (2 * SIZE, 2 * SIZE, 3)
    np.testing.assert_allclose(cp.asnumpy(result), reference(x2_onnx, frame), rtol=1e-6)


@pytest.mark.parametrize("shape, error", BAD_FRAMES)
def test_bad_frames_are_refused(x2_onnx, shape, error):
    with pytest.raises(error):
        OnnxUpscaler(model_bytes=x2_onnx).get(make_frame(shape))


def test_binding_is_rebuilt_only_for_a_new_buffer(x2_any_size, monkeypatch):
    up = OnnxUpscaler(model_bytes=x2_any_size)
    bound = record_bindings(up, monkeypatch)
    small, large = make_frame((8, 12, 3)), make_frame((SIZE, SIZE, 3))
    for frame, binds in [(small, 2), (small, 2), (large, 4), (large, 4), (small, 6)]:
        np.testing.assert_allclose(cp.asnumpy(up.get(frame)), reference(x2_any_size, frame), rtol=1e-6)
        assert len(bound) == binds
        assert up.binding_configured and up.last_input_shape == up.input_buffer.shape
    assert bound[-2][1]["shape"] == (1, 3, 8, 12)


def test_every_result_is_new(x2_onnx):
    up = OnnxUpscaler(model_bytes=x2_onnx)
    f1, f2, f3 = (make_frame((SIZE, SIZE, 3), seed=s) for s in (1, 2, 3))
    r1 = up.get(f1)
    listed = up.get([f2, f3])
    r4 = up.get(f3)
    assert len({id(r1), id(listed[0]), id(listed[1]), id(r4)}) == 4 and r4 is up.output_buffer
    for frame, result in [(f1, r1), (f2, listed[0]), (f3, listed[1])]:
        np.testing.assert_allclose(cp.asnumpy(result), reference(x2_onnx, frame), rtol=1e-6)
    assert up.get([]) == []


@pytest.mark.parametrize("out_dtype, out_channels", [("float16", 3), ("float32", 4)])
def test_output_kinds(out_dtype, out_channels):
    model = upscaler_x2(out_dtype=out_dtype, out_channels=out_channels).SerializeToString()
    frame = make_frame((SIZE, SIZE, 3))
    result = OnnxUpscaler(model_bytes=model).get(frame)
    assert result.dtype == np.dtype(out_dtype) and result.shape == (2 * SIZE, 2 * SIZE, out_channels)
    np.testing.assert_allclose(cp.asnumpy(result).astype(np.float32), reference(model, frame), rtol=1e-3)


def test_output_type_without_an_array_type_is_refused():
    model = model_with(
        [helper.make_node("Cast", ["input"], ["output"], to=TensorProto.INT8)], [], TensorProto.INT8
    )
    with pytest.raises(ValueError, match=r"tensor\(int8\)"):
        OnnxUpscaler(model_bytes=model).get(make_frame((SIZE, SIZE, 3)))


def test_pre_process_asserts_a_buffer(x2_onnx):
    up = OnnxUpscaler(model_bytes=x2_onnx)
    up._ensure_buffers = lambda input_shape: None
    with pytest.raises(AssertionError, match="^Input buffer must be initialized before preprocessing.$"):
        up.pre_process(make_frame((SIZE, SIZE, 3)))


def test_signature_and_help():
    assert str(inspect.signature(OnnxUpscaler)) == (
        "(model_path: 'str | None' = None, model_bytes: 'bytes | None' = None, device_id: 'int' = 0, "
        "provider_options: 'list | None' = None) -> 'None'"
    )
    assert (
        OnnxUpscaler._ensure_buffers.__doc__ == "Ensure necessary buffers are allocated (optimized version)"
    )
    assert OnnxUpscaler.pre_process.__doc__ == "Optimized in-place preprocessing"
    assert OnnxUpscaler.post_process.__doc__ == "Optimized post-processing"
    assert OnnxUpscaler._get.__annotations__ == {"image": "cp.ndarray", "return": "cp.ndarray"}
