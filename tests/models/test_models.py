"""The test networks run in ONNX Runtime with the documented layouts and values."""

import numpy as np
import onnx
import onnxruntime as ort
import pytest

from tests.models import (
    OPSET,
    build_engine,
    UPSCALER_GAINS,
    expected_recognition,
    expected_restorer,
    expected_swapper,
    expected_upscaler_x2,
    recognition,
    restorer,
    swapper,
    upscaler_x2,
)

rng = np.random.default_rng(3)


def run(model, feeds):
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    return session, session.run(None, feeds)


def dims(value):
    return [d.dim_value or d.dim_param for d in value.type.tensor_type.shape.dim]


@pytest.mark.parametrize(
    "out_dtype,channels", [("float32", 3), ("float16", 3), ("float32", 4), ("float16", 4), ("float32", 1)]
)
def test_upscaler_variants(out_dtype, channels):
    model = upscaler_x2(out_dtype=out_dtype, out_channels=channels, height=6, width=10)
    x = rng.random((1, 3, 6, 10), np.float32)
    _, (y,) = run(model, {"input": x})

    assert y.shape == (1, channels, 12, 20) and y.dtype == np.dtype(out_dtype)
    np.testing.assert_allclose(y, expected_upscaler_x2(x, out_dtype, channels), rtol=1e-3)
    # each output pixel is a 2 x 2 block of gain[c] * input[c]
    for c in range(min(channels, 3)):
        np.testing.assert_allclose(y[0, c, 5, 7], x[0, c, 2, 3] * UPSCALER_GAINS[c], rtol=1e-3)
    if channels == 4:
        np.testing.assert_allclose(y[0, 3, ::2, ::2], x[0].mean(axis=0), rtol=1e-3)


def test_upscaler_sees_channel_order():
    x = rng.random((1, 3, 16, 16), np.float32)
    _, (y,) = run(upscaler_x2(), {"input": x})
    _, (swapped,) = run(upscaler_x2(), {"input": x[:, ::-1].copy()})
    assert not np.allclose(y[:, ::-1], swapped)


def test_dynamic_upscaler_takes_any_size():
    model = upscaler_x2(dynamic=True, dynamic_batch=True)
    assert dims(model.graph.input[0]) == ["batch", 3, "height", "width"]
    for shape in ((1, 3, 5, 9), (2, 3, 12, 4)):
        x = rng.random(shape, np.float32)
        _, (y,) = run(model, {"input": x})
        np.testing.assert_allclose(y, expected_upscaler_x2(x), rtol=1e-5)


def test_face_networks():
    face = rng.uniform(-1, 1, (1, 3, 112, 112)).astype(np.float32)
    _, (emb,) = run(recognition(), {"input": face})
    assert emb.shape == (1, 512)
    np.testing.assert_allclose(emb, expected_recognition(face), rtol=1e-4, atol=1e-5)
    _, (other,) = run(recognition(), {"input": -face})
    assert not np.allclose(emb, other)

    target = rng.standard_normal((1, 3, 128, 128)).astype(np.float32)
    source = rng.standard_normal((1, 512)).astype(np.float32)
    session, (out,) = run(swapper(), {"target": target, "source": source})
    assert [i.name for i in session.get_inputs()] == ["target", "source"]
    assert out.shape == (1, 3, 128, 128) and 0 < out.min() and out.max() < 1
    np.testing.assert_allclose(out, expected_swapper(target, source), rtol=1e-4, atol=1e-6)
    _, (moved,) = run(swapper(), {"target": target, "source": -source})
    assert not np.allclose(out, moved)  # the identity latent changes the result

    crop = rng.uniform(-1, 1, (1, 3, 512, 512)).astype(np.float32)
    _, (restored,) = run(restorer(), {"input": crop})
    assert restored.shape == (1, 3, 512, 512) and np.abs(restored).max() <= 1
    np.testing.assert_allclose(restored, expected_restorer(crop), rtol=1e-5, atol=1e-6)


def test_models_are_written_when_a_path_is_given(tmp_path):
    path = tmp_path / "x2.onnx"
    model = upscaler_x2(path)
    loaded = onnx.load(str(path))
    assert loaded.SerializeToString() == model.SerializeToString()
    assert [o.version for o in loaded.opset_import if o.domain == ""] == [OPSET]


def test_engines_are_built_without_tf32(monkeypatch):
    """TensorRT turns TF32 on by default on Ampere and newer GPUs, which breaks float32 tolerances."""
    import tensorrt as trt

    configs = []
    make_config = trt.Builder.create_builder_config

    def spy(builder):
        configs.append(make_config(builder))
        return configs[-1]

    monkeypatch.setattr(trt.Builder, "create_builder_config", spy)
    build_engine(upscaler_x2())
    (config,) = configs
    assert not config.get_flag(trt.BuilderFlag.TF32)
