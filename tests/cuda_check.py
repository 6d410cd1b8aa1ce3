"""Compile kernel sources for a real GPU with nvcc, where the CUDA toolkit is installed.

The stand-in compiles kernels with the host C++ compiler, which accepts things a
device compiler refuses; this check keeps every kernel honest CUDA C.
"""

import os
import shutil
import subprocess
import tempfile

import pytest


def compile_for_gpu(code: str, name: str) -> None:
    """Compile ``code`` for sm_80 with nvcc and check it defines the extern "C" kernel ``name``.

    Skips the calling test when nvcc is not on PATH; raises AssertionError with the
    compiler's output when the source does not compile.
    """
    nvcc = shutil.which("nvcc")
    if nvcc is None:
        pytest.skip("nvcc (CUDA toolkit) not found")
    with tempfile.TemporaryDirectory(prefix="cuda-check-") as tmp:
        source = os.path.join(tmp, f"{name}.cu")
        cubin = os.path.join(tmp, f"{name}.cubin")
        with open(source, "w") as f:
            f.write(code)
        proc = subprocess.run(
            [nvcc, "-arch=sm_80", "-cubin", "-o", cubin, source],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        if proc.returncode != 0:
            raise AssertionError(f"nvcc failed to compile kernel {name!r}:\n{proc.stdout}")
        with open(cubin, "rb") as f:
            image = f.read()
    # Each kernel gets a section named after its symbol; only extern "C" keeps the plain name.
    if b".text." + name.encode() + b"\0" not in image:
        raise AssertionError(
            f'kernel {name!r} is not defined as an extern "C" __global__ function in the compiled source'
        )
