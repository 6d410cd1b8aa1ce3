"""Planted-face detectors: multi-stride face-detection networks whose faces are
bright squares, so that a test paints a face and knows where it must be found.

Network input ``input``: float32 1 x 3 x H x W, the blob the package feeds a
detector, ``(x - 0.5) * 255 / 128`` for image values x in [0, 1]. The network
undoes that scaling and works on the darkest channel of each pixel, so a face
shows in all three channels or not at all; ``channel=c`` makes it see only blob
channel c instead (0 is R in the package's R, G, B blob), so that a test can
tell the channel order.

For a stride of S pixels the face window of the anchor point (j*S, i*S) is the
square of side ``FACE_CELLS * S`` whose top-left corner is that point. The
anchor's score is the smallest value inside the window when the ring of width S
around the window is mostly dark (its mean below ``RING_LIMIT`` times that
smallest value), else 0. A uniform square of value v whose core covers the
window exactly, with a margin of at most two pixels, therefore fires exactly one
anchor of exactly one stride, with score v; the anchors beside it see dark
pixels inside their windows, and the anchors of smaller strides see a bright
ring. With two anchors per point only the first carries the score; the second
always scores 0.

Box distances (``BOX_DISTANCES``) and landmark offsets (``KPS_OFFSETS``, five
landmarks) are the same for every anchor, in units of the stride, so the
decoded box of a face at (x, y) is ``face_box(x, y, S)`` and its landmarks
``face_kps(x, y, S)``. The box reaches half a stride past the window on every
side (a face at the origin has a negative corner).

Outputs, in this order: the score output of every stride, then every stride's
box output, then (with landmarks) every stride's landmark output; shapes
N x 1, N x 4 and N x 10 with N = (H // S) * (W // S) * A, or 1 x N x ... with
``batch_leading=True``. ``outputs`` picks the layout:

====== ===================== ===================== =========
count  strides               anchors per point (A) landmarks
====== ===================== ===================== =========
3      32                    1                     yes
6      8, 16, 32             2                     no
9      8, 16, 32             2                     yes
10     8, 16, 32, 64, 128    1                     no
15     8, 16, 32, 64, 128    1                     yes
====== ===================== ===================== =========

The three-output layout is not one the package knows by its count: a caller
describes it to the detector by hand.

``poison=(kind, value)`` plants a face whose detection is not finite: every
anchor that scores above ``POISON_ABOVE`` gets ``value`` as its score
(``kind`` "score") or added to each of its box distances ("bbox") or landmark
offsets ("kps"). Faces painted at 1.0 are poisoned, faces at 0.875 or less are
not.
"""

from __future__ import annotations

import numpy as np
from onnx import TensorProto, helper

from .networks import _DTYPES, _const, _finish

FACE_CELLS = 4
RING_LIMIT = 0.4
#: left, top, right, bottom distances from the anchor point, in strides
BOX_DISTANCES = (0.5, 0.5, FACE_CELLS + 0.5, FACE_CELLS + 0.5)
#: (x, y) offsets of the five landmarks from the anchor point, in strides
KPS_OFFSETS = ((1.375, 1.875), (2.625, 1.875), (2.0, 2.5), (1.5, 3.25), (2.5, 3.25))

#: anchors scoring above this get the ``poison`` value
POISON_ABOVE = 0.9375

#: outputs -> (strides, anchors per point, landmarks)
LAYOUTS = {
    3: ((32,), 1, True),
    6: ((8, 16, 32), 2, False),
    9: ((8, 16, 32), 2, True),
    10: ((8, 16, 32, 64, 128), 1, False),
    15: ((8, 16, 32, 64, 128), 1, True),
}

_BLOB_SCALE = 255.0 / 128.0


def face_side(stride):
    """Side in pixels of the face window of a stride."""
    return FACE_CELLS * stride


def face_box(x, y, stride):
    """The decoded box (x1, y1, x2, y2) of a face whose window starts at (x, y)."""
    left, top, right, bottom = BOX_DISTANCES
    return np.array(
        [x - left * stride, y - top * stride, x + right * stride, y + bottom * stride], np.float32
    )


def face_kps(x, y, stride):
    """The decoded 5 x 2 landmarks of a face whose window starts at (x, y)."""
    offsets = np.array(KPS_OFFSETS, np.float32)
    return (np.array([x, y], np.float32) + offsets * stride).astype(np.float32)


def plant_face(image, x, y, stride, value=1.0, margin=1):
    """Paints a face for ``stride`` into the H x W x C host ``image`` (in place):
    the window at (x, y) plus ``margin`` pixels on every side, at ``value``
    (scaled to 255 / 65535 for integer images). Returns the image."""
    side = face_side(stride)
    if np.issubdtype(image.dtype, np.integer):
        value = round(value * np.iinfo(image.dtype).max)
    image[max(y - margin, 0) : y + side + margin, max(x - margin, 0) : x + side + margin] = value
    return image


def detector(
    path=None,
    outputs=9,
    height=640,
    width=640,
    batch_leading=False,
    anchors=None,
    out_dtype="float32",
    flat_input=False,
    channel=None,
    poison=None,
):
    """A planted-face detector with ``outputs`` outputs (6, 9, 10 or 15) on a
    fixed ``height`` x ``width`` input.

    ``batch_leading`` gives every output a leading dimension of 1;
    ``anchors`` overrides the anchors per point of the layout (an export that
    does not fit it); ``out_dtype`` ("float32" or "float16") is the outputs'
    element type; ``flat_input`` declares the input as 3 x H x W instead of
    1 x 3 x H x W; ``channel`` (0, 1 or 2) looks at that blob channel only
    instead of the darkest; ``poison`` is (kind, value), see the module's
    help. Returns the ``onnx.ModelProto`` (also written to ``path``).
    """
    strides, default_anchors, with_kps = LAYOUTS[outputs]
    anchors = default_anchors if anchors is None else anchors
    elem = _DTYPES[out_dtype]

    nodes, inits = [], []
    score_names, box_names, kps_names = [], [], []

    def node(op, ins, out, **attrs):
        nodes.append(helper.make_node(op, ins, [out], **attrs))
        return out

    def const(name, value):
        inits.append(_const(name, value))
        return name

    source = "input"
    if flat_input:
        source = node("Unsqueeze", ["input", const("batch_axis", np.array([0], np.int64))], "input4")
    if channel is None:
        darkest = node("ReduceMin", [source], "darkest", axes=[1], keepdims=1)
    else:
        bounds = [
            const(f"channel_{k}", np.array([c], np.int64)) for k, c in enumerate((channel, channel + 1, 1))
        ]
        darkest = node("Slice", [source, *bounds], "darkest")
    unscaled = node("Div", [darkest, const("blob_scale", np.float32(_BLOB_SCALE))], "unscaled")
    x01 = node("Add", [unscaled, const("half", np.float32(0.5))], "x01")
    const("zero", np.float32(0.0))
    const("box_distances", np.array([BOX_DISTANCES], np.float32))
    if with_kps:
        const("kps_offsets", np.array(KPS_OFFSETS, np.float32).reshape(1, -1))
    poison_kind = poison and poison[0]
    if poison:
        const("poison_above", np.float32(POISON_ABOVE))
        const("poison_value", np.float32(poison[1]))

    def finish(name, value, width_):
        shape = [1, -1, width_] if batch_leading else [-1, width_]
        shaped = node("Reshape", [value, const(f"{name}_shape", np.array(shape, np.int64))], f"{name}_shaped")
        if elem != TensorProto.FLOAT:
            return node("Cast", [shaped], name, to=elem)
        return node("Identity", [shaped], name)

    for s in strides:
        side = face_side(s)
        h, w = height // s, width // s
        n = h * w * anchors
        inner_pads = const(f"inner_pads_{s}", np.array([0, 0, 0, 0, 0, 0, side - s, side - s], np.int64))
        outer_pads = const(f"outer_pads_{s}", np.array([0, 0, s, s, 0, 0, side, side], np.int64))
        padded = node("Pad", [x01, inner_pads, "zero"], f"padded_{s}")
        negated = node("Neg", [padded], f"negated_{s}")
        neg_min = node("MaxPool", [negated], f"neg_min_{s}", kernel_shape=[side, side], strides=[s, s])
        inner_min = node("Neg", [neg_min], f"inner_min_{s}")
        inner_mean = node(
            "AveragePool", [padded], f"inner_mean_{s}", kernel_shape=[side, side], strides=[s, s]
        )
        wide = node("Pad", [x01, outer_pads, "zero"], f"wide_{s}")
        outer_mean = node(
            "AveragePool", [wide], f"outer_mean_{s}", kernel_shape=[side + 2 * s] * 2, strides=[s, s]
        )
        outer_area = float((side + 2 * s) ** 2)
        inner_area = float(side * side)
        outer_sum = node(
            "Mul", [outer_mean, const(f"outer_area_{s}", np.float32(outer_area))], f"outer_sum_{s}"
        )
        inner_sum = node(
            "Mul", [inner_mean, const(f"inner_area_{s}", np.float32(inner_area))], f"inner_sum_{s}"
        )
        ring_sum = node("Sub", [outer_sum, inner_sum], f"ring_sum_{s}")
        ring_mean = node(
            "Div", [ring_sum, const(f"ring_area_{s}", np.float32(outer_area - inner_area))], f"ring_mean_{s}"
        )
        limit = node("Mul", [inner_min, const(f"ring_limit_{s}", np.float32(RING_LIMIT))], f"limit_{s}")
        dark_ring = node("Less", [ring_mean, limit], f"dark_ring_{s}")
        gate = node("Cast", [dark_ring], f"gate_{s}", to=TensorProto.FLOAT)
        score = node("Mul", [inner_min, gate], f"score_map_{s}")
        points = node(
            "Reshape",
            [score, const(f"points_shape_{s}", np.array([h * w, 1], np.int64))],
            f"point_scores_{s}",
        )
        if anchors > 1:
            silent = node("Mul", [points, "zero"], f"silent_{s}")
            points = node("Concat", [points] + [silent] * (anchors - 1), f"anchor_scores_{s}", axis=1)
        rows = const(f"rows_{s}", np.array([n, 1], np.int64))
        if poison:
            points = node("Reshape", [points, rows], f"anchor_rows_{s}")
            poisoned = node("Greater", [points, "poison_above"], f"poisoned_{s}")

        def poisoned_rows(kind, value):
            if kind != poison_kind:
                return value
            if kind == "score":
                return node("Where", [poisoned, "poison_value", value], f"poisoned_score_{s}")
            addend = node("Where", [poisoned, "poison_value", "zero"], f"poison_{s}")
            return node("Add", [value, addend], f"poisoned_{kind}_{s}")

        score_names.append(finish(f"score_{s}", poisoned_rows("score", points), 1))

        box_rows = node("Expand", ["box_distances", rows], f"box_rows_{s}")
        box_names.append(finish(f"bbox_{s}", poisoned_rows("bbox", box_rows), 4))
        if with_kps:
            kps_rows = node("Expand", ["kps_offsets", rows], f"kps_rows_{s}")
            kps_names.append(finish(f"kps_{s}", poisoned_rows("kps", kps_rows), 2 * len(KPS_OFFSETS)))

    names = score_names + box_names + kps_names

    def out_shape(name):
        s = int(name.rsplit("_", 1)[1])
        n = (height // s) * (width // s) * anchors
        width_ = {"score": 1, "bbox": 4, "kps": 2 * len(KPS_OFFSETS)}[name.rsplit("_", 1)[0]]
        return [1, n, width_] if batch_leading else [n, width_]

    input_shape = [3, height, width] if flat_input else [1, 3, height, width]
    graph = helper.make_graph(
        nodes,
        f"detector_{outputs}",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, input_shape)],
        [helper.make_tensor_value_info(name, elem, out_shape(name)) for name in names],
        initializer=inits,
    )
    return _finish(graph, path)


def output_names(outputs=9):
    """The detector's output names in the model's order."""
    strides, _, with_kps = LAYOUTS[outputs]
    kinds = ("score", "bbox", "kps") if with_kps else ("score", "bbox")
    return [f"{kind}_{s}" for kind in kinds for s in strides]


def io_orders(outputs=9):
    """Orders in which an engine of the detector may list its tensors (TensorRT does not promise the model's):
    the model's, each stride's outputs together as published multi-stride detectors come out, and everything
    backwards (the input last, the largest stride first)."""
    strides, _, with_kps = LAYOUTS[outputs]
    kinds = ("score", "bbox", "kps") if with_kps else ("score", "bbox")
    model = ["input", *output_names(outputs)]
    return {
        "model-order": model,
        "by-stride": ["input"] + [f"{kind}_{s}" for s in strides for kind in kinds],
        "reversed": model[::-1],
    }


def expected_detector(blob, outputs=9, anchors=None, channel=None, poison=None):
    """What ``detector`` gives for the 1 x 3 x H x W array ``blob``: the list of
    output arrays (N x 1, N x 4, N x 10), in the network's output order."""
    strides, default_anchors, with_kps = LAYOUTS[outputs]
    anchors = default_anchors if anchors is None else anchors
    from numpy.lib.stride_tricks import sliding_window_view

    blob = np.asarray(blob, np.float32)
    seen = blob.min(axis=1) if channel is None else blob[:, channel]
    x01 = seen[0] / np.float32(_BLOB_SCALE) + np.float32(0.5)
    height, width = x01.shape
    scores, boxes, kpss = [], [], []
    for s in strides:
        side = face_side(s)
        h, w = height // s, width // s
        inner = np.pad(x01, ((0, side - s), (0, side - s)))
        windows = sliding_window_view(inner, (side, side))[::s, ::s][:h, :w]
        inner_min = windows.min(axis=(2, 3))
        inner_sum = windows.sum(axis=(2, 3), dtype=np.float64)
        outer = np.pad(x01, ((s, side), (s, side)))
        outer_sum = sliding_window_view(outer, (side + 2 * s,) * 2)[::s, ::s][:h, :w].sum(
            axis=(2, 3), dtype=np.float64
        )
        ring_mean = (outer_sum - inner_sum) / ((side + 2 * s) ** 2 - side * side)
        score = np.where(ring_mean < RING_LIMIT * inner_min, inner_min, np.float32(0)).astype(np.float32)
        per_point = np.zeros((h * w, anchors), np.float32)
        per_point[:, 0] = score.reshape(-1)
        n = h * w * anchors
        rows = {
            "score": per_point.reshape(-1, 1),
            "bbox": np.tile(np.array(BOX_DISTANCES, np.float32), (n, 1)),
            "kps": np.tile(np.array(KPS_OFFSETS, np.float32).reshape(1, -1), (n, 1)),
        }
        if poison:
            kind, value = poison
            poisoned = rows["score"][:, 0] > np.float32(POISON_ABOVE)
            if kind == "score":
                rows[kind][poisoned] = value
            else:
                rows[kind][poisoned] += np.float32(value)
        scores.append(rows["score"])
        boxes.append(rows["bbox"])
        if with_kps:
            kpss.append(rows["kps"])
    return scores + boxes + kpss
