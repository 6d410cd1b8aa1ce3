"""Every install command the README gives, and the requirement files the GPU set-up installs, resolve from the
package index alone to GPU libraries of one CUDA major, PyTorch included, on the interpreter the tests run on.

pip settles one package after another and, on a conflict, backs off from the latest choice rather than an earlier
one: a bound too loose in an extra lets it keep CuPy's newest CUDA 13 toolkit and fall back to a CUDA 12 PyTorch.
Only a resolution from the index itself shows that, so each case asks pip for one (`--dry-run --report`) and reads
the CUDA major of every package it would install. Nothing is installed, and this machine's pip configuration (its
local wheel folders and constraint files) takes no part: pip reads no configuration file and no PIP_* variable.

TensorRT's library packages (tensorrt-cu12-libs, tensorrt-cu13-libs) are source packages on the index that
download the real wheel from NVIDIA's own server while pip prepares them, and these machines cannot reach it: an
empty local wheel of the same name stands in for each of their releases (offered with --find-links, and
--only-binary keeps pip from the source packages). What the real wheels require themselves is not seen here.

Needs the package index. pip reads each wheel's metadata through range requests (its fast-deps feature) instead of
downloading wheels of hundreds of megabytes, where the index does not serve the metadata on its own.
"""

import json
import os
import re
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest
from packaging.utils import canonicalize_name
from packaging.version import Version

ROOT = Path(__file__).resolve().parent.parent
TENSORRT_LIBS = ["tensorrt-cu12-libs", "tensorrt-cu13-libs"]

# The command-line arguments after `pip install`, the CUDA major every GPU package must have (None: none may be
# there), and the libraries that must be among them, so that a library pip leaves out is not passed unchecked.
GPU = {
    13: ["cupy-cuda13x", "onnxruntime-gpu", "tensorrt-cu13", "nvidia-nvimgcodec-cu13"],
    12: ["cupy-cuda12x", "onnxruntime-gpu", "tensorrt-cu12", "nvidia-nvimgcodec-cu12"],
}
COMMANDS = [
    pytest.param(["."], None, [], id="."),
    pytest.param([".[cuda13,convert]"], 13, GPU[13] + ["torch"], id=".[cuda13,convert]"),
    pytest.param([".[cuda12,convert]"], 12, GPU[12] + ["torch"], id=".[cuda12,convert]"),
    pytest.param([".[cuda13]"], 13, GPU[13], id=".[cuda13]"),
    pytest.param([".[cuda12]"], 12, GPU[12], id=".[cuda12]"),
    pytest.param(["-r", "requirements/cuda13.txt"], 13, GPU[13] + ["torch"], id="-r requirements/cuda13.txt"),
    pytest.param(["-r", "requirements/cuda12.txt"], 12, GPU[12] + ["torch"], id="-r requirements/cuda12.txt"),
]


def cuda_major(name, version):
    """The CUDA major the package ``name`` at ``version`` is built for; None for one not tied to a CUDA major."""
    name = canonicalize_name(name)
    version = Version(version)
    if found := re.fullmatch(r"cupy-cuda(\d+)x", name):
        return int(found.group(1))
    # nvidia-cudnn-cu12, nvidia-nvimgcodec-cu13, tensorrt-cu13-libs, ...
    if found := re.search(r"-cu(\d+)(-|$)", name):
        return int(found.group(1))
    # Versioned as the CUDA release they belong to (the per-library wheels such as nvidia-cufft are not).
    if name in ("cuda-toolkit", "nvidia-cuda-runtime", "nvidia-cuda-nvrtc", "cuda-bindings", "cuda-python"):
        return version.major
    # The CUDA build on the index: ONNX Runtime 1.26 and PyTorch 2.10 are the last CUDA 12 ones.
    if name == "onnxruntime-gpu":
        return 12 if version < Version("1.27") else 13
    if name == "torch":
        return 12 if version < Version("2.11") else 13
    return None


def pip_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
    env["PIP_CONFIG_FILE"] = os.devnull  # no configuration file at all, the machine's and the user's
    return env


def pip(*args):
    return subprocess.run(
        [sys.executable, "-m", "pip", *args],
        env=pip_env(),
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=300,
    )


def empty_wheel(folder, name, version):
    """A wheel of ``name`` with nothing in it but its metadata."""
    dist = f"{name.replace('-', '_')}-{version}"
    files = {
        f"{dist}.dist-info/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
        f"{dist}.dist-info/WHEEL": "Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = f"{dist}.dist-info/RECORD"
    files[record] = "".join(f"{path},,\n" for path in [*files, record])
    with zipfile.ZipFile(folder / f"{dist}-py3-none-any.whl", "w") as wheel:
        for path, text in files.items():
            wheel.writestr(path, text)


@pytest.fixture(scope="module")
def resolutions(request, tmp_path_factory):
    """pip's resolution of every command the selected cases ask about, by its arguments: all started at once, as
    each spends a minute or two mostly waiting on the index. A resolution is the finished pip process and the
    folder of its report and output."""
    wheels = tmp_path_factory.mktemp("standin-wheels")
    for name in TENSORRT_LIBS:
        listed = pip("index", "versions", name)
        assert listed.returncode == 0, listed.stderr
        for version in re.search(r"Available versions: (.*)", listed.stdout).group(1).split(", "):
            empty_wheel(wheels, name, version)
    # Without the metadata on its own on the index, pip would download every wheel whole: gigabytes per command.
    fast_deps = ["--use-feature=fast-deps"] if "fast-deps" in pip("install", "--help").stdout else []
    selected = {
        tuple(item.callspec.params["args"])
        for item in request.session.items
        if item.module is request.module and hasattr(item, "callspec")
    }
    running = {}
    try:
        for args in selected:
            folder = tmp_path_factory.mktemp("resolution")
            with open(folder / "out", "w") as out:
                running[args] = (
                    folder,
                    subprocess.Popen(
                        [sys.executable, "-m", "pip", "install", "--dry-run", "--ignore-installed", "--quiet"]
                        + ["--report", str(folder / "report.json"), "--find-links", str(wheels)]
                        + ["--only-binary", ",".join(TENSORRT_LIBS), *fast_deps, *args],
                        env=pip_env(),
                        cwd=ROOT,
                        stdout=out,
                        stderr=subprocess.STDOUT,
                    ),
                )
        yield running
    finally:
        for _, proc in running.values():
            if proc.poll() is None:
                proc.kill()
                proc.wait()


@pytest.fixture
def resolve(resolutions):
    """The packages pip would install for ``pip install ARGS``, as (name, version) pairs."""

    def packages(args):
        folder, proc = resolutions[tuple(args)]
        try:
            proc.wait(timeout=1200)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise
        command = f"pip install {' '.join(args)}"
        assert proc.returncode == 0, f"{command} does not resolve:\n{(folder / 'out').read_text()}"
        installs = json.loads((folder / "report.json").read_text())["install"]
        # From the index alone: nothing but the project itself and the stand-ins from a local folder.
        local = [
            item["download_info"]["url"]
            for item in installs
            if not item["download_info"]["url"].startswith("https://")
            and "dir_info" not in item["download_info"]
            and canonicalize_name(item["metadata"]["name"]) not in TENSORRT_LIBS
        ]
        assert not local, f"{command} takes packages from outside the index: {local}"
        return [(item["metadata"]["name"], item["metadata"]["version"]) for item in installs]

    return packages


@pytest.mark.parametrize("args, major, libraries", COMMANDS)
def test_an_install_command_resolves_to_one_cuda_major(resolve, args, major, libraries):
    packages = resolve(args)
    names = {canonicalize_name(name) for name, _ in packages}
    assert not set(libraries) - names, f"pip install {' '.join(args)} leaves out {set(libraries) - names}"
    odd = sorted(
        f"{name} {version} (CUDA {found})"
        for name, version in packages
        if (found := cuda_major(name, version)) is not None and found != major
    )
    wanted = f"CUDA {major} throughout" if major else "no CUDA package"
    assert not odd, f"pip install {' '.join(args)} gives packages of another CUDA major ({wanted}): {odd}"
