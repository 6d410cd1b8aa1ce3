"""Writing a whole file: the content reaches the target whole or not at all, whatever the target is."""

import builtins
import errno
import os
import stat
import subprocess
import sys
import threading

import pytest

from tests.conftest import ROOT
from tests.native import nativecheck as nc

OLD, NEW = b"old image " * 50, b"new image " * 500


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.fixture
def folder(tmp_path):
    """Holds the target and a file `real` with the old bytes; every name in it is checked at the end."""
    (tmp_path / "real.bin").write_bytes(OLD)
    os.chmod(tmp_path / "real.bin", 0o640)
    return tmp_path


def names(folder):
    return sorted(p.name for p in folder.iterdir())


def make_target(folder, kind):
    """The path to write to, by kind: a new name, the file itself, a link to it, or a link to a name not there."""
    if kind == "new":
        return folder / "new.bin"
    if kind == "file":
        return folder / "real.bin"
    link = folder / "link.bin"
    link.symlink_to("real.bin" if kind == "link" else "gone.bin")
    return link


def failing(data, error):
    def fill(name):
        with open(name, "wb") as f:
            f.write(data[: len(data) // 2])
        raise error

    return fill


@pytest.mark.parametrize("kind", ["new", "file", "link", "dangling"])
@pytest.mark.parametrize("how", ["bytes", "fill"])
def test_a_write_reaches_the_target_and_leaves_links_as_links(folder, kind, how):
    path = make_target(folder, kind)
    before = names(folder)
    if how == "bytes":
        nc.write(str(path), NEW)
    else:
        nc.write_with(str(path), lambda name: open(name, "wb").write(NEW))
    assert path.read_bytes() == NEW
    assert path.is_symlink() == (kind in ("link", "dangling"))
    written = path.resolve()
    mode = stat.S_IMODE(written.stat().st_mode)
    assert mode == (0o640 if kind in ("file", "link") else 0o666 & ~umask())
    assert names(folder) == sorted(set(before) | {written.name})


@pytest.mark.parametrize("kind", ["new", "file", "link", "dangling", "hard link"])
def test_a_failed_write_leaves_everything_as_it_was(folder, kind):
    if kind == "hard link":
        os.link(folder / "real.bin", folder / "other.bin")
        path = folder / "other.bin"
    else:
        path = make_target(folder, kind)
    before = {
        name: (folder / name).read_bytes() if (folder / name).exists() else None for name in names(folder)
    }
    links = {name: os.readlink(folder / name) for name in before if (folder / name).is_symlink()}
    with pytest.raises(OSError) as info:
        nc.write_with(str(path), failing(NEW, OSError(errno.ENOSPC, "No space left on device")))
    assert (info.value.errno, info.value.filename) == (errno.ENOSPC, str(path))
    after = {
        name: (folder / name).read_bytes() if (folder / name).exists() else None for name in names(folder)
    }
    assert after == before
    assert {name: os.readlink(folder / name) for name in after if (folder / name).is_symlink()} == links


SIZE_LIMIT = """
import os, resource, sys
sys.path.insert(0, sys.argv[1])
from tests.native import nativecheck as nc
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
try:
    nc.write(sys.argv[2], b"x" * 10000)
except OSError as e:
    print(e.errno, e.filename)
"""


@pytest.mark.skipif(sys.platform != "linux", reason="needs RLIMIT_FSIZE")
@pytest.mark.parametrize("kind", ["file", "link"])
def test_a_size_limit_costs_no_old_bytes(folder, kind):
    # a write that the system refuses part-way, as on a full disk
    path = make_target(folder, kind)
    before = names(folder)
    child = subprocess.run(
        [sys.executable, "-c", SIZE_LIMIT, str(ROOT), str(path)], capture_output=True, text=True, timeout=60
    )
    assert child.stdout.split() == [str(errno.EFBIG), str(path)], child.stderr
    assert (folder / "real.bin").read_bytes() == OLD and names(folder) == before
    assert path.is_symlink() == (kind == "link")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/null and /dev/full")
@pytest.mark.parametrize("how", ["bytes", "fill"])
def test_devices_are_written_directly(tmp_path, how, monkeypatch):
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path / "temp"))
    (tmp_path / "temp").mkdir()
    write = (
        (lambda p: nc.write(p, NEW))
        if how == "bytes"
        else (lambda p: nc.write_with(p, lambda n: open(n, "wb").write(NEW)))
    )
    (tmp_path / "null").symlink_to("/dev/null")
    (tmp_path / "full").symlink_to("/dev/full")
    write(str(tmp_path / "null"))
    with pytest.raises(OSError) as info:
        write(str(tmp_path / "full"))
    assert (info.value.errno, info.value.filename) == (errno.ENOSPC, str(tmp_path / "full"))
    assert os.readlink(tmp_path / "null") == "/dev/null" and os.readlink(tmp_path / "full") == "/dev/full"
    assert names(tmp_path / "temp") == []


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_a_pipe_gets_the_bytes(tmp_path):
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    got = []
    reader = threading.Thread(target=lambda: got.append(pipe.read_bytes()), daemon=True)
    reader.start()
    nc.write(str(pipe), NEW)
    reader.join(10)
    assert got == [NEW] and stat.S_ISFIFO(os.lstat(pipe).st_mode)


@pytest.mark.parametrize("fails", [False, True])
def test_a_folder_without_write_permission_still_takes_a_writable_file(folder, monkeypatch, fails):
    # The folder refuses new names (the scratch file), as a folder without write permission does for anyone
    # but root; the file in it is written in place, and a failure there puts the old bytes back.
    real_open = builtins.open

    def refusing_open(name, mode="r", *args, **kwargs):
        if "x" in mode:
            raise PermissionError(errno.EACCES, "Permission denied", name)
        return real_open(name, mode, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", refusing_open)
    path = str(folder / "real.bin")
    if fails:
        with pytest.raises(OSError) as info:
            nc.write_with(path, failing(NEW, OSError(errno.ENOSPC, "No space left on device")))
        assert info.value.filename == path
    else:
        nc.write(path, NEW)
    monkeypatch.undo()
    assert (folder / "real.bin").read_bytes() == (OLD if fails else NEW)
    assert names(folder) == ["real.bin"]


@pytest.mark.parametrize("where", ["missing/a.bin", ".", "loop"])
def test_errors_name_the_callers_path(folder, where):
    if where == "loop":
        (folder / "loop").symlink_to("loop")
    path = str(folder / where)
    before = names(folder)
    with pytest.raises(OSError) as info:
        nc.write(path, NEW)
    assert info.value.filename == path
    assert names(folder) == before and (folder / "real.bin").read_bytes() == OLD
    assert where != "loop" or os.readlink(path) == "loop"
