"""Serialized TensorRT engines for the test networks, built the way brimlet's
converter builds them: Builder, explicit-batch network, OnnxParser, builder
configuration, ``build_serialized_network``."""

from __future__ import annotations

import os

import onnx


def _model_bytes(model):
    if isinstance(model, onnx.ModelProto):
        return model.SerializeToString()
    if isinstance(model, (str, os.PathLike)):
        with open(model, "rb") as f:
            return f.read()
    return bytes(model)


def build_engine(model, shapes=None, fp16=False, workspace=1 << 30, logger=None):
    """Serialized engine bytes for ``model`` (a ModelProto, ONNX bytes or a path).

    Inputs with fixed dimensions need nothing. For inputs with dynamic
    dimensions, ``shapes`` maps the input name to one shape (min = opt = max) or
    to a (min, opt, max) triple of shapes, which become one optimization
    profile. ``fp16`` sets the FP16 builder flag. Raises RuntimeError with the
    parser's error records or when the build returns None.
    """
    import tensorrt as trt

    logger = logger or trt.Logger(trt.Logger.WARNING)
    builder = trt.Builder(logger)
    network = builder.create_network(1 << int(trt.NetworkDefinitionCreationFlag.EXPLICIT_BATCH))
    parser = trt.OnnxParser(network, logger)
    if not parser.parse(_model_bytes(model)):
        errors = "\n".join(str(parser.get_error(i)) for i in range(parser.num_errors))
        raise RuntimeError(f"Failed to parse the ONNX model:\n{errors}")

    config = builder.create_builder_config()
    config.set_memory_pool_limit(trt.MemoryPoolType.WORKSPACE, workspace)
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
