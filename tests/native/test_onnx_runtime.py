"""Sessions on ONNX Runtime's CUDA and TensorRT providers get the GPU libraries those providers open loaded first
(pip puts them where the dynamic loader does not look); other sessions are left alone."""

import builtins

import onnxruntime as ort
import pytest

from brimlet.face.enhancer import GFPGAN
from brimlet.face.swap import FaceSwap
from brimlet.upscale.core.onnx import OnnxUpscaler
from tests.models import restorer, swapper, upscaler_x2

CUDA, TRT, CPU = "CUDAExecutionProvider", "TensorrtExecutionProvider", "CPUExecutionProvider"


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    folder = tmp_path_factory.mktemp("models")
    restorer(folder / "restorer.onnx")
    return {
        "upscaler": upscaler_x2().SerializeToString(),
        "swapper": swapper().SerializeToString(),
        "restorer": str(folder / "restorer.onnx"),
    }


@pytest.fixture
def events(monkeypatch):
    """What happens, in order: preload_dlls calls, imports of tensorrt and the sessions made (with their providers)."""
    seen = []

    def preload_dlls(*args, **kwargs):
        print("Failed to load libcublasLt.so.13: cannot open shared object file")
        seen.append("preload")

    real_session, real_import = ort.InferenceSession, builtins.__import__

    def session(*args, **kwargs):
        seen.append(("session", [p if isinstance(p, str) else p[0] for p in kwargs.get("providers") or []]))
        return real_session(*args, **kwargs)

    def importer(name, *args, **kwargs):
        # (TensorRT's package imports itself again as it loads)
        if name == "tensorrt" and "import tensorrt" not in seen:
            seen.append("import tensorrt")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(ort, "preload_dlls", preload_dlls, raising=False)
    monkeypatch.setattr(ort, "InferenceSession", session)
    monkeypatch.setattr(builtins, "__import__", importer)
    return seen


MAKERS = {
    "upscaler": lambda m, device: OnnxUpscaler(model_bytes=m["upscaler"]),
    "swap cuda": lambda m, device: FaceSwap(model_bytes=m["swapper"], device="cuda"),
    "swap cuda:0": lambda m, device: FaceSwap(model_bytes=m["swapper"], device="cuda:0"),
    "swap trt": lambda m, device: FaceSwap(model_bytes=m["swapper"], device="trt"),
    "swap cpu": lambda m, device: FaceSwap(model_bytes=m["swapper"], device="cpu"),
    "restorer cuda": lambda m, device: GFPGAN(m["restorer"], providers=[(CUDA, {}), CPU]),
    "restorer trt": lambda m, device: GFPGAN(m["restorer"], providers=[TRT, CUDA, CPU]),
    "restorer cpu": lambda m, device: GFPGAN(m["restorer"], providers=[CPU]),
    "restorer default": lambda m, device: GFPGAN(m["restorer"]),
}
EXPECTED = {
    "upscaler": ["preload"],
    "swap cuda": ["preload"],
    "swap cuda:0": ["preload"],
    "swap trt": ["import tensorrt", "preload"],
    "swap cpu": [],
    "restorer cuda": ["preload"],
    "restorer trt": ["import tensorrt", "preload"],
    "restorer cpu": [],
    "restorer default": [],
}


@pytest.mark.filterwarnings("ignore:Specified provider")
@pytest.mark.parametrize("case", list(MAKERS))
def test_gpu_libraries_are_loaded_before_a_gpu_session_is_made(models, events, capsys, case):
    try:
        MAKERS[case](models, None)
    except Exception:
        # Without a GPU the TensorRT provider's session may still fail here; what came before it is the point.
        if "trt" not in case:
            raise
    sessions = [i for i, e in enumerate(events) if isinstance(e, tuple)]
    assert sessions, events
    assert events[: sessions[0]] == EXPECTED[case]
    out, err = capsys.readouterr()
    # ONNX Runtime's own report of libraries it could not load is a diagnostic, not one of the package's lines.
    assert "Failed to load" not in out
    assert ("Failed to load" in err) == ("preload" in EXPECTED[case])
