import inspect
import itertools

import cupy as cp
import numpy as np
import pytest
import tensorrt as trt
from onnx import TensorProto, helper, numpy_helper

from brimlet.face import facetrader
from brimlet.face.facetrader import TrtFaceSwap
from tests.face.swap_cases import (
    EMAP_CASES,
    MISSING_FIELDS,
    NO_IDENTITIES,
    SIDE,
    Spy,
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
from tests.models import build_engine, expected_swapper, swapper


# Orders in which an engine of the swapper may list its tensors: TensorRT does not promise the model's.
IO_ORDERS = {
    "model-order": None,
    "latent-first": ["source", "target", "output"],
    "reversed": ["output", "source", "target"],
}


@pytest.fixture(scope="module", params=list(IO_ORDERS))
def swapper_engine(request):
    return build_engine(swapper(), io_order=IO_ORDERS[request.param])


@pytest.fixture
def trader(swapper_engine):
    return TrtFaceSwap(model_bytes=swapper_engine)


def swap_like(inputs, output_shape=(1, 3, SIDE, SIDE)):
    """A network with the given (name, shape) inputs whose output is sigmoid of the sum of their means."""
    nodes, means = [], []
    for name, _ in inputs:
        means.append(f"mean_{name}")
        nodes.append(helper.make_node("ReduceMean", [name], [means[-1]], keepdims=0))
    nodes.append(
        helper.make_node("Sum", means, ["total"])
        if means
        else helper.make_node(
            "Constant", [], ["total"], value=helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0])
        )
    )
    nodes.append(helper.make_node("Expand", ["total", "output_shape"], ["expanded"]))
    nodes.append(helper.make_node("Sigmoid", ["expanded"], ["output"]))
    graph = helper.make_graph(
        nodes,
        "swap_like",
        [helper.make_tensor_value_info(name, TensorProto.FLOAT, list(shape)) for name, shape in inputs],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, list(output_shape))],
        initializer=[numpy_helper.from_array(np.array(output_shape, np.int64), "output_shape")],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


# ---------------------------------------------------------------- construction


def test_load_lines_and_attributes(swapper_engine, capsys):
    ts = TrtFaceSwap(model_bytes=swapper_engine)
    # the names as the engine lists them, whatever order that is
    inputs = [n for n in ts.engine if ts.engine.get_tensor_mode(n) == trt.TensorIOMode.INPUT]
    assert capsys.readouterr().out.split("\n") == [
        f"face swap engine loaded \u2714  tensors: {ts.engine}",
        f"Input names: {inputs}",
        "Output names: ['output']",
        "Input shape: [1, 3, 128, 128]",
        "Input size: (128, 128)",
        "Output shape: [1, 3, 128, 128]",
        "",
    ]
    assert (ts.input_names, ts.output_names) == (inputs, ["output"])
    assert (ts.input_mean, ts.input_std) == (0.0, 1.0)
    assert (ts.input_buffer, ts.latent_buffer) == (None, None)
    assert not hasattr(ts, "input_tensor") and not hasattr(ts, "output_tensor")
    for maps in (ts.d_inputs, ts.d_outputs):
        for name, array in maps.items():
            assert ts.ctx.get_tensor_address(name) == array.data.ptr


def test_the_image_input_gives_the_input_size():
    ts = TrtFaceSwap(model_bytes=build_engine(swap_like([("latent", (1, 8)), ("face", (1, 3, 96, 64))])))
    assert (ts.input_shape, ts.input_size) == ([1, 3, 96, 64], (64, 96))


@pytest.mark.parametrize(
    "inputs",
    [
        [],
        [("target", (1, 3, SIDE, SIDE))],
        [("target", (3, 64, 64)), ("source", (1, 8))],
        [("a", (1, 3, 8, 8)), ("b", (1, 3, 8, 8))],
        [("target", (1, 3, 8, 8)), ("source", (1, 8)), ("extra", (1, 8))],
    ],
    ids=["none", "one", "three-dimensional-image", "two-images", "three"],
)
def test_engines_without_a_face_input_and_a_latent_input_are_refused(inputs, capsys):
    with pytest.raises(ValueError) as info:
        TrtFaceSwap(model_bytes=build_engine(swap_like(inputs)))
    # what the engine needs, and each of its inputs with its shape
    text = str(info.value)
    needed = ["four-dimensional face blob", "two-dimensional identity latent"]
    needed += [f"{name!r}: {shape}" for name, shape in inputs]
    assert [w for w in needed if w not in text] == [], text
    assert capsys.readouterr().out.count("\n") == 1  # the load line only


def test_emap_is_moved_to_the_engine_device(monkeypatch, swapper_engine):
    matrix = np.random.default_rng(2).standard_normal((512, 512)).astype(np.float32)
    monkeypatch.setattr(facetrader, "load_emap", lambda: matrix)
    monkeypatch.setenv("BRIMLET_STANDIN_DEVICES", "2")
    if cp.cuda.runtime.getDeviceCount() < 2:
        pytest.skip("needs two devices: on device 0 alone, the engine's device is also the current one")
    ts = TrtFaceSwap(model_bytes=swapper_engine, device_id=1)
    assert isinstance(ts.emap, cp.ndarray) and ts.emap.device.id == 1
    np.testing.assert_array_equal(cp.asnumpy(ts.emap), matrix)
    assert cp.cuda.runtime.getDevice() == 0


# ---------------------------------------------------------------- forward


def blob_and_latent(seed=0, latent_dim=512):
    rng = np.random.default_rng(seed)
    return (
        cp.asarray(rng.random((1, 3, SIDE, SIDE), dtype=np.float32)),
        cp.asarray(rng.standard_normal((1, latent_dim)).astype(np.float32)),
    )


def test_forward_returns_new_copies(trader):
    img, latent = blob_and_latent()
    first = trader.forward(img, latent)
    expected = expected_swapper(cp.asnumpy(img), cp.asnumpy(latent))
    np.testing.assert_allclose(cp.asnumpy(first), expected, rtol=1e-5)
    kept = cp.asnumpy(first)

    second = trader.forward(*blob_and_latent(1))
    bound = trader.d_outputs["output"]
    assert first is not second and bound is not first and bound is not second
    second[...] = 7
    np.testing.assert_array_equal(cp.asnumpy(first), kept)
    assert float(cp.max(bound)) < 1


def test_forward_normalises_the_image_only(trader):
    img, latent = blob_and_latent()
    trader.input_mean, trader.input_std = 0.5, 0.25
    out = trader.forward(img, latent)
    expected = expected_swapper((cp.asnumpy(img) - 0.5) / 0.25, cp.asnumpy(latent))
    np.testing.assert_allclose(cp.asnumpy(out), expected, rtol=1e-5)


@pytest.mark.parametrize(
    "img_shape, latent_shape, refused",
    [
        ((1, 3, 64, 64), (1, 512), "(1, 3, 64, 64)"),
        ((1, 3, SIDE, SIDE), (1, 256), "(1, 256)"),
        ((3, SIDE, SIDE), (512,), "(3, 128, 128)"),
    ],
)
def test_forward_refuses_data_of_another_shape(trader, img_shape, latent_shape, refused):
    arrays = dict(trader.d_inputs)
    contents = {name: cp.asnumpy(a) for name, a in arrays.items()}
    with pytest.raises(ValueError) as info:
        trader.forward(cp.ones(img_shape, dtype=cp.float32), cp.ones(latent_shape, dtype=cp.float32))
    assert refused in str(info.value)
    assert trader.d_inputs == arrays
    for name, array in trader.d_inputs.items():
        np.testing.assert_array_equal(cp.asnumpy(array), contents[name])
        assert trader.ctx.get_tensor_address(name) == array.data.ptr


# ---------------------------------------------------------------- swap request


@pytest.mark.parametrize("height, width", [(200, 160), (SIDE, SIDE)])
def test_get_swaps_on_the_device(trader, monkeypatch, height, width):
    forward = Spy(trader.forward)
    to_numpy, to_cupy = Spy(facetrader.to_numpy), Spy(facetrader.to_cupy)
    monkeypatch.setattr(facetrader, "to_numpy", to_numpy)
    monkeypatch.setattr(facetrader, "to_cupy", to_cupy)
    trader.forward = forward

    swap_checked(facetrader, trader, monkeypatch, *make_records(height, width))

    # the blob and the latent reach forward as device arrays; nothing passes through the host
    ((args, kwargs),) = forward.calls
    assert kwargs == {} and all(isinstance(a, cp.ndarray) for a in args)
    assert (to_numpy.calls, to_cupy.calls) == ([], [])


def test_swaps_detected_and_embedded_records(trader, monkeypatch):
    swap_checked(facetrader, trader, monkeypatch, *detected_records())


def test_network_output_is_clipped_before_the_final_resize(monkeypatch):
    ts = TrtFaceSwap(model_bytes=build_engine(identity_swapper()))
    check_output_clipped(facetrader, ts, monkeypatch)


@EMAP_CASES
def test_latent_has_unit_norm(monkeypatch, emb_len, latent_dim, emap):
    matrix = emap(np.random.default_rng(3))
    monkeypatch.setattr(facetrader, "load_emap", lambda: matrix)
    ts = TrtFaceSwap(model_bytes=build_engine(swapper(latent_dim=latent_dim)))
    target, source = make_records(emb_len=emb_len)

    ts.get(target, source)

    check_unit_latent(ts.d_inputs["source"], source, matrix)  # the bound array holds what the engine read


def test_blob_uses_the_current_mean_and_std(trader, monkeypatch):
    # forward normalises the blob once more; with the fixed mean 0 and std 1 that changes nothing
    check_blob_arguments(facetrader, trader, monkeypatch, normalisations=2)


@MISSING_FIELDS
def test_missing_record_fields_are_asserted_first(trader, monkeypatch, missing):
    check_missing_field_asserted(facetrader, trader, monkeypatch, missing)


# Each bad identity once, the engine orders taken in turn so that each is still shown: the refusal comes before any
# bound tensor is written, so every identity over every order would show nothing more.
@pytest.mark.parametrize(
    "swapper_engine, identity",
    [
        pytest.param(order, *case.values, id=f"{case.id}-{order}")
        for case, order in zip(NO_IDENTITIES, itertools.cycle(IO_ORDERS))
    ],
    indirect=["swapper_engine"],
)
def test_a_source_without_an_identity_is_refused_before_the_run(trader, identity):
    inputs = {name: cp.asnumpy(array) for name, array in trader.d_inputs.items()}
    trader.forward = Spy(trader.forward)
    check_no_identity_refused(trader, identity, trader.forward.calls)
    for name, array in trader.d_inputs.items():  # the bound inputs hold what they held
        np.testing.assert_array_equal(cp.asnumpy(array), inputs[name])


def test_missing_record_fields_without_assertions():
    assert missing_fields_without_assertions("""
from brimlet.face.facetrader import TrtFaceSwap
from tests.models import build_engine, swapper as model
swapper = TrtFaceSwap(model_bytes=build_engine(model()))
""") == ["image AttributeError", "normed_embedding AttributeError", ""]


def test_module_surface():
    assert {k for k in vars(facetrader) if not k.startswith("__")} == {
        "Optional",
        "cp",
        "np",
        "trt",
        "bgr_to_rgb",
        "rgb_to_bgr",
        "INTER_AUTO",
        "resize",
        "to_blob",
        "to_cupy",
        "to_numpy",
        "load_emap",
        "BmFace",
        "TrtFaceSwap",
    }
    signatures = {
        name: str(inspect.signature(getattr(TrtFaceSwap, name)))
        for name in ("__init__", "initialize", "forward", "get")
    }
    assert signatures == {
        "__init__": "(self, model_path: 'Optional[str]' = None, model_bytes: 'Optional[bytes]' = None, "
        "device_id: 'int' = 0) -> 'None'",
        "initialize": "(self)",
        "forward": "(self, img: 'cp.ndarray', latent: 'cp.ndarray') -> 'cp.ndarray'",
        "get": "(self, target_face: 'BmFace', source_face: 'BmFace') -> 'cp.ndarray'",
    }
    assert all(getattr(TrtFaceSwap, name).__doc__ is None for name in signatures)
