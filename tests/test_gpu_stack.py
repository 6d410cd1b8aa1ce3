"""The GPU libraries of one environment work together: each is built for the same CUDA major, and the package's
ONNX Runtime sessions for CUDA really run on the CUDA provider.

A provider that cannot load its CUDA libraries (a build for another CUDA major, libraries that cannot be found) is
dropped by ONNX Runtime with one line on standard error, and everything still works, on the CPU; this is where such
an environment fails. Only the real libraries have CUDA builds: with the stand-ins these tests are skipped.
"""

import importlib.metadata
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from tests.models import swapper, upscaler_x2

pytestmark = pytest.mark.skipif(
    os.environ.get("BRIMLET_GPU") != "1",
    reason="checks the real GPU libraries (BRIMLET_GPU=1); the CPU stand-ins have no CUDA build",
)

ROOT = Path(__file__).resolve().parent.parent


def distribution_majors(family):
    """CUDA majors in the names of the installed distributions of ``family`` (tensorrt-cu12, tensorrt-cu13-libs,
    ...): TensorRT's Python modules are the same for every CUDA major and tell none themselves."""
    majors = set()
    for dist in importlib.metadata.distributions():
        name = re.sub(r"[-_.]+", "-", (dist.metadata["Name"] or "").lower())
        found = re.fullmatch(rf"{family}-cu(\d+)(-libs|-bindings)?", name)
        if found:
            majors.add(int(found.group(1)))
    return majors


def cuda_majors():
    """The CUDA major each GPU library was built for, as a set per library (more than one: mixed installs)."""
    import cupy
    import onnxruntime.capi.build_and_package_info as ort_build
    import torch
    from nvidia import nvimgcodec

    ort_cuda = getattr(ort_build, "cuda_version", "")  # "12.8", "13.0"; absent from the CPU build
    return {
        "ONNX Runtime": {int(ort_cuda.split(".")[0])} if ort_cuda else set(),
        # The runtime CuPy is linked with: 12090 for CUDA 12.9, 13020 for 13.2.
        "CuPy": {cupy.cuda.runtime.runtimeGetVersion() // 1000},
        "TensorRT": distribution_majors("tensorrt"),
        "nvImageCodec": {int(nvimgcodec.__cuda_version__) // 1000},
        "PyTorch": {int(torch.version.cuda.split(".")[0])} if torch.version.cuda else set(),
    }


def test_gpu_libraries_share_one_cuda_major():
    majors = cuda_majors()
    unknown = [lib for lib, found in majors.items() if len(found) != 1]
    assert not unknown, f"no single CUDA major for {', '.join(unknown)}: {majors}"
    assert len(set().union(*majors.values())) == 1, (
        f"the GPU libraries are built for different CUDA majors: {majors}"
    )


# A fresh interpreter, as a program that uses the package starts: nothing else (PyTorch in particular, whose import
# loads its own CUDA libraries) has loaded CUDA libraries that ONNX Runtime could borrow.
SESSIONS = """
import sys
from brimlet.face.swap import FaceSwap
from brimlet.upscale.core.onnx import OnnxUpscaler

upscaler, swap = sys.argv[1:]
print(OnnxUpscaler(model_path=upscaler, device_id=0).session.get_providers()[0])
print(FaceSwap(model_path=swap, device="cuda").session.get_providers()[0])
print(FaceSwap(model_path=swap, device="cuda:0").session.get_providers()[0])
"""


def test_cuda_sessions_run_on_the_cuda_provider(tmp_path):
    upscaler_x2(tmp_path / "x2.onnx")
    swapper(tmp_path / "swap.onnx")
    paths = [str(ROOT / "src")] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    child = subprocess.run(
        [sys.executable, "-c", SESSIONS, str(tmp_path / "x2.onnx"), str(tmp_path / "swap.onnx")],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
        timeout=600,
    )
    assert child.returncode == 0, child.stderr
    first = child.stdout.split()
    assert first == ["CUDAExecutionProvider"] * 3, (
        f"first providers of OnnxUpscaler, FaceSwap('cuda'), FaceSwap('cuda:0'): {first}\n{child.stderr}"
    )
