"""TensorRT as brimlet uses it: build from ONNX, deserialize, bind by address, run.

The tests hold for real TensorRT on a GPU as well as for the CPU stand-in: tensors
are CuPy arrays bound by ``.data.ptr`` (NumPy arrays by ``ctypes.data`` while no
usable cupy is importable, which only the host-memory stand-in accepts).
"""

import re
import sys

import numpy as np
import onnxruntime as ort
import pytest
import tensorrt as trt

from tests.models import (
    build_engine,
    expected_recognition,
    expected_restorer,
    expected_swapper,
    expected_upscaler_x2,
    recognition,
    restorer,
    swapper,
    upscaler_x2,
)

try:
    import cupy as cp

    cp.empty, cp.asarray, cp.asnumpy  # noqa: B018 - the stand-in may still be partial
except (ImportError, AttributeError):
    cp = None

ERROR_LINE = re.compile(r"^\[\d\d/\d\d/\d{4}-\d\d:\d\d:\d\d\] \[TRT\] \[E\] \S.*$", re.M)


def to_device(x):
    return cp.asarray(x) if cp else np.ascontiguousarray(x)


def empty(shape, dtype):
    return cp.empty(shape, dtype=dtype) if cp else np.empty(shape, dtype=dtype)


def address(a):
    return a.data.ptr if cp else a.ctypes.data


def to_host(a):
    return cp.asnumpy(a) if cp else np.array(a)


def run_engine(engine, feeds, input_shapes=None):
    """Binds host data and fresh output arrays by address, runs, returns (ok, outputs)."""
    ctx = engine.create_execution_context()
    keep = {}
    for name, shape in (input_shapes or {}).items():
        assert ctx.set_input_shape(name, shape)
    for name in engine:
        if engine.get_tensor_mode(name) == trt.TensorIOMode.INPUT:
            keep[name] = to_device(feeds[name].astype(trt.nptype(engine.get_tensor_dtype(name))))
        else:
            shape = tuple(int(d) for d in ctx.get_tensor_shape(name))
            keep[name] = empty(shape, trt.nptype(engine.get_tensor_dtype(name)))
        assert ctx.set_tensor_address(name, address(keep[name]))
    ok = ctx.execute_async_v3(cp.cuda.Stream.null.ptr if cp else 0)
    if cp:
        cp.cuda.Stream.null.synchronize()
    outs = {n: to_host(a) for n, a in keep.items() if engine.get_tensor_mode(n) == trt.TensorIOMode.OUTPUT}
    return ok, outs


def deserialize(blob, logger=None):
    return trt.Runtime(logger or trt.Logger(trt.Logger.WARNING)).deserialize_cuda_engine(blob)


def parsed_network(model_bytes, logger=None):
    logger = logger or trt.Logger(trt.Logger.WARNING)
    builder = trt.Builder(logger)
    network = builder.create_network(1 << int(trt.NetworkDefinitionCreationFlag.EXPLICIT_BATCH))
    parser = trt.OnnxParser(network, logger)
    return builder, network, parser, parser.parse(model_bytes)


rng = np.random.default_rng(7)

NETWORKS = {
    "upscaler": (
        upscaler_x2,
        {"input": rng.random((1, 3, 16, 16), np.float32)},
        lambda f: expected_upscaler_x2(f["input"]),
    ),
    "upscaler-fp16-4ch": (
        lambda: upscaler_x2(out_dtype="float16", out_channels=4),
        {"input": rng.random((1, 3, 16, 16), np.float32)},
        lambda f: expected_upscaler_x2(f["input"], "float16", 4),
    ),
    "recognition": (
        recognition,
        {"input": rng.uniform(-1, 1, (1, 3, 112, 112)).astype(np.float32)},
        lambda f: expected_recognition(f["input"]),
    ),
    "swapper": (
        swapper,
        {
            "target": rng.standard_normal((1, 3, 128, 128), np.float32),
            "source": rng.standard_normal((1, 512), np.float32),
        },
        lambda f: expected_swapper(f["target"], f["source"]),
    ),
    "restorer": (
        restorer,
        {"input": rng.uniform(-2, 2, (1, 3, 512, 512)).astype(np.float32)},
        lambda f: expected_restorer(f["input"]),
    ),
}


@pytest.mark.parametrize("key", NETWORKS)
def test_engine_output_matches_onnx_runtime(key):
    make, feeds, expected = NETWORKS[key]
    model = make().SerializeToString()
    engine = deserialize(build_engine(model))

    ok, outs = run_engine(engine, feeds)

    assert ok is True
    session = ort.InferenceSession(model, providers=["CPUExecutionProvider"])
    (name,) = outs
    (reference,) = session.run([name], feeds)
    assert outs[name].dtype == reference.dtype
    np.testing.assert_allclose(
        outs[name].astype(np.float32), reference.astype(np.float32), rtol=1e-3, atol=1e-3
    )
    np.testing.assert_allclose(
        outs[name].astype(np.float32), expected(feeds).astype(np.float32), rtol=1e-3, atol=1e-3
    )


def test_engine_lists_tensors_inputs_first_in_model_order():
    """ICudaEngine "can be indexed with []": an integer gives the I/O tensor name.
    It has no ``__iter__`` or ``__len__``; iteration goes through ``__getitem__``
    until IndexError."""
    engine = deserialize(build_engine(swapper()))

    assert list(engine) == ["target", "source", "output"]
    assert engine.num_io_tensors == 3
    assert [engine.get_tensor_name(i) for i in range(3)] == list(engine)
    assert [engine.get_tensor_mode(n) for n in engine] == [
        trt.TensorIOMode.INPUT,
        trt.TensorIOMode.INPUT,
        trt.TensorIOMode.OUTPUT,
    ]
    assert engine.get_tensor_mode("no such tensor") == trt.TensorIOMode.NONE
    assert engine.get_tensor_dtype("source") == trt.DataType.FLOAT
    assert engine.get_tensor_shape("source") == (1, 512)
    assert engine.get_tensor_shape("output") == (1, 3, 128, 128)
    with pytest.raises(IndexError):
        engine[3]
    with pytest.raises(TypeError):
        len(engine)
    assert re.fullmatch(r"<tensorrt\.tensorrt\.ICudaEngine object at 0x[0-9a-f]+>", str(engine))


@pytest.mark.parametrize("order", [["output", "source", "target"], ["source", "output", "target"]])
def test_an_engine_may_list_its_tensors_in_another_order_than_the_model(order):
    """TensorRT does not promise the ONNX model's order: tensors are found by name and mode, never by position."""
    engine = deserialize(build_engine(swapper(), io_order=order))
    if hasattr(sys.modules[trt.Builder.__module__], "ENGINE_IO_ORDER"):  # the stand-in's builder option
        assert list(engine) == order
    assert sorted(engine) == sorted(order)
    assert [n for n in engine if engine.get_tensor_mode(n) == trt.TensorIOMode.OUTPUT] == ["output"]
    _, feeds, expected = NETWORKS["swapper"]

    ok, outs = run_engine(engine, feeds)

    assert ok is True
    np.testing.assert_allclose(outs["output"], expected(feeds), rtol=1e-3, atol=1e-3)


def test_io_types_follow_the_network_under_fp16():
    """The FP16 flag lets TensorRT pick half-precision kernels; the engine's I/O
    tensors keep the types the network declares."""
    for out_dtype, expected in (("float32", trt.DataType.FLOAT), ("float16", trt.DataType.HALF)):
        engine = deserialize(build_engine(upscaler_x2(out_dtype=out_dtype), fp16=True))
        assert engine.get_tensor_dtype("input") == trt.DataType.FLOAT
        assert engine.get_tensor_dtype("output") == expected


def product(weights):
    """y = x @ weights, x of shape (1, K) a network input, weights an initializer."""
    from onnx import TensorProto, helper, numpy_helper

    k, n = weights.shape
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "w"], ["y"])],
        "product",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, (1, k))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, (1, n))],
        [numpy_helper.from_array(weights, "w")],
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], ir_version=8)


@pytest.mark.parametrize("rough", ["input", "weights"])
@pytest.mark.parametrize(
    "flags, rtol",
    [
        ({}, 1e-5),  # float32 kernels: only the order of the sums differs
        ({"tf32": True}, 2e-3),  # TF32 operands: 10 mantissa bits, float32 sums
        ({"fp16": True}, 2e-2),  # float16 operands, output and maybe the 64-term sums
    ],
    ids=["none", "TF32", "FP16"],
)
def test_reduced_precision_flags_round_the_products(flags, rtol, rough):
    """Against ONNX Runtime's float32 result, an engine is as exact as its builder flags allow and no more. One
    operand holds random float32 values, the other eighths, which every format holds exactly; all are positive, so
    no sum cancels and the error stays relative."""
    values = np.random.default_rng(3).uniform(0.5, 1, (64, 8)).astype(np.float32)
    eighths = np.random.default_rng(4).integers(1, 9, (64, 8)).astype(np.float32) / 8
    weights, x = (
        (values, eighths[:, :1].T.copy()) if rough == "weights" else (eighths, values[:, :1].T.copy())
    )
    model = product(weights)
    blob = build_engine(model, **flags)
    engine = deserialize(blob)

    ok, outs = run_engine(engine, {"x": x})

    assert ok is True
    (exact,) = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"]).run(
        None, {"x": x}
    )
    y = outs["y"]
    np.testing.assert_allclose(y, exact, rtol=rtol)
    if trt.__version__.endswith("-standin"):  # a GPU may pick float32 kernels anyway, or predate TF32
        assert bytes(engine.serialize()) == blob  # the flags travel with the engine
        assert np.array_equal(y, exact) == (not flags)
        if flags.get("fp16"):
            np.testing.assert_array_equal(y, y.astype(np.float16).astype(np.float32))


def test_dims_behave_like_tuples():
    _, network, _, ok = parsed_network(upscaler_x2(dynamic=True, dynamic_batch=True).SerializeToString())
    assert ok
    shape = network.get_input(0).shape

    assert str(shape) == "(-1, 3, -1, -1)"
    assert len(shape) == 4 and shape[1] == 3 and shape[-1] == -1
    assert tuple(shape[1:3]) == (3, -1)
    assert shape == (-1, 3, -1, -1) and list(shape) == [-1, 3, -1, -1]
    assert network.get_input(0).name == "input"
    assert network.get_input(0).dtype == trt.DataType.FLOAT
    assert (network.num_inputs, network.num_outputs) == (1, 1)


@pytest.mark.parametrize(
    "blob", [b"", b"\x00" * 64, b"not a serialized engine"], ids=["empty", "zeros", "text"]
)
def test_deserializing_garbage_logs_an_error_and_returns_none(blob, capsys):
    """Runtime.deserialize_cuda_engine returns "The ICudaEngine, or None if it could
    not be deserialized"; the reason goes to the logger, not to an exception."""
    assert deserialize(blob) is None
    captured = capsys.readouterr()
    assert (
        ERROR_LINE.search(captured.err) and captured.out == ""
    )  # TensorRT's logger writes to standard error


def test_deserializing_a_truncated_engine_fails(capsys):
    blob = build_engine(upscaler_x2())
    assert deserialize(blob[: len(blob) // 3]) is None
    assert ERROR_LINE.search(capsys.readouterr().err)


def test_logger_drops_messages_below_its_severity(capsys):
    assert trt.Logger.WARNING is trt.ILogger.Severity.WARNING
    assert [
        int(s)
        for s in (
            trt.Logger.INTERNAL_ERROR,
            trt.Logger.ERROR,
            trt.Logger.WARNING,
            trt.Logger.INFO,
            trt.Logger.VERBOSE,
        )
    ] == [0, 1, 2, 3, 4]
    assert deserialize(b"junk", trt.Logger(trt.Logger.INTERNAL_ERROR)) is None
    assert capsys.readouterr() == ("", "")


def test_engine_round_trips_through_a_file(tmp_path):
    """IHostMemory exposes the buffer protocol: ``f.write`` and ``bytes()`` take it whole."""
    builder, network, _, ok = parsed_network(upscaler_x2().SerializeToString())
    assert ok
    config = builder.create_builder_config()
    config.set_memory_pool_limit(trt.MemoryPoolType.WORKSPACE, 1 << 28)
    serialized = builder.build_serialized_network(network, config)
    path = tmp_path / "x2.engine"
    with open(path, "wb") as f:
        f.write(serialized)

    data = path.read_bytes()
    assert data == bytes(serialized) and serialized.nbytes == len(data)
    for source in (data, serialized):
        engine = deserialize(source)
        assert list(engine) == ["input", "output"]
        assert engine.get_tensor_shape("output") == (1, 3, 32, 32)


def test_dynamic_network_without_profile_fails_to_build(capsys):
    builder, network, _, ok = parsed_network(upscaler_x2(dynamic=True).SerializeToString())
    assert ok and network.get_input(0).shape == (1, 3, -1, -1)

    assert builder.build_serialized_network(network, builder.create_builder_config()) is None
    err = capsys.readouterr().err
    assert ERROR_LINE.search(err)
    assert "Network has dynamic or shape inputs, but no optimization profile has been defined." in err


def test_dynamic_engine_reports_minus_one_until_the_shape_is_set(capsys):
    profile = ((1, 3, 8, 8), (1, 3, 16, 16), (1, 3, 64, 64))
    engine = deserialize(build_engine(upscaler_x2(dynamic=True), {"input": profile}))
    assert engine.get_tensor_shape("input") == (1, 3, -1, -1)
    assert engine.get_tensor_shape("output") == (1, 3, -1, -1)
    ctx = engine.create_execution_context()
    assert ctx.get_tensor_shape("output") == (1, 3, -1, -1)
    with pytest.raises(ValueError):
        empty(tuple(ctx.get_tensor_shape("input")), np.float32)

    assert ctx.set_input_shape("input", (1, 3, 100, 8)) is False  # beyond the profile's max
    assert ctx.set_input_shape("input", (1, 3, 8, 16)) is True
    assert ctx.get_tensor_shape("output") == (1, 3, 16, 32)
    capsys.readouterr()

    for h, w in ((8, 16), (24, 12)):  # one engine, two shapes
        x = rng.random((1, 3, h, w), np.float32)
        ok, outs = run_engine(engine, {"input": x}, {"input": (1, 3, h, w)})
        assert ok
        np.testing.assert_allclose(outs["output"], expected_upscaler_x2(x), rtol=1e-3, atol=1e-3)


def test_execute_without_shape_or_address_logs_and_fails(capsys):
    dynamic = deserialize(
        build_engine(upscaler_x2(dynamic=True), {"input": ((1, 3, 8, 8), (1, 3, 8, 8), (1, 3, 16, 16))})
    )
    ctx = dynamic.create_execution_context()
    assert ctx.execute_async_v3(0) is False
    assert ERROR_LINE.search(capsys.readouterr().err)

    fixed = deserialize(build_engine(upscaler_x2()))
    ctx = fixed.create_execution_context()
    x = to_device(np.zeros((1, 3, 16, 16), np.float32))
    assert ctx.set_tensor_address("input", address(x))  # output left unbound
    assert ctx.execute_async_v3(0) is False
    assert ERROR_LINE.search(capsys.readouterr().err)


@pytest.mark.skipif(
    cp is None or not hasattr(cp.cuda, "_state"), reason="needs the CuPy stand-in's account of work"
)
@pytest.mark.parametrize(
    "fault", [None, "input-not-waited-for", "output-read-early", "input-rewritten-early"]
)
def test_a_run_must_be_ordered_with_the_work_on_its_tensors(fault):
    from cupy.cuda._state import UnorderedAccess

    ctx = deserialize(build_engine(upscaler_x2().SerializeToString())).create_execution_context()
    x = cp.zeros((1, 3, 16, 16), dtype=np.float32)
    y = cp.empty((1, 3, 32, 32), dtype=np.float32)
    assert ctx.set_tensor_address("input", address(x)) and ctx.set_tensor_address("output", address(y))
    cp.cuda.Device().synchronize()
    caller, engine = cp.cuda.Stream(), cp.cuda.Stream()
    with caller:
        x[...] = 0.5  # the caller's copy into the bound input
        if fault != "input-not-waited-for":
            engine.wait_event(caller.record())
        if fault == "input-not-waited-for":
            with pytest.raises(UnorderedAccess, match="enqueueV3 on stream .* reads memory"):
                ctx.execute_async_v3(engine.ptr)
            return
        assert ctx.execute_async_v3(engine.ptr) is True
        if fault is None:
            caller.wait_event(engine.record())
            x[...] = 0.25  # the next input may go in once the run has read this one
            np.testing.assert_allclose(cp.asnumpy(y), expected_upscaler_x2(np.full(x.shape, 0.5)), rtol=1e-6)
        else:
            touch = (lambda: y + 0) if fault == "output-read-early" else (lambda: x.fill(0.25))
            with pytest.raises(UnorderedAccess):
                touch()


@pytest.mark.parametrize(
    "dtype,numpy_type",
    [
        (trt.DataType.FLOAT, np.float32),
        (trt.DataType.HALF, np.float16),
        (trt.DataType.INT8, np.int8),
        (trt.DataType.INT32, np.int32),
        (trt.DataType.INT64, np.int64),
        (trt.DataType.BOOL, np.bool_),
        (trt.DataType.UINT8, np.uint8),
    ],
)
def test_nptype(dtype, numpy_type):
    assert np.dtype(trt.nptype(dtype)) == np.dtype(numpy_type)


@pytest.mark.parametrize("dtype", [trt.DataType.BF16, trt.DataType.FP8])
def test_nptype_refuses_types_without_numpy_equivalent(dtype):
    with pytest.raises(
        TypeError,
        match="^Could not resolve TensorRT datatype to an equivalent "
        r"numpy datatype\.$",
    ):
        trt.nptype(dtype)


def test_enum_values():
    assert [
        int(getattr(trt.DataType, n))
        for n in ("FLOAT", "HALF", "INT8", "INT32", "BOOL", "UINT8", "FP8", "BF16", "INT64")
    ] == list(range(9))
    assert [int(m) for m in (trt.TensorIOMode.NONE, trt.TensorIOMode.INPUT, trt.TensorIOMode.OUTPUT)] == [
        0,
        1,
        2,
    ]
    assert [int(getattr(trt.BuilderFlag, n)) for n in ("FP16", "INT8", "TF32", "BF16")] == [0, 1, 6, 17]
    # members are attributes of TensorRT's bound enums, which take no subscript
    for enum_type in (trt.DataType, trt.BuilderFlag):
        with pytest.raises(TypeError):
            enum_type["FLOAT"]


def test_parser_reports_undecodable_bytes():
    _, network, parser, ok = parsed_network(b"\x08\x07 definitely not onnx \xff\xff")
    assert ok is False and parser.num_errors >= 1 and network.num_inputs == 0
    text = str(parser.get_error(0))
    assert re.match(r"^\(\w+\): MODEL_DESERIALIZE_FAILED: ", text)
    assert "Failed to parse the ONNX model." in text


def test_parser_reports_the_failing_node():
    model = upscaler_x2()
    model.graph.node[2].op_type = "NoSuchOperator"
    model.graph.node[2].name = "odd_one"
    _, _, parser, ok = parsed_network(model.SerializeToString())
    assert ok is False
    assert re.match(
        r"^In node 2 with name: odd_one and operator: NoSuchOperator \(\w+\): [A-Z_]+: ",
        str(parser.get_error(0)),
    )


@pytest.mark.parametrize(
    "low,opt,high",
    [
        ((1, 3, 32, 32), (1, 3, 16, 16), (1, 3, 64, 64)),  # min > opt
        ((1, 3, 8, 8), (1, 3, 64, 64), (1, 3, 32, 32)),  # opt > max
        ((1, 3, 8, 8), (1, 3, 16, 16), (1, 3, 64)),  # ranks differ
    ],
)
def test_profile_refuses_inconsistent_shapes(low, opt, high):
    profile = trt.Builder(trt.Logger()).create_optimization_profile()
    with pytest.raises(RuntimeError):
        profile.set_shape("input", low, opt, high)


def test_builder_config():
    builder = trt.Builder(trt.Logger())
    config = builder.create_builder_config()
    config.set_memory_pool_limit(trt.MemoryPoolType.WORKSPACE, 123 << 20)
    assert config.get_memory_pool_limit(trt.MemoryPoolType.WORKSPACE) == 123 << 20
    assert not config.get_flag(trt.BuilderFlag.FP16)
    config.set_flag(trt.BuilderFlag.FP16)
    assert config.get_flag(trt.BuilderFlag.FP16)
    config.clear_flag(trt.BuilderFlag.FP16)
    assert not config.get_flag(trt.BuilderFlag.FP16)
    for name in ("platform_has_fast_fp16", "platform_has_fast_int8"):
        assert isinstance(getattr(builder, name), bool)
        with pytest.raises(AttributeError):
            setattr(builder, name, False)
    for index in (0, 1):
        profile = builder.create_optimization_profile()
        profile.set_shape("input", (1, 3, 8, 8), (1, 3, 16, 16), (1, 3, 32, 32))
        assert config.add_optimization_profile(profile) == index


def test_fixing_the_input_of_a_dynamic_model_fixes_every_shape():
    """The converter's fixed-shape road: rewrite the first input's dims in the ONNX
    model, build without a profile; the engine then has no -1 anywhere."""
    model = upscaler_x2(dynamic=True, dynamic_batch=True)
    tensor_type = model.graph.input[0].type.tensor_type
    tensor_type.ClearField("shape")
    for d in (1, 3, 12, 20):
        tensor_type.shape.dim.add().dim_value = d
    engine = deserialize(build_engine(model))

    assert engine.get_tensor_shape("input") == (1, 3, 12, 20)
    assert engine.get_tensor_shape("output") == (1, 3, 24, 40)
    x = rng.random((1, 3, 12, 20), np.float32)
    ok, outs = run_engine(engine, {"input": x})
    assert ok
    np.testing.assert_allclose(outs["output"], expected_upscaler_x2(x), rtol=1e-3, atol=1e-3)
