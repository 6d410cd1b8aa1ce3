"""Face records, spies and the NumPy reference shared by the face-swap tests."""

import functools
import os
import subprocess
import sys

import cupy as cp
import numpy as np
import pytest
from onnx import TensorProto, helper

from brimlet.face.schema import BmFace
from tests.models import build_engine, expected_swapper, recognition
from tests.models.detector import detector, face_side, plant_face

SIDE = 128  # the swap networks' working size
FIELDS = ("bbox", "score", "kps", "image", "matrix", "embedding", "normed_embedding")


def make_records(height=200, width=160, emb_len=512, seed=0):
    """A target record with a random B, G, R crop of height x width, and a source record with an embedding and
    its unit-norm copy."""
    rng = np.random.default_rng(seed)
    target = BmFace(
        bbox=cp.asarray([1.0, 2.0, 3.0, 4.0], dtype=cp.float32),
        score=cp.asarray(0.9),
        kps=cp.zeros((5, 2), dtype=cp.float32),
        image=cp.asarray(rng.random((height, width, 3), dtype=np.float32)),
        matrix=cp.eye(2, 3, dtype=cp.float32),
    )
    source = BmFace(image=cp.asarray(rng.random((32, 32, 3), dtype=np.float32)))
    embedding = rng.standard_normal(emb_len).astype(np.float32) * 3
    source.embedding = cp.asarray(embedding)
    source.normed_embedding = cp.asarray(embedding / np.linalg.norm(embedding))
    return target, source


@functools.lru_cache(maxsize=None)
def _face_engines():
    return build_engine(detector(outputs=9)), build_engine(recognition())


def detected_records(crop_size=160):
    """A target and a source record made by the face detector and the face embedding on the test networks,
    from two faces planted in one frame with a texture of their own in each channel."""
    from brimlet.face.facefinder import TrtFaceDetection
    from brimlet.face.faceprint import TrtFaceEmbedding

    detector_engine, recognition_engine = _face_engines()
    frame = np.zeros((640, 640, 3), np.float32)
    rng = np.random.default_rng(11)
    for x, y, stride in ((96, 96, 32), (384, 320, 16)):
        plant_face(frame, x, y, stride)
        side = face_side(stride) + 2
        frame[y - 1 : y - 1 + side, x - 1 : x - 1 + side] = rng.uniform(0.6, 1.0, (side, side, 3))
    faces = TrtFaceDetection(model_bytes=detector_engine).get(cp.asarray(frame), crop_size=crop_size)
    assert len(faces) == 2
    embedder = TrtFaceEmbedding(model_bytes=recognition_engine)
    return [embedder.get(face) for face in faces]


def snapshot(record):
    """Every field of a record: the object held and a host copy of its values."""
    fields = {name: getattr(record, name) for name in FIELDS}
    return {name: (value, None if value is None else cp.asnumpy(value)) for name, value in fields.items()}


def assert_unchanged(record, before):
    for name, (obj, values) in before.items():
        now = getattr(record, name)
        assert now is obj, name
        if values is not None:
            np.testing.assert_array_equal(cp.asnumpy(now), values, err_msg=name)


def working_crop(module, image):
    """The R, G, B crop at the working size, as the module's own resize makes it."""
    rgb = cp.ascontiguousarray(image[:, :, ::-1])
    return module.resize(rgb, (SIDE, SIDE), interpolation=module.INTER_AUTO)


def unit_latent(normed, emap):
    latent = cp.asnumpy(normed).reshape(1, -1).astype(np.float64) @ cp.asnumpy(emap).astype(np.float64)
    return (latent / np.linalg.norm(latent)).astype(np.float32)


def expected_swap(module, target, source, emap, mean=0.0, std=1.0, normalisations=1):
    """The swapped crop for the `swapper` network, with the module's own resize for the two resizes; the blob
    is normalised with `mean` and `std` `normalisations` times."""
    height, width = target.image.shape[:2]
    blob = cp.asnumpy(working_crop(module, target.image)).transpose(2, 0, 1)[None]
    for _ in range(normalisations):
        blob = (blob - mean) / std
    latent = unit_latent(source.normed_embedding, emap)
    face = expected_swapper(blob, latent, latent_dim=latent.shape[1])[0].transpose(1, 2, 0)
    face = np.ascontiguousarray(np.clip(face, 0, 1)[:, :, ::-1], dtype=np.float32)
    return cp.asnumpy(module.resize(cp.asarray(face), (width, height), interpolation=module.INTER_AUTO))


class Spy:
    """Stands in for a function, records each call and hands it on."""

    def __init__(self, fn):
        self.fn = fn
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.fn(*args, **kwargs)


def run_optimized(code):
    """Runs `code` under `python -O` with this interpreter's import path; its standard output."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if isinstance(p, str)))
    proc = subprocess.run(
        [sys.executable, "-O", "-c", code], capture_output=True, text=True, env=env, timeout=300
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


# ---------------------------------------------------------------- checks shared by the two swappers


def swap_checked(module, swapper, monkeypatch, target, source, normalisations=1):
    """`swapper.get(target, source)`, checked: a new float32 crop of the target crop's size that matches the
    reference for the object's current emap, mean and std (applied `normalisations` times), made through one
    resize to the working size and one back (also for a crop that already has the working size), with both
    records left exactly as they were."""
    before = snapshot(target), snapshot(source)
    height, width = target.image.shape[:2]
    resize = Spy(module.resize)
    monkeypatch.setattr(module, "resize", resize)

    result = swapper.get(target, source)

    monkeypatch.setattr(module, "resize", resize.fn)
    assert isinstance(result, cp.ndarray) and result.dtype == np.float32
    assert result.shape == (height, width, 3)
    assert [(args[1], kwargs) for args, kwargs in resize.calls] == [
        ((SIDE, SIDE), {"interpolation": module.INTER_AUTO}),
        ((width, height), {"interpolation": module.INTER_AUTO}),
    ]
    expected = expected_swap(
        module, target, source, swapper.emap, swapper.input_mean, swapper.input_std, normalisations
    )
    np.testing.assert_allclose(cp.asnumpy(result), expected, atol=1e-5)
    assert_unchanged(target, before[0])
    assert_unchanged(source, before[1])


def check_blob_arguments(module, swapper, monkeypatch, normalisations):
    """The blob is made by position with the object's current mean and std, read at the call; the network sees
    it normalised `normalisations` times."""
    to_blob = Spy(module.to_blob)
    monkeypatch.setattr(module, "to_blob", to_blob)
    swapper.input_mean, swapper.input_std = 0.25, 2.0

    swap_checked(module, swapper, monkeypatch, *make_records(), normalisations=normalisations)

    ((args, kwargs),) = to_blob.calls
    assert kwargs == {} and args[0].shape == (SIDE, SIDE, 3)
    assert args[1:] == (0.5, (SIDE, SIDE), (0.25, 0.25, 0.25))


# emap cases: the latent must come out with unit norm whatever the matrix does to its length
EMAP_CASES = pytest.mark.parametrize(
    "emb_len, latent_dim, emap",
    [
        (512, 512, lambda rng: cp.eye(512, dtype=cp.float32) * 3),
        (512, 64, lambda rng: cp.asarray(rng.standard_normal((512, 64)).astype(np.float32))),
        (256, 512, lambda rng: cp.asarray(rng.standard_normal((256, 512)).astype(np.float32) * 0.01)),
    ],
    ids=["scaled-identity", "narrowing", "widening"],
)


def check_unit_latent(latent, source, matrix):
    """`latent` is what the network read: one row of unit norm, the source's normed embedding through
    `matrix`."""
    latent = cp.asnumpy(latent)
    assert latent.shape == (1, matrix.shape[1])
    assert np.linalg.norm(latent) == pytest.approx(1.0, abs=1e-5)
    np.testing.assert_allclose(latent, unit_latent(source.normed_embedding, matrix), atol=1e-6)


MISSING_FIELDS = pytest.mark.parametrize("missing", ["image", "normed_embedding"])


def records_missing(missing):
    target, source = make_records()
    setattr(target if missing == "image" else source, missing, None)
    return target, source


def check_missing_field_asserted(module, swapper, monkeypatch, missing):
    """A record field that is None fails the assertion, without a message, before any work."""
    target, source = records_missing(missing)
    rgb = Spy(module.bgr_to_rgb)
    monkeypatch.setattr(module, "bgr_to_rgb", rgb)
    with pytest.raises(AssertionError) as info:
        swapper.get(target, source)
    assert info.value.args == () and rgb.calls == []


def missing_fields_without_assertions(make_swapper):
    """Under `python -O`, the error type that each missing field meets, for the swapper that the statement
    `make_swapper` assigns to `swapper`."""
    out = run_optimized(
        make_swapper
        + """
from tests.face.swap_cases import records_missing
for missing in ("image", "normed_embedding"):
    try:
        swapper.get(*records_missing(missing))
    except Exception as e:
        print(missing, type(e).__name__)
"""
    )
    return out.split("\n")[-3:]


def identity_swapper():
    """A network of the swap layout (target 1 x 3 x 128 x 128, source 1 x 512) whose output is the face
    blob as it came in, so that values outside [0, 1] reach the request."""
    graph = helper.make_graph(
        [helper.make_node("Identity", ["target"], ["output"])],
        "identity_swapper",
        [
            helper.make_tensor_value_info("target", TensorProto.FLOAT, [1, 3, SIDE, SIDE]),
            helper.make_tensor_value_info("source", TensorProto.FLOAT, [1, 512]),
        ],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 3, SIDE, SIDE])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


def check_output_clipped(module, swapper, monkeypatch):
    """`swapper` runs `identity_swapper`: the network's output reaches the final resize clipped to [0, 1], as
    float32 in B, G, R order."""
    target, source = make_records()
    target.image = target.image * 3 - 1  # values in [-1, 2]
    crop = working_crop(module, target.image)
    resize = Spy(module.resize)
    monkeypatch.setattr(module, "resize", resize)

    swapper.get(target, source)

    (face, _), _ = resize.calls[1]
    assert face.dtype == np.float32
    np.testing.assert_allclose(cp.asnumpy(face), np.clip(cp.asnumpy(crop), 0, 1)[:, :, ::-1], atol=1e-6)


def _unit(emb_len=512, seed=4):
    v = np.random.default_rng(seed).standard_normal(emb_len).astype(np.float32)
    return v / np.linalg.norm(v)


def _with(value):
    v = _unit()
    v[7] = value
    return cp.asarray(v)


def _uniform_crop_identity():
    """What the face embedding writes for a uniform grey crop: the test recognition network gives a zero
    embedding, whose normed form is 0 / 0."""
    from brimlet.face.faceprint import TrtFaceEmbedding

    _, recognition_engine = _face_engines()
    face = BmFace(image=cp.full((112, 112, 3), 0.5, cp.float32))
    return TrtFaceEmbedding(model_bytes=recognition_engine).get(face).normed_embedding


# source identities without a direction: dividing by their projection's norm gives NaNs
NO_IDENTITIES = [
    pytest.param(lambda: cp.zeros(512, cp.float32), id="zero"),
    pytest.param(lambda: _with(np.nan), id="nan"),
    pytest.param(lambda: _with(np.inf), id="inf"),
    pytest.param(lambda: _with(-np.inf), id="minus-inf"),
    # finite and not zero, but the squares of its projection underflow: the float32 norm is 0
    pytest.param(lambda: cp.asarray(_unit() * np.float32(1e-30)), id="tiny"),
    pytest.param(_uniform_crop_identity, id="uniform-crop"),
]
NO_IDENTITY = pytest.mark.parametrize("identity", NO_IDENTITIES)


def check_no_identity_refused(swapper, identity, runs):
    """A source identity without a direction is a ValueError that says so, before the network runs (`runs` lists
    the network's runs) and with both records left as they were."""
    target, source = make_records()
    source.normed_embedding = identity()
    before = snapshot(target), snapshot(source)
    with pytest.raises(ValueError) as info:
        swapper.get(target, source)
    message = str(info.value)
    assert "identity" in message and "zero or not finite" in message
    assert runs == []
    assert_unchanged(target, before[0])
    assert_unchanged(source, before[1])
