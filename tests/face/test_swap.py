import inspect
import pathlib
import types

import cupy as cp
import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

from brimlet.face import swap
from brimlet.face.swap import FaceSwap
from tests.face.swap_cases import (SIDE, Spy, assert_unchanged, detected_records, expected_swap, make_records,
                                   run_optimized, snapshot, unit_latent)
from tests.models import expected_swapper, swapper

CUDA, TRT, CPU = "CUDAExecutionProvider", "TensorrtExecutionProvider", "CPUExecutionProvider"
TRT_OPTIONS = [
    ("trt_max_workspace_size", 2147483648),
    ("trt_fp16_enable", False),
    ("trt_engine_cache_enable", True),
    ("trt_engine_cache_path", "models/trt_engine_cache"),
    ("trt_timing_cache_enable", True),
    ("trt_sparsity_enable", True),
]


@pytest.fixture(scope="module")
def swapper_bytes():
    return swapper().SerializeToString()


@pytest.fixture
def face_swap(swapper_bytes):
    return FaceSwap(model_bytes=swapper_bytes, device="cpu")


@pytest.fixture
def recorded(monkeypatch):
    """Rebinds the module's onnxruntime so that session creation is recorded (and made on the CPU)."""
    calls = []

    def session(*args, **kwargs):
        calls.append((args, kwargs))
        return ort.InferenceSession(args[0], sess_options=kwargs["sess_options"], providers=[CPU])

    monkeypatch.setattr(swap, "onnxruntime", types.SimpleNamespace(SessionOptions=ort.SessionOptions,
                                                                   InferenceSession=session))
    return calls


def tiny_model(inputs, outputs):
    """Identity-like model: every output copies the first input. `inputs` and `outputs` map names to shapes."""
    first = next(iter(inputs))
    nodes = [helper.make_node("Identity", [first], [name]) for name in outputs]
    graph = helper.make_graph(
        nodes, "tiny",
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs.items()],
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in outputs.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model.SerializeToString()


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize("device, provider, options", [
    ("cuda:1", CUDA, [("device_id", "1")]),
    ("gpu:cuda:2", CUDA, [("device_id", "2")]),
    ("cuda:0:3", CUDA, [("device_id", "3")]),
    ("cuda:", CUDA, [("device_id", "")]),
    ("cuda", CUDA, []),
    ("trt", TRT, TRT_OPTIONS),
    ("CUDA", CPU, []),
    (" cuda", CPU, []),
    ("TRT", CPU, []),
    ("cpu", CPU, []),
    ("", CPU, []),
])
def test_provider_choice(recorded, swapper_bytes, device, provider, options):
    FaceSwap(model_bytes=swapper_bytes, device=device)
    (args, kwargs), = recorded
    assert args == (swapper_bytes,)
    assert set(kwargs) == {"sess_options", "providers", "provider_options"}
    assert kwargs["providers"] == [provider]
    chosen, = kwargs["provider_options"]
    assert list(chosen.items()) == options
    assert [type(value) for value in chosen.values()] == [type(value) for _, value in options]
    assert (kwargs["sess_options"].log_severity_level, kwargs["sess_options"].log_verbosity_level) == (4, 4)


@pytest.mark.parametrize("device", ["cpu", "", "CUDA"])
def test_session_reports_cpu_choice(swapper_bytes, device):
    session = FaceSwap(model_bytes=swapper_bytes, device=device).session
    assert session.get_providers() == [CPU]
    options = session.get_session_options()
    assert (options.log_severity_level, options.log_verbosity_level) == (4, 4)


def test_attributes(face_swap, monkeypatch, swapper_bytes):
    assert face_swap.input_names == ["target", "source"]
    assert face_swap.output_names == ["output"]
    assert list(face_swap.input_shape) == [1, 3, SIDE, SIDE]
    assert face_swap.input_size == (SIDE, SIDE)
    assert (face_swap.input_mean, face_swap.input_std) == (0.0, 1.0)
    assert isinstance(face_swap.session, ort.InferenceSession)
    # the matrix is kept exactly as load_emap returns it
    matrix = cp.eye(512, dtype=cp.float32)
    monkeypatch.setattr(swap, "load_emap", lambda: matrix)
    assert FaceSwap(model_bytes=swapper_bytes, device="cpu").emap is matrix


@pytest.mark.parametrize("shape, size", [
    (["n", 3, "h", "w"], ("w", "h")),
    ([1, 3, 96], (96,)),
    ([1, 512], ()),
])
def test_input_size_follows_the_reported_shape(shape, size):
    swap_model = tiny_model({"target": shape, "source": [1, 512]}, {"output": shape})
    fs = FaceSwap(model_bytes=swap_model, device="cpu")
    assert list(fs.input_shape) == shape
    assert fs.input_size == size


def test_model_must_have_one_output():
    model = tiny_model({"target": [1, 3, 4, 4], "source": [1, 8]}, {"a": [1, 3, 4, 4], "b": [1, 3, 4, 4]})
    with pytest.raises(AssertionError) as info:
        FaceSwap(model_bytes=model, device="cpu")
    assert info.value.args == ()


def test_model_sources(recorded, tmp_path, swapper_bytes):
    missing = str(tmp_path / "missing.onnx")
    FaceSwap(model_path=missing, model_bytes=swapper_bytes, device="cpu")  # the bytes win; the path is not opened
    path = tmp_path / "swapper.onnx"
    path.write_bytes(swapper_bytes)
    FaceSwap(model_path=str(path), device="cpu")
    assert [args for args, _ in recorded] == [(swapper_bytes,), (swapper_bytes,)]

    with pytest.raises(ValueError, match="^model or model_path is required$"):
        FaceSwap(device="trt")
    with pytest.raises(FileNotFoundError):
        FaceSwap(model_path=missing)
    assert len(recorded) == 2


@pytest.mark.parametrize("kwargs", [
    {"device": None},
    {"device": 1},
    {"model_path": b"swapper.onnx"},
    {"model_path": pathlib.Path("swapper.onnx")},
    {"model_bytes": "swapper"},
    {"model_bytes": bytearray(b"swapper")},
], ids=["device-none", "device-int", "path-bytes", "path-object", "bytes-text", "bytearray"])
def test_exact_argument_types(recorded, kwargs):
    with pytest.raises(TypeError):
        FaceSwap(**kwargs)
    assert recorded == []


# ---------------------------------------------------------------- swap request


@pytest.mark.parametrize("height, width", [(200, 160), (SIDE, SIDE)])
def test_get_swaps_at_the_working_size_and_returns_the_crop_size(face_swap, monkeypatch, height, width):
    target, source = make_records(height, width)
    before = snapshot(target), snapshot(source)
    attributes = dict(vars(face_swap))
    resize = Spy(swap.resize)
    monkeypatch.setattr(swap, "resize", resize)

    result = face_swap.get(target, source)

    assert isinstance(result, cp.ndarray) and result.dtype == np.float32 and result.shape == (height, width, 3)
    monkeypatch.undo()
    np.testing.assert_allclose(cp.asnumpy(result), expected_swap(swap, target, source, face_swap.emap), atol=1e-5)
    # the crop is brought to the working size and back, also when it already has it
    assert [(args[1], kwargs) for args, kwargs in resize.calls] == [
        ((SIDE, SIDE), {"interpolation": swap.INTER_AUTO}),
        ((width, height), {"interpolation": swap.INTER_AUTO})]
    assert_unchanged(target, before[0])
    assert_unchanged(source, before[1])
    assert vars(face_swap) == attributes


def test_swaps_detected_and_embedded_records(face_swap):
    target, source = detected_records()
    before = snapshot(target), snapshot(source)

    result = face_swap.get(target, source)

    assert result.dtype == np.float32 and result.shape == target.image.shape
    np.testing.assert_allclose(cp.asnumpy(result), expected_swap(swap, target, source, face_swap.emap), atol=1e-5)
    assert_unchanged(target, before[0])
    assert_unchanged(source, before[1])


@pytest.mark.parametrize("emb_len, latent_dim, emap", [
    (512, 512, lambda rng: cp.eye(512, dtype=cp.float32) * 3),
    (512, 64, lambda rng: cp.asarray(rng.standard_normal((512, 64)).astype(np.float32))),
    (256, 512, lambda rng: cp.asarray(rng.standard_normal((256, 512)).astype(np.float32) * 0.01)),
], ids=["scaled-identity", "narrowing", "widening"])
def test_latent_has_unit_norm(monkeypatch, emb_len, latent_dim, emap):
    matrix = emap(np.random.default_rng(3))
    monkeypatch.setattr(swap, "load_emap", lambda: matrix)
    fs = FaceSwap(model_bytes=swapper(latent_dim=latent_dim).SerializeToString(), device="cpu")
    feeds = []
    run = fs.session.run
    fs.session = types.SimpleNamespace(run=lambda names, feed: feeds.append(feed) or run(names, feed))
    target, source = make_records(emb_len=emb_len)

    fs.get(target, source)

    (feed,), = [feeds]
    latent = feed["source"]
    assert isinstance(latent, np.ndarray) and isinstance(feed["target"], np.ndarray)
    assert latent.shape == (1, latent_dim)
    assert np.linalg.norm(latent) == pytest.approx(1.0, abs=1e-5)
    np.testing.assert_allclose(latent, unit_latent(source.normed_embedding, matrix), atol=1e-6)


def test_blob_uses_the_current_mean_and_std(face_swap, monkeypatch):
    to_blob = Spy(swap.to_blob)
    monkeypatch.setattr(swap, "to_blob", to_blob)
    face_swap.input_mean, face_swap.input_std = 0.25, 2.0
    target, source = make_records()

    result = face_swap.get(target, source)

    (args, kwargs), = to_blob.calls
    assert kwargs == {} and args[0].shape == (SIDE, SIDE, 3)
    assert args[1:] == (0.5, (SIDE, SIDE), (0.25, 0.25, 0.25))
    monkeypatch.undo()
    np.testing.assert_allclose(cp.asnumpy(result),
                               expected_swap(swap, target, source, face_swap.emap, mean=0.25, std=2.0), atol=1e-5)


@pytest.mark.parametrize("missing", ["image", "normed_embedding"])
def test_missing_record_fields_are_asserted_first(face_swap, monkeypatch, missing):
    target, source = make_records()
    setattr(target if missing == "image" else source, missing, None)
    rgb = Spy(swap.bgr_to_rgb)
    monkeypatch.setattr(swap, "bgr_to_rgb", rgb)
    with pytest.raises(AssertionError) as info:
        face_swap.get(target, source)
    assert info.value.args == () and rgb.calls == []


def test_missing_record_fields_without_assertions():
    out = run_optimized("""
import cupy as cp
from brimlet.face.swap import FaceSwap
from tests.face.swap_cases import make_records
from tests.models import swapper
fs = FaceSwap(model_bytes=swapper().SerializeToString(), device="cpu")
for missing in ("image", "normed_embedding"):
    target, source = make_records()
    setattr(target if missing == "image" else source, missing, None)
    try:
        fs.get(target, source)
    except Exception as e:
        print(missing, type(e).__name__)
""")
    assert out.split("\n") == ["image AttributeError", "normed_embedding AttributeError", ""]


# ---------------------------------------------------------------- forward


def test_forward_normalises_and_runs_on_the_host(face_swap):
    rng = np.random.default_rng(5)
    img = rng.random((1, 3, SIDE, SIDE), dtype=np.float32)
    latent = rng.standard_normal((1, 512)).astype(np.float32)
    face_swap.input_mean, face_swap.input_std = 0.5, 0.25

    out = face_swap.forward(img, latent)

    assert isinstance(out, np.ndarray) and out.shape == (1, 3, SIDE, SIDE)
    np.testing.assert_allclose(out, expected_swapper((img - 0.5) / 0.25, latent), rtol=1e-5)


def test_forward_asserts_a_host_result(face_swap):
    face_swap.session = types.SimpleNamespace(run=lambda names, feed: [cp.zeros(1)])
    with pytest.raises(AssertionError) as info:
        face_swap.forward(np.zeros((1, 3, SIDE, SIDE), np.float32), np.zeros((1, 512), np.float32))
    assert info.value.args == ()


def test_one_input_model_fails_when_the_latent_is_addressed():
    fs = FaceSwap(model_bytes=tiny_model({"target": [1, 3, 4, 4]}, {"output": [1, 3, 4, 4]}), device="cpu")
    with pytest.raises(IndexError):
        fs.forward(np.zeros((1, 3, 4, 4), np.float32), np.zeros((1, 512), np.float32))


def test_module_surface():
    assert {k for k in vars(swap) if not k.startswith("__")} == {
        "cp", "np", "onnxruntime", "bgr_to_rgb", "rgb_to_bgr", "INTER_AUTO", "resize", "to_blob", "to_cupy",
        "to_numpy", "load_emap", "BmFace", "FaceSwap"}
    from brimlet.face.schema import BmFace
    assert swap.BmFace is BmFace and swap.onnxruntime is ort
    signatures = {name: str(inspect.signature(getattr(FaceSwap, name))) for name in ("__init__", "forward", "get")}
    assert signatures == {
        "__init__": "(self, model_path: 'str | None' = None, model_bytes: 'bytes | None' = None, "
                    "device: 'str' = 'cuda')",
        "forward": "(self, img, latent) -> 'np.ndarray'",
        "get": "(self, target_face: 'BmFace', source_face: 'BmFace') -> 'cp.ndarray'",
    }
