"""The planted-face detectors run in ONNX Runtime as their NumPy twin says, and a planted face fires one anchor."""

import numpy as np
import onnxruntime as ort
import pytest

from tests.models.detector import LAYOUTS, detector, expected_detector, plant_face


def blob_of(image):
    return ((image - 0.5) * np.float32(255 / 128)).transpose(2, 0, 1)[None].astype(np.float32)


@pytest.mark.parametrize(
    "outputs, options",
    [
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
