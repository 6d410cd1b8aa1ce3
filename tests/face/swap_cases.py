"""Face records, spies and the NumPy reference shared by the face-swap tests."""

import functools
import os
import subprocess
import sys

import cupy as cp
import numpy as np

from brimlet.face.schema import BmFace
from tests.models import build_engine, expected_swapper, recognition
from tests.models.detector import detector, face_side, plant_face

SIDE = 128  # the swap networks' working size
FIELDS = ("bbox", "score", "kps", "image", "matrix", "embedding", "normed_embedding")


def make_records(height=200, width=160, emb_len=512, seed=0):
    """A target record with a random B, G, R crop of height x width, and a source record with an embedding and
    its unit-norm copy."""
    rng = np.random.default_rng(seed)
    target = BmFace(bbox=cp.asarray([1.0, 2.0, 3.0, 4.0], dtype=cp.float32), score=cp.asarray(0.9),
                    kps=cp.zeros((5, 2), dtype=cp.float32),
                    image=cp.asarray(rng.random((height, width, 3), dtype=np.float32)),
                    matrix=cp.eye(2, 3, dtype=cp.float32))
    source = BmFace(image=cp.asarray(rng.random((32, 32, 3), dtype=np.float32)))
    embedding = rng.standard_normal(emb_len).astype(np.float32) * 3
    source.embedding = cp.asarray(embedding)
    source.normed_embedding = cp.asarray(embedding / np.linalg.norm(embedding))
    return target, source


@functools.lru_cache(maxsize=None)
def _face_engines():
    return build_engine(detector(outputs=9)), build_engine(recognition())


def detected_records(crop_size=160):
    """A target and a source record made by the face detector and the face embedding on the test networks, from
    two faces planted in one frame with a texture of their own in each channel."""
    from brimlet.face.facefinder import TrtFaceDetection
    from brimlet.face.faceprint import TrtFaceEmbedding

    detector_engine, recognition_engine = _face_engines()
    frame = np.zeros((640, 640, 3), np.float32)
    rng = np.random.default_rng(11)
    for x, y, stride in ((96, 96, 32), (384, 320, 16)):
        plant_face(frame, x, y, stride)
        side = face_side(stride) + 2
        frame[y - 1:y - 1 + side, x - 1:x - 1 + side] = rng.uniform(0.6, 1.0, (side, side, 3))
    faces = TrtFaceDetection(model_bytes=detector_engine).get(cp.asarray(frame), crop_size=crop_size)
    assert len(faces) == 2
    embedder = TrtFaceEmbedding(model_bytes=recognition_engine)
    return [embedder.get(face) for face in faces]


def snapshot(record):
    """Every field of a record: the object held and a host copy of its values."""
    return {name: (getattr(record, name), None if getattr(record, name) is None else cp.asnumpy(getattr(record, name)))
            for name in FIELDS}


def assert_unchanged(record, before):
    for name, (obj, values) in before.items():
        now = getattr(record, name)
        assert now is obj, name
        if values is not None:
            np.testing.assert_array_equal(cp.asnumpy(now), values, err_msg=name)


def unit_latent(normed, emap):
    latent = cp.asnumpy(normed).reshape(1, -1).astype(np.float64) @ cp.asnumpy(emap).astype(np.float64)
    return (latent / np.linalg.norm(latent)).astype(np.float32)


def expected_swap(module, target, source, emap, mean=0.0, std=1.0):
    """The swapped crop for the `swapper` network, with the module's own resize for the two resizes."""
    image = target.image
    height, width = image.shape[:2]
    crop = module.resize(cp.ascontiguousarray(image[:, :, ::-1]), (SIDE, SIDE), interpolation=module.INTER_AUTO)
    blob = ((cp.asnumpy(crop) - mean) / std).transpose(2, 0, 1)[None]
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
    proc = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout
