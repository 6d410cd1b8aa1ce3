"""Serialized TensorRT engines for the test networks, built the way brimlet's
converter builds them: Builder, explicit-batch network, OnnxParser, builder
configuration, ``build_serialized_network``."""

from __future__ import annotations

import contextlib
import os
import sys

import onnx


def _model_bytes(model):
    if isinstance(model, onnx.ModelProto):
        return model.SerializeToString()
    if isinstance(model, (str, os.PathLike)):
        with open(model, "rb") as f:
            return f.read()
    return bytes(model)


@contextlib.contextmanager
def _listing(trt, model, io_order):
    """Yields the model bytes to parse while the builder is set to list the engine's tensors in ``io_order``.

    The CPU stand-in has a builder option for it. Real TensorRT has none: there the model's own input and output
    lists are put in that order, which TensorRT usually, but not always, keeps."""
    data = _model_bytes(model)
    if io_order is None:
        yield data
        return
    io_order = list(io_order)
    module = sys.modules[trt.Builder.__module__]
    if hasattr(module, "ENGINE_IO_ORDER"):
        saved = module.ENGINE_IO_ORDER
        module.ENGINE_IO_ORDER = lambda names: io_order
        try:
            yield data
        finally:
            module.ENGINE_IO_ORDER = saved
        return
    proto = onnx.load_model_from_string(data)
    for values in (proto.graph.input, proto.graph.output):
        ordered = sorted(values, key=lambda v: io_order.index(v.name) if v.name in io_order else -1)
        copies = [type(v)() for v in ordered]
        for copy, value in zip(copies, ordered):
            copy.CopyFrom(value)
        del values[:]
        values.extend(copies)
    yield proto.SerializeToString()


def build_engine(model, shapes=None, fp16=False, workspace=1 << 30, logger=None, io_order=None, tf32=False):
    """Serialized engine bytes for ``model`` (a ModelProto, ONNX bytes or a path).

    Inputs with fixed dimensions need nothing. For inputs with dynamic
    dimensions, ``shapes`` maps the input name to one shape (min = opt = max) or
    to a (min, opt, max) triple of shapes, which become one optimization
    profile. ``fp16`` sets the FP16 builder flag. TF32 is cleared unless
    ``tf32`` is true: TensorRT enables it by default on Ampere and newer GPUs,
    where it breaks the float32 tolerances of the tests. ``io_order`` lists
    every input and output name in the order the engine should list its tensors
    (TensorRT does not promise the model's order). Raises RuntimeError with the
    parser's error records or when the build returns None.
    """
    import tensorrt as trt

    logger = logger or trt.Logger(trt.Logger.WARNING)
    builder = trt.Builder(logger)
    network = builder.create_network(1 << int(trt.NetworkDefinitionCreationFlag.EXPLICIT_BATCH))
    parser = trt.OnnxParser(network, logger)
    with _listing(trt, model, io_order) as data:
        if not parser.parse(data):
            errors = "\n".join(str(parser.get_error(i)) for i in range(parser.num_errors))
            raise RuntimeError(f"Failed to parse the ONNX model:\n{errors}")

        config = builder.create_builder_config()
        config.set_memory_pool_limit(trt.MemoryPoolType.WORKSPACE, workspace)
        if not tf32:
            config.clear_flag(trt.BuilderFlag.TF32)
        if fp16:
            config.set_flag(trt.BuilderFlag.FP16)
        if shapes:
            profile = builder.create_optimization_profile()
            for name, shape in shapes.items():
                if shape and isinstance(shape[0], (tuple, list)):
                    low, opt, high = shape
                else:
                    low = opt = high = shape
                profile.set_shape(name, tuple(low), tuple(opt), tuple(high))
            config.add_optimization_profile(profile)

        serialized = builder.build_serialized_network(network, config)
    if serialized is None:
        raise RuntimeError("Engine build failed")
    return bytes(serialized)
