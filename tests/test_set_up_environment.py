"""After scripts/setup.sh, the interpreter of the set-up environment imports the package built in place and, without
BRIMLET_GPU=1, the stand-ins, from any working folder and without PYTHONPATH. The environment is shared by every
clone on the machine, so each clone's link must give that clone's package, and no clone's when the environment is
started by its own path."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
VENV = ROOT / (".venv" if sys.version_info[:2] == (3, 11) else ".venv{}{}".format(*sys.version_info[:2]))
STANDINS = os.environ.get("BRIMLET_GPU") != "1"

SHOW = """
import brimlet, cupy
print(brimlet.__file__)
print(cupy.__file__)
"""


def run(python, cwd):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return subprocess.run(
        [str(python), "-c", SHOW], cwd=cwd, env=env, capture_output=True, text=True, timeout=120
    )


@pytest.fixture
def store():
    if not (VENV / "bin" / "python").exists():
        pytest.skip(f"no set-up environment at {VENV.name}: run scripts/setup.sh")
    return VENV.resolve()


def test_the_clone_link_imports_the_clone_package(store, tmp_path):
    child = run(VENV / "bin" / "python", tmp_path)
    assert child.returncode == 0, child.stderr
    package, cupy = child.stdout.splitlines()
    assert Path(package) == ROOT / "src" / "brimlet" / "__init__.py"
    assert Path(cupy).is_relative_to(ROOT / "standins") == STANDINS


def test_another_clone_gets_its_own_package(store, tmp_path):
    clone = tmp_path / "clone"
    (clone / "src" / "brimlet").mkdir(parents=True)
    (clone / "src" / "brimlet" / "__init__.py").write_text("")
    (clone / "standins" / "cupy").mkdir(parents=True)
    (clone / "standins" / "cupy" / "__init__.py").write_text("")
    (clone / ".venv").symlink_to(store)
    child = run(clone / ".venv" / "bin" / "python", tmp_path)
    assert child.returncode == 0, child.stderr
    package, cupy = child.stdout.splitlines()
    assert Path(package) == clone / "src" / "brimlet" / "__init__.py"
    assert Path(cupy).is_relative_to(clone / "standins") == STANDINS


def test_the_environment_by_its_own_path_imports_no_clone(store, tmp_path):
    child = run(store / "bin" / "python", tmp_path)
    assert child.returncode != 0
    assert "No module named 'brimlet'" in child.stderr
