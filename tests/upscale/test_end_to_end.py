"""The upscaling main road: a PyTorch model file becomes an ONNX file and a fixed-shape TensorRT engine, and both
upscalers give the PyTorch network's own result for the same frame."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")
cp = pytest.importorskip("cupy")
trt = pytest.importorskip("tensorrt")
trt_upscaler = pytest.importorskip("brimlet.upscale.core.trt")
onnx_upscaler = pytest.importorskip("brimlet.upscale.core.onnx")

from brimlet.upscale import convert  # noqa: E402
from tests.models.pth import save_compact  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore:Specified provider")

HEIGHT, WIDTH = 24, 40  # not square, so a swapped axis shows


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    """A random-weight x2 SRVGG network saved as a .pth file, its ONNX export, and the network itself."""
    from spandrel import ModelLoader

    folder = tmp_path_factory.mktemp("road")
    pth = save_compact(folder / "compact_x2.pth", seed=3, num_feat=8, num_conv=2)
    onnx_path = str(folder / "compact_x2.onnx")
    convert.torch_to_onnx(pth, onnx_path, device="cpu")
    net = ModelLoader().load_from_file(pth).model.eval()
    return folder, onnx_path, net


def frame_and_expected(net, height, width, seed=0):
    """A B, G, R float32 device frame and what the PyTorch network makes of it, laid out as a B, G, R frame."""
    bgr = np.random.default_rng(seed).random((height, width, 3), dtype=np.float32)
    rgb_planes = torch.from_numpy(np.ascontiguousarray(bgr[:, :, ::-1].transpose(2, 0, 1)))[None]
    with torch.no_grad():
        out = net(rgb_planes)[0].numpy()
    return cp.asarray(bgr), out.transpose(1, 2, 0)[:, :, ::-1]


class WithoutTf32:
    """TensorRT whose builder configurations start with TF32 off. TensorRT turns it on by default on Ampere and newer
    GPUs, and its 10-bit products would not meet the float32 tolerances below."""

    def __getattr__(self, name):
        return getattr(trt, name)

    def Builder(self, logger):  # noqa: N802 - TensorRT's name
        return _BuilderWithoutTf32(trt.Builder(logger))


class _BuilderWithoutTf32:
    def __init__(self, real):
        self._real = real

    def __getattr__(self, name):
        return getattr(self._real, name)

    def create_builder_config(self):
        config = self._real.create_builder_config()
        config.clear_flag(trt.BuilderFlag.TF32)
        return config


class Release11:
    """TensorRT as release 11 shows itself to the runtime side: its version, and no builder side at all (11 removed
    the explicit-batch flag, the fast-FP16/INT8 queries and the FP16/BF16/INT8 builder flags)."""

    __version__ = "11.4.0.106"

    def __getattr__(self, name):
        if name in ("Builder", "BuilderFlag", "NetworkDefinitionCreationFlag"):
            raise AttributeError(f"module 'tensorrt' has no attribute '{name}'")
        return getattr(trt, name)


@pytest.fixture(autouse=True)
def float32_builds(monkeypatch):
    monkeypatch.setattr(convert, "trt", WithoutTf32())


def build_fixed(onnx_path, engine_path):
    convert.onnx_to_trt_fixed_shape(onnx_path, engine_path, (1, 3, HEIGHT, WIDTH), "fp32")


def build_through_onnx_to_trt(onnx_path, engine_path):
    convert.onnx_to_trt(onnx_path, engine_path, input_shape=(1, 3, HEIGHT, WIDTH), precision="fp32")


@pytest.mark.parametrize("build", [build_fixed, build_through_onnx_to_trt])
def test_fixed_shape_engine_upscales_like_the_pytorch_model(build, model, capsys):
    folder, onnx_path, net = model
    engine_path = str(folder / f"{build.__name__}.engine")
    build(onnx_path, engine_path)
    upscaler = trt_upscaler.TrtUpscaler(model_path=engine_path)
    frame, expected = frame_and_expected(net, HEIGHT, WIDTH)
    result = cp.asnumpy(upscaler.get(frame))
    assert result.shape == (2 * HEIGHT, 2 * WIDTH, 3)
    np.testing.assert_allclose(result, expected, rtol=1e-4, atol=1e-5)


def test_the_upscaler_runs_engines_under_tensorrt_11(model, monkeypatch, capsys):
    # the runtime side uses nothing that release 11 removed, and does not look at the version
    folder, onnx_path, net = model
    engine_path = str(folder / "under-11.engine")
    build_fixed(onnx_path, engine_path)
    monkeypatch.setattr(trt_upscaler, "trt", Release11())
    frame, expected = frame_and_expected(net, HEIGHT, WIDTH)
    result = cp.asnumpy(trt_upscaler.TrtUpscaler(model_path=engine_path).get(frame))
    np.testing.assert_allclose(result, expected, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("height, width", [(HEIGHT, WIDTH), (32, 20)])
def test_onnx_file_upscales_like_the_pytorch_model(height, width, model, capsys):
    _, onnx_path, net = model
    upscaler = onnx_upscaler.OnnxUpscaler(model_path=onnx_path)
    frame, expected = frame_and_expected(net, height, width, seed=1)
    result = cp.asnumpy(upscaler.get(frame))
    assert result.shape == (2 * height, 2 * width, 3)
    np.testing.assert_allclose(result, expected, rtol=1e-4, atol=1e-5)


def test_dynamic_shape_engine_is_refused_when_its_arrays_are_made(model, capsys):
    folder, onnx_path, _ = model
    engine_path = str(folder / "dynamic.engine")
    convert.onnx_to_trt_dynamic_shape(onnx_path, engine_path, "fp32", size_requirements=(16, 32, 64))
    with pytest.raises(ValueError, match="(?i)negative dimensions"):
        trt_upscaler.TrtUpscaler(model_path=engine_path)
