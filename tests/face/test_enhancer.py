import inspect
import types

import cupy as cp
import numpy as np
import onnxruntime as ort
import pytest

from brimlet.face import enhancer
from brimlet.face.enhancer import GFPGAN
from tests.face.swap_cases import Spy, detected_records
from tests.models import expected_restorer, restorer

CPU = ["CPUExecutionProvider"]


@pytest.fixture(scope="module")
def restorer_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("models") / "restorer.onnx"
    restorer(path)
    return str(path)


@pytest.fixture
def gfpgan(restorer_path):
    return GFPGAN(restorer_path, providers=CPU)


@pytest.fixture
def resize_spy(monkeypatch):
    spy = Spy(enhancer.resize)
    monkeypatch.setattr(enhancer, "resize", spy)
    return spy


def crop(height, width, dtype=np.float32, seed=0):
    rng = np.random.default_rng(seed)
    if dtype == np.uint8:
        return cp.asarray(rng.integers(0, 256, (height, width, 3), dtype=np.uint8))
    # a little outside [0, 1] so that the clipping to the working form shows
    return cp.asarray((rng.random((height, width, 3)) * 1.2 - 0.1).astype(dtype))


def expected(image, density=1):
    """The restored crop, with the module's own resize for the resizes."""
    image = enhancer.to_float32(image)
    width = image.shape[1]
    image = cp.ascontiguousarray(image[:, :, ::-1])
    if density > 1:
        side = width // density
        image = enhancer.resize(image, (side, side), interpolation=enhancer.INTER_AUTO)
    image = enhancer.resize(image, (512, 512), interpolation=enhancer.INTER_AUTO)
    blob = ((cp.asnumpy(image) - 0.5) * 2).transpose(2, 0, 1)[None]
    out = np.clip(expected_restorer(blob)[0].transpose(1, 2, 0), -1, 1) / 2 + 0.5
    return np.clip(out[:, :, ::-1], 0, 1)


# ---------------------------------------------------------------- construction


def test_session_gets_the_model_and_the_keywords_unchanged(monkeypatch, restorer_path):
    calls = []
    options = ort.SessionOptions()

    def session(*args, **kwargs):
        calls.append((args, kwargs))
        return ort.InferenceSession(*args, **kwargs)

    monkeypatch.setattr(enhancer, "onnxruntime", types.SimpleNamespace(InferenceSession=session))
    g = GFPGAN(restorer_path, "ignored", 3, providers=CPU, sess_options=options)
    GFPGAN(model_file=restorer_path)

    (args, kwargs), (args2, kwargs2) = calls
    assert args == (restorer_path,) and kwargs == {"providers": CPU, "sess_options": options}
    assert kwargs["providers"] is CPU and kwargs["sess_options"] is options
    assert (args2, kwargs2) == ((restorer_path,), {})
    assert isinstance(g.session, ort.InferenceSession) and g.input_size == 512


def test_session_errors_pass_through(tmp_path):
    missing = str(tmp_path / "missing.onnx")
    with pytest.raises(Exception) as direct:
        ort.InferenceSession(missing)
    with pytest.raises(type(direct.value)):
        GFPGAN(missing)
    with pytest.raises(TypeError):
        GFPGAN()


# ---------------------------------------------------------------- restoration


@pytest.mark.parametrize(
    "height, width, dtype",
    [
        (512, 512, np.float32),
        (200, 300, np.float32),
        (97, 64, np.uint8),
        (40, 40, np.float64),
    ],
)
def test_any_crop_gives_a_512_working_form_result(gfpgan, height, width, dtype):
    image = crop(height, width, dtype)
    kept = cp.asnumpy(image)

    result = gfpgan.get(image)

    assert isinstance(result, cp.ndarray) and result.dtype == np.float32 and result.shape == (512, 512, 3)
    host = cp.asnumpy(result)
    assert host.min() >= 0 and host.max() <= 1
    np.testing.assert_allclose(host, expected(image), atol=1e-5)
    np.testing.assert_array_equal(cp.asnumpy(image), kept)


def test_restores_a_detected_crop(gfpgan, array_memory):
    # arrays in CUDA memory too: the session, whichever provider it runs on, is handed host copies
    target, _ = detected_records(crop_size=200)
    result = gfpgan.get(target.image, density=2)
    assert result.dtype == np.float32 and result.shape == (512, 512, 3)
    np.testing.assert_allclose(cp.asnumpy(result), expected(target.image, 2), atol=1e-5)


@pytest.mark.parametrize(
    "height, width, density, sizes",
    [
        (512, 512, 1, [(512, 512)]),
        (512, 512, 0, [(512, 512)]),
        (512, 512, -3, [(512, 512)]),
        (512, 512, 2, [(256, 256), (512, 512)]),
        (200, 300, 2, [(150, 150), (512, 512)]),
        (200, 300, 7, [(42, 42), (512, 512)]),
        (200, 300, 300, [(1, 1), (512, 512)]),
    ],
)
def test_density_shrinks_by_the_width(gfpgan, resize_spy, height, width, density, sizes):
    image = crop(height, width)
    result = gfpgan.get(image, density=density)
    assert [(args[1], kwargs) for args, kwargs in resize_spy.calls] == [
        (size, {"interpolation": enhancer.INTER_AUTO}) for size in sizes
    ]
    resize_spy.calls.clear()
    np.testing.assert_allclose(cp.asnumpy(result), expected(image, density), atol=1e-5)


def test_density_above_the_width_is_refused(gfpgan, resize_spy):
    with pytest.raises(ValueError, match="density 301 .*width 300"):
        gfpgan.get(crop(200, 300), 301)
    assert resize_spy.calls == []


@pytest.mark.parametrize("density", [True, 2.0, None, "2"])
def test_density_must_be_an_int(gfpgan, resize_spy, density):
    with pytest.raises(TypeError, match="density"):
        gfpgan.get(crop(8, 8), density)
    assert resize_spy.calls == []


def test_argument_errors(gfpgan):
    with pytest.raises(TypeError):
        gfpgan.get()
    with pytest.raises(TypeError):
        gfpgan.get(crop(8, 8), 1, 2)
    with pytest.raises(ValueError, match="^Unsupported dtype int32$"):
        gfpgan.get(cp.zeros((8, 8, 3), dtype=cp.int32))
    with pytest.raises(IndexError):
        gfpgan.get(cp.zeros(8, dtype=cp.float32))


def test_output_must_be_a_host_array(gfpgan):
    real = gfpgan.session
    gfpgan.session = types.SimpleNamespace(
        get_inputs=real.get_inputs, run=lambda names, feed: [cp.asarray(real.run(names, feed)[0])]
    )
    with pytest.raises(AssertionError, match="^Output of the model is not a numpy array.$"):
        gfpgan.get(crop(16, 16))


def test_network_sees_the_blob_in_minus_one_to_one(gfpgan):
    feeds = []
    real = gfpgan.session
    gfpgan.session = types.SimpleNamespace(
        get_inputs=real.get_inputs,
        run=lambda names, feed: (feeds.append((names, feed)), real.run(names, feed))[1],
    )
    # one value per channel (B, G, R), so that both the mapping to [-1, 1] and the channel order show
    bgr = cp.ones((16, 16, 3), dtype=cp.float32) * cp.asarray([0.1, 0.5, 0.95], dtype=cp.float32)
    gfpgan.get(bgr)
    ((names, feed),) = feeds
    assert names is None and list(feed) == ["input"]
    blob = feed["input"]
    assert isinstance(blob, np.ndarray) and blob.dtype == np.float32 and blob.shape == (1, 3, 512, 512)
    for channel, value in enumerate([0.9, 0.0, -0.8]):  # R, G, B
        np.testing.assert_allclose(blob[0, channel], value, atol=1e-6)


def test_module_surface():
    assert {k for k in vars(enhancer) if not k.startswith("__")} == {
        "cp",
        "np",
        "onnxruntime",
        "bgr_to_rgb",
        "rgb_to_bgr",
        "INTER_AUTO",
        "resize",
        "to_blob",
        "to_cupy",
        "to_numpy",
        "to_float32",
        "BmFace",
        "GFPGAN",
    }
    assert str(inspect.signature(GFPGAN.__init__)) == "(self, model_file, *args, **kwargs)"
    assert str(inspect.signature(GFPGAN.get)) == (
        "(self, image: 'cp.ndarray', density: 'int' = 1) -> 'cp.ndarray'"
    )
