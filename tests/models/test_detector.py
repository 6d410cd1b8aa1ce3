"""The planted-face detectors run in ONNX Runtime as their NumPy twin says, and a planted face fires one anchor."""

import numpy as np
import onnxruntime as ort
import pytest

from tests.models.detector import LAYOUTS, detector, expected_detector, output_names, plant_face


def blob_of(image):
    return ((image - 0.5) * np.float32(255 / 128)).transpose(2, 0, 1)[None].astype(np.float32)


@pytest.mark.parametrize(
    "outputs, options",
    [
        (3, {}),
        (6, {}),
        (9, {"batch_leading": True}),
        (10, {"height": 256, "width": 384}),
        (15, {"out_dtype": "float16"}),
        (9, {"channel": 0}),
    ],
)
def test_detector_matches_its_twin(outputs, options):
    height, width = options.get("height", 640), options.get("width", 640)
    rng = np.random.default_rng(outputs)
    image = rng.random((height, width, 3), dtype=np.float32) * 0.2  # dim noise fires nothing
    planted = {8: (16, 24, 0.875), 32: (96, 64, 0.75)}
    for s, (x, y, v) in planted.items():
        plant_face(image, x, y, s, v)
    blob = blob_of(image)

    model = detector(outputs=outputs, **options)
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    got = session.run(None, {"input": blob})
    want = expected_detector(blob, outputs, channel=options.get("channel"))
    assert [o.name for o in session.get_outputs()] == [o.name for o in model.graph.output]
    for g, w in zip(got, want):
        assert g.shape == ((1,) + w.shape if options.get("batch_leading") else w.shape)
        np.testing.assert_allclose(g.reshape(w.shape).astype(np.float32), w, rtol=1e-3, atol=1e-3)

    strides, anchors, _ = LAYOUTS[outputs]
    for k, s in enumerate(strides):
        fired = np.flatnonzero(want[k][:, 0] >= 0.5)
        if s in planted:
            x, y, v = planted[s]
            assert fired.tolist() == [((y // s) * (width // s) + x // s) * anchors]
            assert want[k][fired[0], 0] == pytest.approx(v)
        else:
            assert fired.size == 0


def test_a_one_channel_detector_sees_that_channel_only():
    image = np.zeros((640, 640, 3), np.float32)
    plant_face(image[:, :, :1], 64, 64, 8)  # in R only: the darkest channel shows no face
    blob = blob_of(image)
    assert expected_detector(blob, channel=0)[0].max() == 1.0
    assert expected_detector(blob)[0].max() == 0.0
    session = ort.InferenceSession(
        detector(channel=0).SerializeToString(), providers=["CPUExecutionProvider"]
    )
    assert session.run(["score_8"], {"input": blob})[0].max() == pytest.approx(1.0)


@pytest.mark.parametrize(
    "kind, value", [("score", np.inf), ("bbox", np.nan), ("kps", np.nan), ("kps", np.inf)]
)
def test_a_poisoned_detector_makes_the_faces_at_one_not_finite(kind, value):
    image = np.zeros((640, 640, 3), np.float32)
    plant_face(image, 64, 64, 8, 0.875)
    plant_face(image, 320, 256, 16, 1.0)
    blob = blob_of(image)
    session = ort.InferenceSession(
        detector(poison=(kind, value)).SerializeToString(), providers=["CPUExecutionProvider"]
    )
    got = dict(zip(output_names(), session.run(None, {"input": blob})))
    want = dict(zip(output_names(), expected_detector(blob, poison=(kind, value))))
    for name in got:
        np.testing.assert_allclose(got[name], want[name], rtol=1e-3, atol=1e-3)
        bad = np.flatnonzero(~np.isfinite(got[name]).all(axis=1))
        # only the 1.0 face's anchor: the first anchor of its grid point
        assert bad.tolist() == ([((256 // 16) * 40 + 320 // 16) * 2] if name == f"{kind}_16" else [])
