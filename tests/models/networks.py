"""Small ONNX networks with the tensor layouts brimlet's model holders expect.

Every network is built in code (no downloads) and computes something simple
from its input, so that a test can predict the output exactly; each builder has
a NumPy twin, ``expected_<name>``, that computes the same thing.

Builders return the ``onnx.ModelProto`` and also write it to ``path`` when one
is given.
"""

from __future__ import annotations

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8  # the IR version that goes with opset 17

#: Per-channel gains of ``upscaler_x2``: output channel c is input channel c times
#: ``UPSCALER_GAINS[c]``, so a swapped channel order changes the result.
UPSCALER_GAINS = (0.5, 1.0, 1.5)

_DTYPES = {"float32": TensorProto.FLOAT, "float16": TensorProto.FLOAT16}


def _finish(graph, path):
    model = helper.make_model(
        graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="brimlet-tests"
    )
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    if path is not None:
        onnx.save(model, str(path))
    return model


def _const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


# ---------------------------------------------------------------- upscaler


def upscaler_x2(
    path=None, out_dtype="float32", out_channels=3, dynamic=False, height=16, width=16, dynamic_batch=False
):
    """A x2 "super-resolution" network.

    Input ``input``: float32 1 x 3 x H x W (channels R, G, B). Output ``output``:
    1 x C x 2H x 2W of ``out_dtype`` ("float32" or "float16", cast at the end).
    Before nearest-neighbour doubling (each pixel becomes a 2 x 2 block), the
    output channels are ``gain[c] * input[c]`` for c = 0, 1, 2 with
    ``UPSCALER_GAINS`` = (0.5, 1.0, 1.5), then the mean of the three input
    channels as a fourth channel; ``out_channels`` (1 to 4) keeps that many of
    them. ``dynamic=True`` makes H and W symbolic ("height", "width") instead
    of ``height`` x ``width``; ``dynamic_batch=True`` makes the batch axis
    symbolic too.
    """
    if not 1 <= out_channels <= 4:
        raise ValueError("out_channels must be 1 to 4")
    batch = "batch" if dynamic_batch else 1
    h, w = ("height", "width") if dynamic else (height, width)
    out_h, out_w = ("out_height", "out_width") if dynamic else (2 * height, 2 * width)
    elem = _DTYPES[out_dtype]

    nodes = [
        helper.make_node("Mul", ["input", "gains"], ["scaled"]),
        helper.make_node("ReduceMean", ["input"], ["mean"], axes=[1], keepdims=1),
        helper.make_node("Concat", ["scaled", "mean"], ["planes"], axis=1),
        helper.make_node("Slice", ["planes", "starts", "ends", "axes"], ["kept"]),
        helper.make_node(
            "Resize",
            ["kept", "", "scales"],
            ["resized" if elem != 1 else "output"],
            mode="nearest",
            coordinate_transformation_mode="asymmetric",
            nearest_mode="floor",
        ),
    ]
    if elem != TensorProto.FLOAT:
        nodes.append(helper.make_node("Cast", ["resized"], ["output"], to=elem))
    graph = helper.make_graph(
        nodes,
        "upscaler_x2",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [batch, 3, h, w])],
        [helper.make_tensor_value_info("output", elem, [batch, out_channels, out_h, out_w])],
        initializer=[
            _const("gains", np.array(UPSCALER_GAINS, np.float32).reshape(1, 3, 1, 1)),
            _const("starts", np.array([0], np.int64)),
            _const("ends", np.array([out_channels], np.int64)),
            _const("axes", np.array([1], np.int64)),
            _const("scales", np.array([1, 1, 2, 2], np.float32)),
        ],
    )
    return _finish(graph, path)


def expected_upscaler_x2(x, out_dtype="float32", out_channels=3):
    """What ``upscaler_x2`` gives for the N x 3 x H x W array ``x``."""
    x = np.asarray(x, np.float32)
    gains = np.array(UPSCALER_GAINS, np.float32).reshape(1, 3, 1, 1)
    planes = np.concatenate([x * gains, x.mean(axis=1, keepdims=True)], axis=1)[:, :out_channels]
    return planes.repeat(2, axis=2).repeat(2, axis=3).astype(out_dtype)


# ---------------------------------------------------------------- recognition


def _projection(rows, cols, seed):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((rows, cols)) / np.sqrt(rows)).astype(np.float32)


def recognition(path=None, size=112, dim=512, seed=0):
    """A face-recognition stand-in: 1 x 3 x size x size -> 1 x ``dim``.

    Input ``input`` (values in [-1, 1] as the package feeds it); output
    ``embedding``: the input average-pooled over 16 x 16 cells (size // 16 cells
    a side), flattened, and multiplied by a fixed random matrix (NumPy
    ``default_rng(seed)`` normal values over sqrt(rows)). Different faces give
    different vectors; the same face gives the same vector.
    """
    cells = size // 16
    features = 3 * cells * cells
    graph = helper.make_graph(
        [
            helper.make_node("AveragePool", ["input"], ["pooled"], kernel_shape=[16, 16], strides=[16, 16]),
            helper.make_node("Flatten", ["pooled"], ["flat"], axis=1),
            helper.make_node("MatMul", ["flat", "projection"], ["embedding"]),
        ],
        "recognition",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, size, size])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, dim])],
        initializer=[_const("projection", _projection(features, dim, seed))],
    )
    return _finish(graph, path)


def expected_recognition(x, size=112, dim=512, seed=0):
    """What ``recognition`` gives for the 1 x 3 x size x size array ``x``."""
    cells = size // 16
    x = np.asarray(x, np.float32)[:, :, : cells * 16, : cells * 16]
    pooled = x.reshape(x.shape[0], 3, cells, 16, cells, 16).mean(axis=(3, 5))
    return pooled.reshape(x.shape[0], -1) @ _projection(3 * cells * cells, dim, seed)


# ---------------------------------------------------------------- swapper


def _latent_mix(latent_dim, seed):
    return _projection(latent_dim, 3, seed) * np.float32(0.5)


def swapper(path=None, size=128, latent_dim=512, seed=1):
    """A face-swap stand-in with the inswapper layout.

    Inputs, in this order: ``target`` float32 1 x 3 x size x size (the face blob)
    and ``source`` float32 1 x ``latent_dim`` (the identity latent). Output
    ``output`` 1 x 3 x size x size in (0, 1):
    ``sigmoid(target[c] + (source @ M)[c])`` with M a fixed random
    ``latent_dim`` x 3 matrix (``default_rng(seed)`` normal values over
    sqrt(latent_dim), times 0.5): each channel shifted by its own function of
    the latent.
    """
    graph = helper.make_graph(
        [
            helper.make_node("MatMul", ["source", "mix"], ["shift"]),
            helper.make_node("Reshape", ["shift", "shift_shape"], ["shift4"]),
            helper.make_node("Add", ["target", "shift4"], ["logits"]),
            helper.make_node("Sigmoid", ["logits"], ["output"]),
        ],
        "swapper",
        [
            helper.make_tensor_value_info("target", TensorProto.FLOAT, [1, 3, size, size]),
            helper.make_tensor_value_info("source", TensorProto.FLOAT, [1, latent_dim]),
        ],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 3, size, size])],
        initializer=[
            _const("mix", _latent_mix(latent_dim, seed)),
            _const("shift_shape", np.array([1, 3, 1, 1], np.int64)),
        ],
    )
    return _finish(graph, path)


def expected_swapper(target, source, latent_dim=512, seed=1):
    """What ``swapper`` gives for ``target`` (1 x 3 x S x S) and ``source`` (1 x D)."""
    shift = (np.asarray(source, np.float32) @ _latent_mix(latent_dim, seed)).reshape(1, 3, 1, 1)
    return 1.0 / (1.0 + np.exp(-(np.asarray(target, np.float32) + shift)))


# ---------------------------------------------------------------- restorer


def restorer(path=None, size=512):
    """A face-restoration stand-in (GFPGAN layout): ``input`` float32
    1 x 3 x size x size in [-1, 1] -> ``output`` ``tanh(input)``, same shape,
    also in [-1, 1]."""
    graph = helper.make_graph(
        [helper.make_node("Tanh", ["input"], ["output"])],
        "restorer",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, size, size])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 3, size, size])],
    )
    return _finish(graph, path)


def expected_restorer(x):
    """What ``restorer`` gives for ``x``."""
    return np.tanh(np.asarray(x, np.float32))
