import functools
import inspect

import cupy as cp
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from brimlet.face import facefinder
from brimlet.face.facefinder import TrtFaceDetection
from brimlet.face.schema import BmFace
from tests.models import build_engine
from tests.models.detector import detector, face_box, face_kps, face_side, io_orders, plant_face


@functools.lru_cache(maxsize=None)
def engine(outputs=9, order=None, **options):
    """A planted-face detector engine; ``order`` names one of ``io_orders``, the order its tensors are listed in."""
    return build_engine(detector(outputs=outputs, **options), io_order=order and io_orders(outputs)[order])


def make(outputs=9, **options):
    return TrtFaceDetection(model_bytes=engine(outputs, **options))


@pytest.fixture(scope="module")
def det9():
    return make(9)


def canvas(height=640, width=640):
    return np.zeros((height, width, 3), np.float32)


def faces_at(*faces, height=640, width=640):
    """A B, G, R device image with faces planted at (x, y, stride[, value]) in its own pixels."""
    image = canvas(height, width)
    for face in faces:
        plant_face(image, *face)
    return cp.asarray(image)


def host(a):
    return cp.asnumpy(a)


def assert_says(info, *words):
    """The error's text names every one of ``words``: the facts a user needs, whatever the wording around them."""
    text = str(info.value)
    assert [w for w in words if w not in text] == [], text


# ------------------------------------------------------------------------------------------------ loading


@pytest.mark.parametrize("order", ["model-order", "by-stride", "reversed"])
@pytest.mark.parametrize(
    "outputs, strides, anchors, use_kps",
    [
        (6, [8, 16, 32], 2, False),
        (9, [8, 16, 32], 2, True),
        (10, [8, 16, 32, 64, 128], 1, False),
        (15, [8, 16, 32, 64, 128], 1, True),
    ],
)
def test_output_layout_is_chosen_by_the_number_of_outputs(outputs, strides, anchors, use_kps, order):
    det = make(outputs, order=order)
    assert det.fmc == len(strides)
    assert det._feat_stride_fpn == strides
    assert det._num_anchors == anchors
    assert det.use_kps is use_kps
    # the names as the engine lists them, whatever order that is
    assert det.output_names == [n for n in det.engine if n != "input"]
    assert det.input_tensor == "input" and det.input_size == (640, 640)
    assert det.center_cache == {}
    assert (det.nms_thresh, det.det_thresh, det.input_mean, det.input_std) == (
        0.4,
        0.5,
        0.5,
        0.5019607843137255,
    )


def test_input_size_comes_from_the_engine_input():
    det = make(9, height=480, width=640)
    assert det.input_size == (640, 480)
    scores, boxes, _ = det.forward(faces_at((96, 208, 16), height=480, width=640), 0.5)
    assert [len(s) for s in scores] == [0, 1, 0]
    np.testing.assert_array_equal(host(boxes[1])[0], face_box(96, 208, 16))


def pooling_engine(input_shape=(1, 3, 640, 640)):
    graph = helper.make_graph(
        [helper.make_node("ReduceMean", ["input"], ["output"], axes=[1], keepdims=0)],
        "one_output",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, list(input_shape))],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [input_shape[0], *input_shape[2:]])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return build_engine(model)


def test_an_engine_with_another_output_count_loads_but_cannot_decode():
    det = TrtFaceDetection(model_bytes=pooling_engine())
    assert not hasattr(det, "fmc") and not hasattr(det, "_feat_stride_fpn")
    assert (det._num_anchors, det.use_kps) == (1, False)
    with pytest.raises(AttributeError, match="fmc"):
        det.forward(cp.zeros((640, 640, 3), cp.float32), 0.5)


def test_an_engine_of_another_output_count_decodes_once_described_by_hand():
    det = make(3)  # one stride with landmarks: scores, boxes, landmarks
    assert not hasattr(det, "fmc")
    det.fmc, det._feat_stride_fpn, det.use_kps = 1, [32], True
    (face,) = det.get(faces_at((384, 448, 32, 0.875)))
    assert float(face.score) == 0.875
    np.testing.assert_array_equal(host(face.bbox), face_box(384, 448, 32))
    np.testing.assert_array_equal(host(face.kps), face_kps(384, 448, 32))


def test_an_input_that_the_blob_does_not_fit_is_refused_when_run():
    det = make(9, flat_input=True)
    assert det.input_size == (640, 640)
    bound = det.d_inputs["input"]
    with pytest.raises(ValueError) as info:
        det.forward(cp.zeros((640, 640, 3), cp.float32), 0.5)
    assert_says(info, "(1, 3, 640, 640)", "(3, 640, 640)")
    assert det.d_inputs["input"] is bound


def shaped_outputs_engine(*shapes):
    """An engine on a 1 x 3 x 640 x 640 input whose outputs out_0, out_1, ... have the given shapes."""
    nodes = [helper.make_node("ReduceMean", ["input"], ["mean"], keepdims=0)]
    inits, outputs = [], []
    for i, shape in enumerate(shapes):
        inits.append(numpy_helper.from_array(np.array(shape, np.int64), f"shape_{i}"))
        nodes.append(helper.make_node("Expand", ["mean", f"shape_{i}"], [f"out_{i}"]))
        outputs.append(helper.make_tensor_value_info(f"out_{i}", TensorProto.FLOAT, list(shape)))
    graph = helper.make_graph(
        nodes,
        "shaped_outputs",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 640, 640])],
        outputs,
        initializer=inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return build_engine(model)


SCORES3, BOXES3 = [(12800, 1), (3200, 1), (800, 1)], [(12800, 4), (3200, 4), (800, 4)]


@pytest.mark.parametrize(
    "shapes, words",
    [
        # two score outputs of one stride: which stride is which cannot be told
        ([(12800, 1), (12800, 1), (800, 1), *BOXES3], ["'out_0': (12800, 1)", "'out_1': (12800, 1)"]),
        # landmarks of two points are as wide as boxes
        ([*SCORES3, *BOXES3, (12800, 4), (3200, 4), (800, 4)], ["'out_8': (800, 4)", "landmarks"]),
        # landmarks on a detector whose output count says it has none
        ([*SCORES3, (12800, 4), (3200, 4), (12800, 10)], ["'out_5': (12800, 10)"]),
        ([*SCORES3, *BOXES3[:2], (2, 800, 4)], ["'out_5': (2, 800, 4)"]),
        # six landmarks: the aligned crop is fitted to five
        ([*SCORES3, *BOXES3, (12800, 12), (3200, 12), (800, 12)], ["'out_6'", "(12800, 12)", "five"]),
    ],
)
def test_outputs_whose_roles_the_shapes_do_not_tell_are_refused_when_loading(shapes, words):
    with pytest.raises(ValueError) as info:
        TrtFaceDetection(model_bytes=shaped_outputs_engine(*shapes))
    assert_says(info, *words)


def test_outputs_that_do_not_fit_the_layout_are_refused_when_loading():
    # nine outputs with one anchor per point instead of two
    with pytest.raises(ValueError) as info:
        make(9, anchors=1)
    assert_says(info, "'score_8'", "(6400, 1)", "(12800, 1)")


# ------------------------------------------------------------------------------------------------ decoding


@pytest.mark.parametrize(
    "outputs, options",
    [
        (6, {}),
        (9, {}),
        (9, {"batch_leading": True}),
        (9, {"out_dtype": "float16"}),
        (10, {}),
        (15, {}),
        (15, {"batch_leading": True}),
        # engines that list their tensors in another order than the model's
        (6, {"order": "reversed"}),
        (9, {"order": "by-stride"}),
        (9, {"order": "reversed", "batch_leading": True}),
        (10, {"order": "by-stride"}),
        (15, {"order": "reversed"}),
    ],
)
def test_forward_decodes_each_planted_face_at_its_anchor(outputs, options):
    det = make(outputs, **options)
    planted = {8: (0, 0, 1.0), 16: (320, 256, 0.75), 32: (384, 448, 0.5)}
    image = faces_at(*[(x, y, s, v) for s, (x, y, v) in planted.items()])
    scores, boxes, kpss = det.forward(image, 0.5)

    strides = det._feat_stride_fpn
    assert len(scores) == len(boxes) == len(strides)
    assert len(kpss) == (len(strides) if det.use_kps else 0)
    for k, s in enumerate(strides):
        if s not in planted:
            assert scores[k].shape == (0, 1) and boxes[k].shape == (0, 4)
            continue
        x, y, v = planted[s]
        assert scores[k].dtype == boxes[k].dtype == cp.float32
        np.testing.assert_array_equal(host(scores[k]), [[v]])
        np.testing.assert_array_equal(host(boxes[k]), [face_box(x, y, s)])  # x1 = y1 = -4 stays negative
        if det.use_kps:
            assert kpss[k].shape == (1, 5, 2)
            np.testing.assert_array_equal(host(kpss[k])[0], face_kps(x, y, s))


@pytest.mark.parametrize(
    "outputs, keys, rows",
    [
        (9, [(80, 80, 8), (40, 40, 16), (20, 20, 32)], [12800, 3200, 800]),
        (
            15,
            [(80, 80, 8), (40, 40, 16), (20, 20, 32), (10, 10, 64), (5, 5, 128)],
            [6400, 1600, 400, 100, 25],
        ),
    ],
)
def test_anchor_centres_are_cached_per_grid_and_stride(outputs, keys, rows):
    det = make(outputs)
    det.forward(cp.zeros((640, 640, 3), cp.float32), 0.5)
    assert list(det.center_cache) == keys
    cached = dict(det.center_cache)
    for (h, w, s), n in zip(keys, rows):
        centres = host(cached[(h, w, s)])
        assert centres.shape == (n, 2) and centres.dtype == np.float32
        a = det._num_anchors
        expected = np.stack(np.meshgrid(np.arange(w) * s, np.arange(h) * s), axis=-1).reshape(-1, 2)
        np.testing.assert_array_equal(centres, np.repeat(expected, a, axis=0))
    if outputs == 9:
        np.testing.assert_array_equal(host(cached[(80, 80, 8)])[:4], [[0, 0], [0, 0], [8, 0], [8, 0]])
    # a second run hands out the stored arrays themselves
    det.forward(faces_at((64, 64, 8)), 0.5)
    assert all(det.center_cache[k] is cached[k] for k in keys)


def test_a_full_anchor_cache_takes_no_more_keys():
    det = make(9)
    for i in range(100):
        det.center_cache[(i, i, 1000)] = None
    scores, boxes, _ = det.forward(faces_at((64, 64, 8)), 0.5)
    assert len(det.center_cache) == 100 and (80, 80, 8) not in det.center_cache
    np.testing.assert_array_equal(host(boxes[0]), [face_box(64, 64, 8)])


def test_a_score_equal_to_the_threshold_passes(det9):
    image = faces_at((64, 64, 8, 0.5))
    assert [len(s) for s in det9.forward(image, 0.5)[0]] == [1, 0, 0]
    assert [len(s) for s in det9.forward(image, np.nextafter(np.float32(0.5), np.float32(1)))[0]] == [0, 0, 0]
    full = faces_at((64, 64, 8, 1.0))
    assert [len(s) for s in det9.forward(full, 1)[0]] == [1, 0, 0]  # an int threshold works like 1.0
    with pytest.raises(TypeError):
        det9.forward(full, "0.5")


def test_distance2bbox_clips_only_with_a_shape(det9):
    points = cp.asarray([[0, 0], [16, 8]], cp.float32)
    distance = cp.asarray([[2, 3, 4, 5], [1, 1, 100, 100]], cp.float32)
    np.testing.assert_array_equal(
        host(det9.distance2bbox(points, distance)), [[-2, -3, 4, 5], [15, 7, 116, 108]]
    )
    np.testing.assert_array_equal(
        host(det9.distance2bbox(points, distance, max_shape=(50, 60))), [[0, 0, 4, 5], [15, 7, 60, 50]]
    )


@pytest.mark.parametrize(
    "max_shape, expected",
    [
        (None, [[0, 3, 5, 0], [18, 6, 0, 9]]),
        ((), [[0, 3, 5, 0], [18, 6, 0, 9]]),
        ((4, 10), [[0, 3, 5, 0], [10, 4, 0, 4]]),
    ],
)
def test_distance2kps_is_never_negative(det9, max_shape, expected):
    points = cp.asarray([[0, 2], [10, 5]], np.int64)  # any numeric points are taken as float32
    distance = cp.asarray([[-1, 1, 5, -3], [8, 1, -20, 4]], cp.float32)
    result = det9.distance2kps(points, distance, max_shape)
    assert result.dtype == cp.float32
    np.testing.assert_array_equal(host(result), expected)


# ------------------------------------------------------------------------------------------------ suppression

B = [0, 0, 6, 9]  # 7 x 10 pixels, counted inclusively


@pytest.mark.parametrize(
    "boxes, scores, kept",
    [
        # exactly 0.4: 40 shared pixels of 100 -> both kept (the test is <=)
        ([B, [3, 0, 9, 9]], [0.9, 0.8], [0, 1]),
        # one more shared column: 50 of 90 -> the lower score goes
        ([B, [2, 0, 8, 9]], [0.9, 0.8], [0]),
        # a box one pixel apart overlaps nothing
        ([[0, 0, 4, 4], [5, 0, 9, 4]], [0.9, 0.8], [0, 1]),
        # a shared edge is one shared pixel column: the one-pixel box x2 = x1 overlaps 1 of 2 pixels
        ([[0, 0, 1, 0], [1, 0, 1, 0]], [0.9, 0.8], [0]),
        # highest score first, whatever the row order
        ([[0, 0, 4, 4], [20, 0, 24, 4], [40, 0, 44, 4]], [0.2, 0.9, 0.5], [1, 2, 0]),
        # equal scores: the later row first
        ([[0, 0, 4, 4], [20, 0, 24, 4]], [0.7, 0.7], [1, 0]),
        ([B, B], [0.7, 0.7], [1]),
        # greedy: A suppresses B, and B, suppressed, no longer suppresses C, which A barely touches
        ([[0, 0, 9, 9], [3, 0, 12, 9], [6, 0, 15, 9]], [0.9, 0.8, 0.7], [0, 2]),
    ],
)
def test_nms(det9, boxes, scores, kept):
    dets = cp.asarray(np.hstack([np.array(boxes, np.float32), np.array(scores, np.float32)[:, None]]))
    keep = det9.nms(dets)
    assert all(isinstance(k, cp.ndarray) and k.shape == () and k.dtype.kind == "i" for k in keep)
    assert [int(k) for k in keep] == kept


# ------------------------------------------------------------------------------------------------ request


@pytest.mark.parametrize(
    "outputs, options", [(9, {}), (9, {"batch_leading": True}), (15, {}), (15, {"order": "by-stride"})]
)
def test_get_returns_a_record_per_face_best_first(outputs, options):
    det = make(outputs, **options)
    planted = [(64, 64, 8, 0.75), (320, 256, 16, 1.0), (384, 448, 32, 0.875)]
    faces = det.get(faces_at(*planted))
    assert all(type(f) is BmFace for f in faces)
    order = sorted(planted, key=lambda f: -f[3])
    assert [float(f.score) for f in faces] == [v for *_, v in order]
    for face, (x, y, s, _) in zip(faces, order):
        assert face.score.shape == () and face.score.dtype == cp.float32
        assert face.bbox.shape == (4,) and face.bbox.dtype == cp.float32
        np.testing.assert_array_equal(host(face.bbox), face_box(x, y, s))
        np.testing.assert_array_equal(host(face.kps), face_kps(x, y, s))
        assert face.image.shape == (512, 512, 3)
        assert face.embedding is None and face.normed_embedding is None


@pytest.mark.parametrize("channel, score", [(0, 0.875), (2, 0.625)])
def test_the_network_sees_the_image_as_r_g_b(channel, score):
    det = make(9, channel=channel)  # a network that looks at one channel of its input only
    image = plant_face(canvas(), 64, 64, 8) * np.float32([0.625, 0.75, 0.875])  # B, G, R
    (face,) = det.get(cp.asarray(image))
    assert float(face.score) == pytest.approx(score, abs=1e-6)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_integer_images_reach_the_network_scaled_to_one(det9, dtype):
    image = plant_face(np.zeros((640, 640, 3), dtype), 64, 64, 8, 0.75)
    (face,) = det9.get(cp.asarray(image))
    top = np.iinfo(dtype).max
    assert float(face.score) == pytest.approx(round(0.75 * top) / top, abs=1e-6)


def test_the_request_does_not_use_numpy(det9, monkeypatch):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"np.{name} used")

    monkeypatch.setattr(facefinder, "np", Untouchable())
    (face,) = det9.get(faces_at((64, 64, 8)))
    np.testing.assert_array_equal(host(face.bbox), face_box(64, 64, 8))


def test_equal_scores_keep_the_anchor_order(det9):
    # the request orders later rows first and the suppression reverses equal scores once more
    image = host(faces_at((320, 320, 8), (64, 64, 8), (480, 64, 8)))
    faces = det9.get(cp.asarray((image * 255).astype(np.uint8)))
    assert [tuple(host(f.bbox)[:2] + 4) for f in faces] == [(64, 64), (480, 64), (320, 320)]


def spy_canvas(det, seen):
    def forward(image, threshold):
        seen.append(image.copy())
        return TrtFaceDetection.forward(det, image, threshold)

    det.forward = forward


def test_a_face_whose_landmarks_meet_in_one_point_keeps_its_record():
    # landmarks clipped at the image's edge can all land on (0, 0); no similarity fits them, and the frame's other
    # faces must not be lost for it
    det = make(9)

    def forward(image, threshold):
        scores, boxes, kpss = TrtFaceDetection.forward(det, image, threshold)
        kpss[0] = kpss[0] * 0  # the stride-8 face
        return scores, boxes, kpss

    det.forward = forward
    faces = det.get(faces_at((64, 64, 8, 0.75), (320, 256, 16, 1.0)))
    assert len(faces) == 2
    clipped = faces[1]
    assert not host(clipped.kps).any()
    assert clipped.image.shape == (512, 512, 3) and np.isfinite(host(clipped.matrix)).all()
    np.testing.assert_array_equal(host(faces[0].kps), face_kps(320, 256, 16))


@pytest.mark.parametrize(
    "kind, value", [("score", np.inf), ("bbox", np.nan), ("bbox", -np.inf), ("kps", np.nan), ("kps", np.inf)]
)
def test_a_detection_that_is_not_finite_is_dropped_and_the_others_keep_their_records(kind, value):
    # the face painted at 1.0 comes out of the network with that value in its score, box or landmarks; it has the
    # best score, so left in it would lead the sorting, suppress the others (a NaN box) or fail the crop (a NaN
    # landmark)
    det = make(9, poison=(kind, value))
    good = [(384, 448, 32, 0.875), (64, 64, 8, 0.75)]
    image = faces_at((320, 256, 16, 1.0), *good)
    for max_num, kept in ((0, good), (1, good[:1])):
        faces = det.get(image, max_num=max_num)
        assert [float(f.score) for f in faces] == [v for *_, v in kept]
        for face, (x, y, s, _) in zip(faces, kept):
            np.testing.assert_array_equal(host(face.bbox), face_box(x, y, s))
            np.testing.assert_array_equal(host(face.kps), face_kps(x, y, s))


@pytest.mark.parametrize(
    "height, width, new_height, new_width",
    [
        (480, 960, 320, 640),  # wide: the height is fitted
        (1000, 333, 640, 213),  # tall: 213.12 is truncated
        (640, 640, 640, 640),  # square on square
    ],
)
def test_faces_are_mapped_back_through_the_fit(height, width, new_height, new_width):
    det = make(9)
    seen = []
    spy_canvas(det, seen)
    scale_x, scale_y = new_width / width, new_height / height
    det_scale = np.float32(new_height) / np.float32(height)
    # a face for stride 16 whose window lands on the grid point (64, 128) of the canvas; B, G, R values differ
    x, y, s = 64, 128, 16
    image = canvas(height, width)
    side, m = face_side(s), 3
    image[
        int((y - m) / scale_y) : int((y + side + m) / scale_y) + 1,
        int((x - m) / scale_x) : int((x + side + m) / scale_x) + 1,
    ] = (1.0, 0.875, 0.75)

    faces = det.get(cp.asarray(image))

    (canvas_seen,) = seen
    assert canvas_seen.shape == (640, 640, 3) and canvas_seen.dtype == cp.float32
    assert not cp.any(canvas_seen[new_height:]) and not cp.any(canvas_seen[:, new_width:])
    assert len(faces) == 1
    face = faces[0]
    assert float(face.score) == pytest.approx(0.75, abs=1e-6)  # the darkest channel
    np.testing.assert_allclose(host(face.bbox), face_box(x, y, s) / det_scale, rtol=1e-6)
    np.testing.assert_allclose(host(face.kps), face_kps(x, y, s) / det_scale, rtol=1e-6)
    # the crop is cut from the B, G, R image at the caller's size: its centre is the face
    np.testing.assert_allclose(host(face.image[256, 256]), (1.0, 0.875, 0.75), atol=0.02)


@pytest.mark.parametrize(
    "outputs, planted",
    [
        (9, []),
        (6, [(64, 64, 8)]),
        (10, [(64, 64, 8)]),
    ],
)
def test_no_records_without_faces_or_without_landmarks(outputs, planted):
    assert make(outputs).get(faces_at(*planted)) == []


# a large face far from the centre, a small central one and a middle one
SELECTION = [(0, 0, 32, 1.0), (304, 304, 8, 0.875), (480, 480, 16, 0.75)]


@pytest.mark.parametrize(
    "max_num, metric, expected",
    [
        (0, "default", [0, 1, 2]),
        (-1, "max", [0, 1, 2]),
        (3, "default", [0, 1, 2]),
        (1, "max", [0]),
        (2, "max", [0, 2]),
        (1, "default", [1]),
        (1, "MAX", [1]),
        (2, "default", [1, 2]),
        # any int and any text, as the interpreter compares them
        (2**70, "max", [0, 1, 2]),
        (-(2**70), "max", [0, 1, 2]),
        (1, "\ud800", [1]),
    ],
)
def test_max_num_keeps_the_largest_or_the_most_central_faces(det9, max_num, metric, expected):
    faces = det9.get(faces_at(*SELECTION), max_num=max_num, metric=metric)
    found = [tuple(host(f.kps)[0]) for f in faces]
    assert found == [tuple(face_kps(x, y, s)[0]) for x, y, s, _ in (SELECTION[i] for i in expected)]


def test_the_centre_distance_counts_twice_along_each_axis(det9):
    # a 640 x 320 image, centre (320, 160): a small face near it (box centre (352, 96), area 6400) and a large one
    # further left (box centre (192, 160), area 25600). Area - 2 x squared distance: -3840 against -7168. With the
    # distance counted once (1280 against 9216), or with the x and y halves swapped, the large face would win.
    small, large = (320, 64, 16), (128, 96, 32)
    image = faces_at(small, large, height=320, width=640)
    for metric, winner in (("default", small), ("max", large)):
        (face,) = det9.get(image, max_num=1, metric=metric)
        np.testing.assert_array_equal(host(face.bbox), face_box(*winner))


def test_crop_asks_for_twice_the_side_and_halves_the_matrix(det9, monkeypatch):
    calls, resizes = [], []
    real, real_resize = facefinder.crop_from_kps, facefinder.resize

    def spy(image, kps, size):
        crop, matrix = real(image, kps, size)
        calls.append((size, matrix, host(matrix).copy()))
        return crop, matrix

    def spy_resize(image, size, **kwargs):
        resizes.append((image.shape, size, kwargs))
        return real_resize(image, size, **kwargs)

    monkeypatch.setattr(facefinder, "crop_from_kps", spy)
    monkeypatch.setattr(facefinder, "resize", spy_resize)
    (face,) = det9.get(faces_at((64, 64, 8)), crop_size=256)
    ((size, matrix, before),) = calls
    assert size == 512
    # the fit uses the default interpolation, the crop INTER_AUTO
    assert resizes == [
        ((640, 640, 3), (640, 640), {}),
        ((512, 512, 3), (256, 256), {"interpolation": facefinder.INTER_AUTO}),
    ]
    assert face.image.shape == (256, 256, 3)
    assert face.matrix is matrix
    np.testing.assert_allclose(host(face.matrix), before / 2)


def test_crop_doubles_any_int_side(det9, monkeypatch):
    class Seen(Exception):
        pass

    def spy(image, kps, size):
        raise Seen(size)

    monkeypatch.setattr(facefinder, "crop_from_kps", spy)
    with pytest.raises(Seen) as seen:
        det9.crop(cp.zeros((64, 64, 3), cp.float32), cp.zeros((5, 2), cp.float32), size=2**70)
    assert seen.value.args == (2**71,)


class Unreadable:
    def __iter__(self):
        raise RuntimeError("device lost")


@pytest.mark.parametrize(
    "result, error, match",
    [
        ((1, 2, 3), ValueError, "crop_from_kps"),
        ((1,), ValueError, "crop_from_kps"),
        (None, ValueError, "crop_from_kps"),
        (5, ValueError, "crop_from_kps"),
        (Unreadable(), RuntimeError, "device lost"),  # the result's own error passes through
    ],
)
def test_crop_needs_exactly_a_crop_and_a_matrix(det9, monkeypatch, result, error, match):
    monkeypatch.setattr(facefinder, "crop_from_kps", lambda image, kps, size: result)
    with pytest.raises(error, match=match):
        det9.crop(cp.zeros((64, 64, 3), cp.float32), cp.zeros((5, 2), cp.float32))


@pytest.mark.parametrize(
    "kwargs",
    [
        {"crop_size": True},
        {"crop_size": 512.0},
        {"crop_size": None},
        {"max_num": None},
        {"max_num": 1.0},
        {"metric": None},
        {"metric": b"max"},
    ],
)
def test_get_argument_types(det9, kwargs):
    with pytest.raises(TypeError, match=next(iter(kwargs))):
        det9.get(cp.zeros((64, 64, 3), cp.float32), **kwargs)


def test_crop_size_type(det9):
    with pytest.raises(TypeError, match="size"):
        det9.crop(cp.zeros((64, 64, 3), cp.float32), cp.zeros((5, 2), cp.float32), size=256.0)


@pytest.mark.parametrize(
    "attribute, value, error, words",
    [
        ("fmc", 9, IndexError, ["fmc", "_feat_stride_fpn", "9 outputs"]),
        ("fmc", -1, IndexError, ["fmc", "-1", "9 outputs"]),
        ("fmc", 3.0, TypeError, ["fmc", "int", "float"]),
        ("_feat_stride_fpn", [8, 16.0, 32], TypeError, ["_feat_stride_fpn", "int", "float"]),
        ("_feat_stride_fpn", [8, 0, 32], ValueError, ["_feat_stride_fpn", "0", "positive"]),
        ("_num_anchors", 0, ValueError, ["_num_anchors", "at least 1"]),
        ("input_size", (640.0, 640), TypeError, ["input_size", "int", "float"]),
        ("input_size", (640, 0), ValueError, ["input_size", "(640, 0)"]),
        ("input_std", 0, ZeroDivisionError, []),  # the interpreter's own division error
    ],
)
def test_decoding_attributes_set_out_of_reach_give_python_errors(
    det9, monkeypatch, attribute, value, error, words
):
    monkeypatch.setattr(det9, attribute, value)
    with pytest.raises(error) as info:
        det9.get(faces_at((64, 64, 8)))
    assert_says(info, *words)


@pytest.mark.parametrize("shape", [(1, 2000, 3), (2000, 1, 3), (0, 10, 3)])
def test_an_image_too_elongated_to_fit_is_refused(det9, shape):
    with pytest.raises(ValueError, match="does not fit"):
        det9.get(cp.zeros(shape, cp.float32))


def test_signatures_and_annotations():
    sig = inspect.signature
    assert str(sig(TrtFaceDetection.get)) == (
        "(self, image: 'cp.ndarray', crop_size: 'int' = 512, max_num: 'int' = 0, metric: 'str' = 'default')"
        " -> 'list[BmFace]'"
    )
    assert str(sig(TrtFaceDetection.crop)) == (
        "(self, image: 'cp.ndarray', kps: 'cp.ndarray', size: 'int' = 512) -> 'tuple[cp.ndarray, cp.ndarray]'"
    )
    assert str(sig(TrtFaceDetection.forward)) == "(self, image: 'cp.ndarray', threshold: 'float')"
    assert str(sig(TrtFaceDetection.distance2kps)) == (
        "(self, points: 'cp.ndarray', distance: 'cp.ndarray', max_shape=None) -> 'cp.ndarray'"
    )
    assert "main detection method" in TrtFaceDetection.get.__doc__.lower()
    # every import, also those never called, in the module body's order
    assert [k for k in vars(facefinder) if not k.startswith("__")] == [
        "Optional",
        "cp",
        "np",
        "trt",
        "bgr_to_rgb",
        "rgb_to_bgr",
        "crop_from_kps",
        "INTER_AUTO",
        "resize",
        "to_blob",
        "to_cupy",
        "to_numpy",
        "to_float32",
        "BmFace",
        "TrtFaceDetection",
    ]
    assert "FileNotFoundError" in TrtFaceDetection.__init__.__doc__
