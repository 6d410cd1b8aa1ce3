import inspect
import math
import pathlib
import types

import cupy as cp
import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

from brimlet.face import swap
from brimlet.face.swap import FaceSwap
from tests.face.swap_cases import (
    EMAP_CASES,
    MISSING_FIELDS,
    NO_IDENTITY,
    SIDE,
    check_blob_arguments,
    check_missing_field_asserted,
    check_no_identity_refused,
    check_output_clipped,
    check_unit_latent,
    detected_records,
    identity_swapper,
    make_records,
    missing_fields_without_assertions,
    swap_checked,
)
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

    monkeypatch.setattr(
        swap,
        "onnxruntime",
        types.SimpleNamespace(SessionOptions=ort.SessionOptions, InferenceSession=session),
    )
    return calls


def tiny_model(inputs, outputs):
    """Identity-like model: every output copies the first input (or is zeros when there is no input).
    `inputs` and `outputs` map names to shapes."""
    if inputs:
        nodes = [helper.make_node("Identity", [next(iter(inputs))], [name]) for name in outputs]
    else:
        zeros = {
            name: helper.make_tensor(name, TensorProto.FLOAT, shape, [0.0] * math.prod(shape))
            for name, shape in outputs.items()
        }
        nodes = [helper.make_node("Constant", [], [name], value=value) for name, value in zeros.items()]
    graph = helper.make_graph(
        nodes,
        "tiny",
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs.items()],
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in outputs.items()],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model.SerializeToString()


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize(
    "device, provider, options",
    [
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
    ],
)
def test_provider_choice(recorded, swapper_bytes, device, provider, options):
    FaceSwap(model_bytes=swapper_bytes, device=device)
    ((args, kwargs),) = recorded
    assert args == (swapper_bytes,)
    assert set(kwargs) == {"sess_options", "providers", "provider_options"}
    assert kwargs["providers"] == [provider]
    (chosen,) = kwargs["provider_options"]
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


@pytest.mark.parametrize(
    "shape, size",
    [
        (["n", 3, "h", "w"], ("w", "h")),
        ([1, 3, 96], (96,)),
        ([1, 512], ()),
    ],
)
def test_input_size_follows_the_reported_shape(shape, size):
    swap_model = tiny_model({"target": shape, "source": [1, 512]}, {"output": shape})
    fs = FaceSwap(model_bytes=swap_model, device="cpu")
    assert list(fs.input_shape) == shape
    assert fs.input_size == size


TWO_INPUTS = {"target": [1, 3, 4, 4], "source": [1, 8]}
TWO_OUTPUTS = {"a": [1, 3, 4, 4], "b": [1, 3, 4, 4]}


@pytest.mark.parametrize(
    "inputs, outputs, error",
    [
        (TWO_INPUTS, TWO_OUTPUTS, AssertionError),
        ({}, {"output": [1, 3, 4, 4]}, IndexError),
        ({}, TWO_OUTPUTS, AssertionError),  # the outputs are counted before the first input is read
    ],
    ids=["two-outputs", "no-inputs", "neither"],
)
def test_models_off_the_contract_fail_construction(inputs, outputs, error):
    with pytest.raises(error) as info:
        FaceSwap(model_bytes=tiny_model(inputs, outputs), device="cpu")
    if error is AssertionError:
        assert info.value.args == ()


def test_model_sources(recorded, tmp_path, swapper_bytes):
    missing = str(tmp_path / "missing.onnx")
    # the bytes win; the path is not opened
    FaceSwap(model_path=missing, model_bytes=swapper_bytes, device="cpu")
    path = tmp_path / "swapper.onnx"
    path.write_bytes(swapper_bytes)
    FaceSwap(model_path=str(path), device="cpu")
    assert [args for args, _ in recorded] == [(swapper_bytes,), (swapper_bytes,)]

    with pytest.raises(ValueError, match="^model or model_path is required$"):
        FaceSwap(device="trt")
    with pytest.raises(FileNotFoundError):
        FaceSwap(model_path=missing)
    assert len(recorded) == 2


@pytest.mark.parametrize(
    "kwargs",
    [
        {"device": None},
        {"device": 1},
        {"model_path": b"swapper.onnx"},
        {"model_path": pathlib.Path("swapper.onnx")},
        {"model_bytes": "swapper"},
        {"model_bytes": bytearray(b"swapper")},
    ],
    ids=["device-none", "device-int", "path-bytes", "path-object", "bytes-text", "bytearray"],
)
def test_exact_argument_types(recorded, kwargs):
    with pytest.raises(TypeError):
        FaceSwap(**kwargs)
    assert recorded == []


# ---------------------------------------------------------------- swap request


@pytest.mark.parametrize("height, width", [(200, 160), (SIDE, SIDE)])
def test_get_swaps_at_the_working_size_and_returns_the_crop_size(face_swap, monkeypatch, height, width):
    attributes = dict(vars(face_swap))
    swap_checked(swap, face_swap, monkeypatch, *make_records(height, width))
    assert vars(face_swap) == attributes


def test_swaps_detected_and_embedded_records(face_swap, monkeypatch, array_memory):
    # arrays in CUDA memory too: the session, whichever provider it runs on, is handed host copies
    swap_checked(swap, face_swap, monkeypatch, *detected_records())


def test_network_output_is_clipped_before_the_final_resize(monkeypatch):
    fs = FaceSwap(model_bytes=identity_swapper().SerializeToString(), device="cpu")
    check_output_clipped(swap, fs, monkeypatch)


@EMAP_CASES
def test_latent_has_unit_norm(monkeypatch, emb_len, latent_dim, emap):
    matrix = emap(np.random.default_rng(3))
    monkeypatch.setattr(swap, "load_emap", lambda: matrix)
    fs = FaceSwap(model_bytes=swapper(latent_dim=latent_dim).SerializeToString(), device="cpu")
    feeds = []
    run = fs.session.run
    fs.session = types.SimpleNamespace(run=lambda names, feed: feeds.append(feed) or run(names, feed))
    target, source = make_records(emb_len=emb_len)

    fs.get(target, source)

    ((feed,),) = [feeds]
    assert isinstance(feed["source"], np.ndarray) and isinstance(feed["target"], np.ndarray)
    check_unit_latent(feed["source"], source, matrix)


def test_blob_uses_the_current_mean_and_std(face_swap, monkeypatch):
    check_blob_arguments(swap, face_swap, monkeypatch, normalisations=1)


@MISSING_FIELDS
def test_missing_record_fields_are_asserted_first(face_swap, monkeypatch, missing):
    check_missing_field_asserted(swap, face_swap, monkeypatch, missing)


@NO_IDENTITY
def test_a_source_without_an_identity_is_refused_before_the_run(face_swap, identity):
    runs = []
    face_swap.session = types.SimpleNamespace(run=lambda names, feed: runs.append(feed))
    check_no_identity_refused(face_swap, identity, runs)


def test_missing_record_fields_without_assertions():
    assert missing_fields_without_assertions("""
from brimlet.face.swap import FaceSwap
from tests.models import swapper as model
swapper = FaceSwap(model_bytes=model().SerializeToString(), device="cpu")
""") == ["image AttributeError", "normed_embedding AttributeError", ""]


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
        "cp",
        "np",
        "onnxruntime",
        "bgr_to_rgb",
        "rgb_to_bgr",
        "INTER_AUTO",
        "resize",
        "to_blob",
        "to_cupy",
        "to_numpy",
        "load_emap",
        "BmFace",
        "FaceSwap",
    }
    from brimlet.face.schema import BmFace

    assert swap.BmFace is BmFace and swap.onnxruntime is ort
    signatures = {
        name: str(inspect.signature(getattr(FaceSwap, name))) for name in ("__init__", "forward", "get")
    }
    assert signatures == {
        "__init__": "(self, model_path: 'str | None' = None, model_bytes: 'bytes | None' = None, "
        "device: 'str' = 'cuda')",
        "forward": "(self, img, latent) -> 'np.ndarray'",
        "get": "(self, target_face: 'BmFace', source_face: 'BmFace') -> 'cp.ndarray'",
    }
