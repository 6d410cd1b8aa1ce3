"""Test set-up: the package from src/ and, unless BRIMLET_GPU=1 says a real GPU stack is installed, the CPU
stand-ins of CuPy, TensorRT and nvImageCodec from standins/ ahead of everything else."""

import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
paths = [ROOT, ROOT / "src"]
if os.environ.get("BRIMLET_GPU") != "1":
    paths.append(ROOT / "standins")
for p in paths:
    sys.path.insert(0, str(p))

try:
    import torch  # noqa: F401

    HAVE_TORCH = True
except ImportError:
    HAVE_TORCH = False


def pytest_ignore_collect(collection_path, config):
    """Where PyTorch is not installed (every leg of scripts/test.sh has it), the test files of modules that import it
    are left out."""
    if HAVE_TORCH or collection_path.suffix != ".py" or not collection_path.name.startswith("test_"):
        return None
    text = collection_path.read_text(encoding="utf-8")
    if "upscale import convert" in text or "upscale.convert" in text or "\nimport torch" in text:
        return True
    return None


@pytest.fixture(params=["host", "cuda"])
def array_memory(request, monkeypatch):
    """Device arrays in both kinds of memory a consumer can be told about through ``__dlpack_device__``: host
    memory, as the CPU stand-in reports it, and CUDA memory, as CuPy reports it on a GPU (the stand-in does so
    under BRIMLET_STANDIN_DLPACK=cuda). Real CuPy arrays are always CUDA memory, so there the host case is
    skipped."""
    import cupy

    standin = Path(cupy.__file__).resolve().parent.parent.name == "standins"
    if request.param == "host" and not standin:
        pytest.skip("CuPy arrays live in CUDA memory")
    if request.param == "cuda":
        monkeypatch.setenv("BRIMLET_STANDIN_DLPACK", "cuda")
    else:
        monkeypatch.delenv("BRIMLET_STANDIN_DLPACK", raising=False)
    kind = cupy.zeros(1).__dlpack_device__()[0]
    assert kind == (1 if request.param == "host" else 2)
    return request.param
