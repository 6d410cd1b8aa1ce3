"""After scripts/setup.sh, the interpreter of the set-up environment imports the package built in place and, without
BRIMLET_GPU=1, the stand-ins, from any working folder and without PYTHONPATH: started through the clone's link,
and after `source .venv/bin/activate` as `python`, `pytest` and `python -m pytest`. The environment is shared by
every clone on the machine, so each clone's link must give that clone's package, and no clone's when the
environment is started by its own path."""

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
print("brimlet:", brimlet.__file__)
print("cupy:", cupy.__file__)
"""


def clean_env(**extra):
    """The environment of the session, less what would decide for the child: an activation or a PYTHONPATH."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    return {**env, **extra}


def run(python, cwd, **extra):
    return subprocess.run(
        [str(python), "-c", SHOW],
        cwd=cwd,
        env=clean_env(**extra),
        capture_output=True,
        text=True,
        timeout=120,
    )


def imported(child):
    """brimlet's and cupy's files, as the child printed them."""
    assert child.returncode == 0, child.stdout + child.stderr
    found = dict(
        line.split(": ", 1) for line in child.stdout.splitlines() if line.startswith(("brimlet:", "cupy:"))
    )
    return Path(found["brimlet"]), Path(found["cupy"])


@pytest.fixture
def store():
    if not (VENV / "bin" / "python").exists():
        pytest.skip(f"no set-up environment at {VENV.name}: run scripts/setup.sh")
    return VENV.resolve()


@pytest.fixture
def other_clone(store, tmp_path):
    """A second clone on the machine, linked to the same environment: its package and its stand-ins are empty."""
    clone = tmp_path / "other clone"
    for package in ("src/brimlet", "standins/cupy"):
        (clone / package).mkdir(parents=True)
        (clone / package / "__init__.py").write_text("")
    (clone / VENV.name).symlink_to(store)
    return clone


@pytest.fixture(params=["this clone", "other clone"])
def clone(request):
    return ROOT if request.param == "this clone" else request.getfixturevalue("other_clone")


def test_the_clone_link_imports_the_clone_package(clone, tmp_path):
    package, cupy = imported(run(clone / VENV.name / "bin" / "python", tmp_path))
    assert package == clone / "src" / "brimlet" / "__init__.py"
    assert cupy.is_relative_to(clone / "standins") == STANDINS


PROBE = """
def test_probe():
    import brimlet, cupy
    print("brimlet:", brimlet.__file__)
    print("cupy:", cupy.__file__)
"""


@pytest.mark.parametrize(
    "command",
    [
        ["python", "-c", SHOW],
        ["pytest", "-q", "-s", "-p", "no:cacheprovider", "probe/test_probe.py"],
        ["python", "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider", "probe/test_probe.py"],
    ],
    ids=["python", "pytest", "python -m pytest"],
)
def test_after_activation_the_commands_import_the_clone_package(clone, command, tmp_path):
    # `pytest` is the environment's console script, whose first line names the environment's own path.
    (tmp_path / "probe").mkdir()
    (tmp_path / "probe" / "test_probe.py").write_text(PROBE)
    activate = clone / VENV.name / "bin" / "activate"
    script = 'source "$1"; cd "$2"; shift 2; exec "$@"'
    child = subprocess.run(
        ["bash", "-c", script, "bash", str(activate), str(tmp_path), *command],
        env=clean_env(),
        capture_output=True,
        text=True,
        timeout=300,
    )
    package, cupy = imported(child)
    assert package == clone / "src" / "brimlet" / "__init__.py"
    assert cupy.is_relative_to(clone / "standins") == STANDINS


def test_the_environment_by_its_own_path_imports_no_clone(store, tmp_path):
    child = run(store / "bin" / "python", tmp_path)
    assert child.returncode != 0
    assert "No module named 'brimlet'" in child.stderr


def test_an_activation_of_another_environment_is_not_taken(store, other_clone, tmp_path):
    # VIRTUAL_ENV names a clone's link, but the link leads elsewhere than the interpreter's environment.
    (other_clone / VENV.name).unlink()
    (other_clone / VENV.name).symlink_to(tmp_path)
    child = run(store / "bin" / "python", tmp_path, VIRTUAL_ENV=str(other_clone / VENV.name))
    assert child.returncode != 0
    assert "No module named 'brimlet'" in child.stderr
