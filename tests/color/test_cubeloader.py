"""The .cube reader: line rules, entry order, number forms, and the content-keyed on-disk cache."""

import functools
import hashlib
import inspect
import os
import pathlib
import random
import shutil
import stat
import subprocess
import sys
import threading
import time

import cupy as cp
import numpy as np
import pytest
from brimlet.color.cubeloader import cubeloader


@pytest.fixture
def cache_dir(tmp_path, monkeypatch):
    """The cache directory, moved into the test's own folder (it does not exist yet)."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    return tmp_path / "cache" / "brimlet" / "1"


def write(path, text, newline="\n"):
    with open(path, "w", newline=newline) as f:
        f.write(text)
    return str(path)


def cache_file(cache_dir, path):
    with open(path, "rb") as f:
        return cache_dir / (hashlib.md5(f.read()).hexdigest() + ".npy")


def lines(*rows):
    return "".join(row + "\n" for row in rows)


# Eight data lines with distinct values; line k holds (k + 0.1, k + 0.2, k + 0.3).
EIGHT = [f"{k}.1 {k}.2 {k}.3" for k in range(8)]


def interpreter_text(fail, error):
    """The text of the interpreter's own error."""
    with pytest.raises(error) as info:
        fail()
    return str(info.value)


def expected(n, rows):
    """The table the rows give, red index fastest, each number as float() reads it, rounded once to float32."""
    values = np.float32([[float(t) for t in row.split()] for row in rows]).reshape(-1, 3)
    flat = np.zeros((n * n * n, 3), np.float32)
    flat[: len(values)] = values
    return np.ascontiguousarray(flat.reshape(n, n, n, 3).transpose(2, 1, 0, 3))


def test_signature_and_docstring():
    sig = inspect.signature(cubeloader)
    assert str(sig) == "(file_path: 'str', use_cache: 'bool' = True) -> 'cp.ndarray'"
    assert (
        cubeloader.__doc__.splitlines()[0]
        == "Read a 3D LUT Cube file and return the LUT data as a CuPy ndarray."
    )
    assert "Must be a .cube file." in cubeloader.__doc__
    assert "The shape is (N, N, N, 3). dtype is float32." in cubeloader.__doc__


def test_red_index_varies_fastest_and_the_table_is_cached(tmp_path, cache_dir, capsys):
    path = write(tmp_path / "a.cube", lines('TITLE "two"', "LUT_3D_SIZE 2", *EIGHT))
    lut = cubeloader(path)
    assert isinstance(lut, cp.ndarray) and lut.dtype == np.float32 and lut.shape == (2, 2, 2, 3)
    host = lut.get()
    order = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0), (0, 0, 1), (1, 0, 1), (0, 1, 1), (1, 1, 1)]
    for k, index in enumerate(order):
        np.testing.assert_array_equal(host[index], np.float32([k + 0.1, k + 0.2, k + 0.3]))
    stored = np.load(cache_file(cache_dir, path))
    assert stored.dtype == np.float32 and stored.shape == (2, 2, 2, 3)
    np.testing.assert_array_equal(stored, host)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "text, n, rows",
    [
        # data lines before the size line count, in file order
        (lines(*EIGHT[:3], "LUT_3D_SIZE 2", *EIGHT[3:]), 2, EIGHT),
        # one-, two-, four- and five-token lines and blank lines are skipped
        (
            lines(
                "TITLE x",
                "",
                "   ",
                "DOMAIN_MIN 0 0 0",
                "# a comment of five",
                "END",
                "LUT_3D_SIZE 2",
                *EIGHT,
            ),
            2,
            EIGHT,
        ),
        # only the first size line counts; later ones (two tokens) are skipped
        (lines("LUT_3D_SIZE 2", *EIGHT[:4], "LUT_3D_SIZE 3", *EIGHT[4:]), 2, EIGHT),
        # a word that only starts with the keyword is a size line; further tokens do not count for N
        (lines("LUT_3D_SIZEX 2 9 9", *EIGHT), 2, EIGHT),
        # fewer lines than N cubed leave zeros
        (lines("LUT_3D_SIZE 3", *EIGHT[:5]), 3, EIGHT[:5]),
        # size read as int() reads it
        (lines("LUT_3D_SIZE +0_2", *EIGHT), 2, EIGHT),
        # size 0 without data lines
        (lines("LUT_3D_SIZE 0"), 0, []),
        # whitespace as str.split() sees it
        ("LUT_3D_SIZE\t1\n\x0b1\x1c2\xa03\u3000\n", 1, ["1 2 3"]),
        # a lone carriage return ends a line, as text mode reads it, in ASCII text and in any other
        ("LUT_3D_SIZE 1\r1 2\r3 4 5\r\n", 1, ["3 4 5"]),
        ("LUT_3D_SIZE 1\r\xe91 2\r3 4 5\r\n", 1, ["3 4 5"]),
        # numbers as float() reads them
        (
            lines(
                "LUT_3D_SIZE 2", "1_0.5 -0 .5", "1. +2e-3 1E+2", "inf -Infinity nan", "\u0661\u0662 1_2 1e400"
            ),
            2,
            ["1_0.5 -0 .5", "1. +2e-3 1E+2", "inf -Infinity nan", "\u0661\u0662 1_2 1e400"],
        ),
    ],
    ids=[
        "data-before-size",
        "skipped-lines",
        "first-size-only",
        "size-prefix",
        "short",
        "int-size",
        "empty",
        "unicode-space",
        "cr-ascii",
        "cr-non-ascii",
        "float-forms",
    ],
)
def test_line_rules(tmp_path, cache_dir, text, n, rows):
    path = write(tmp_path / "t.cube", text)
    lut = cubeloader(path).get()
    want = expected(n, rows)
    np.testing.assert_array_equal(lut, want)
    np.testing.assert_array_equal(np.load(cache_file(cache_dir, path)), want)


@pytest.mark.parametrize("title", ["TITLE ascii", "TITLE caf\xe9"], ids=["ascii", "non-ascii"])
@pytest.mark.parametrize("newline", ["\r\n", "\r"])
def test_any_line_end(tmp_path, cache_dir, newline, title):
    path = write(tmp_path / "t.cube", lines(title, "LUT_3D_SIZE 2", *EIGHT), newline=newline)
    np.testing.assert_array_equal(cubeloader(path).get(), expected(2, EIGHT))


def test_numbers_round_through_double_to_float32(tmp_path, cache_dir):
    rnd = random.Random(7)
    values = [rnd.uniform(-2, 2) * 10 ** rnd.randint(-30, 30) for _ in range(3 * 600)]
    forms = [
        repr,
        "{:.17g}".format,
        "{:.3e}".format,
        "{:.6f}".format,
        lambda v: f"{v:.25f}",
        lambda v: "0" * 5 + f"{abs(v):.9f}" + "0" * 30,
    ]
    tokens = [forms[i % len(forms)](v) for i, v in enumerate(values)]
    # halfway cases between two float32 values, where double rounding would differ from rounding the text once
    tokens[:6] = [
        "1.00000005960464477539062500000001",
        "0.999999970197677612304687499999",
        "1e-46",
        "3.4028235e38",
        "-0",
        "-0.000e5",
    ]
    # digit runs around eight characters
    tokens[6:12] = ["1234567.1234567", "12345678.5", "-0.0000001", "9999999.9999999", "+.1234567", "7."]
    rows = [" ".join(tokens[i : i + 3]) for i in range(0, len(tokens), 3)]
    path = write(tmp_path / "t.cube", lines("LUT_3D_SIZE 9", *rows))
    lut = cubeloader(path).get()
    np.testing.assert_array_equal(lut, expected(9, rows))
    assert np.signbit(lut[1, 0, 0, 1]) and np.signbit(lut[1, 0, 0, 2])


@pytest.mark.parametrize(
    "text, error, message",
    [
        (lines(*EIGHT), IndexError, None),
        (lines("LUT_3D_SIZE", *EIGHT), IndexError, None),
        (lines(" LUT_3D_SIZE 2", *EIGHT), IndexError, None),
        (lines("LUT_3D_SIZE two", *EIGHT), ValueError, "invalid literal for int() with base 10: 'two'"),
        (
            lines('TITLE "two words"', "LUT_3D_SIZE 2", *EIGHT),
            ValueError,
            "could not convert string to float: 'TITLE'",
        ),
        (lines("LUT_3D_SIZE 2 x", *EIGHT), ValueError, "could not convert string to float: 'LUT_3D_SIZE'"),
        (
            lines("LUT_3D_SIZE 2", *EIGHT[:5], "1 2 abc"),
            ValueError,
            "could not convert string to float: 'abc'",
        ),
        (lines("LUT_3D_SIZE 2", "0x1p3 1 2"), ValueError, "could not convert string to float: '0x1p3'"),
        (lines("LUT_3D_SIZE 2", *EIGHT, "1 2 3"), IndexError, None),
        (
            lines("LUT_3D_SIZE 0", "1 2 3"),
            ZeroDivisionError,
            interpreter_text(lambda: 0 % 0, ZeroDivisionError),
        ),
        (lines("LUT_3D_SIZE -2", *EIGHT), ValueError, None),
    ],
    ids=[
        "no-size",
        "size-alone",
        "indented-size",
        "bad-size",
        "quoted-title",
        "three-token-size",
        "bad-number",
        "hex",
        "too-many",
        "size-zero",
        "negative",
    ],
)
def test_parse_errors_are_reported_and_nothing_is_cached(tmp_path, cache_dir, capsys, text, error, message):
    path = write(tmp_path / "t.cube", text)
    with pytest.raises(error) as info:
        cubeloader(path)
    if message is not None:
        assert str(info.value) == message
    assert capsys.readouterr().out == f"Error cubeloader: {info.value}\n"
    assert not cache_file(cache_dir, path).exists()


def test_missing_and_unreadable_paths(tmp_path, cache_dir, capsys):
    missing = str(tmp_path / "nope.cube")
    # the error, or the interpreter's own error of printing its line where standard output cannot show the name
    with pytest.raises((FileNotFoundError, UnicodeEncodeError)):
        cubeloader(missing)
    assert capsys.readouterr().out == f"Error cubeloader: Error: {missing} not found.\n"

    with pytest.raises(OSError) as info:
        cubeloader(str(tmp_path))
    assert capsys.readouterr().out == f"Error cubeloader: {info.value}\n"


@pytest.mark.parametrize(
    "bad",
    [None, b"a.cube", 3, pathlib.Path("a.cube"), type("S", (str,), {})("a.cube")],
    ids=["none", "bytes", "int", "pathlike", "str-subclass"],
)
def test_wrong_path_type_raises_without_printing(cache_dir, capsys, bad):
    with pytest.raises(TypeError):
        cubeloader(bad)
    assert capsys.readouterr().out == ""


def test_cache_hits_misses_and_content_keys(tmp_path, cache_dir, capsys):
    path = write(tmp_path / "a.cube", lines("LUT_3D_SIZE 2", *EIGHT))
    first = cubeloader(path)
    stored = cache_file(cache_dir, path)
    # a planted table of other values is returned as it is: proof that the hit skips the parse
    planted = np.full((2, 2, 2, 3), 42, np.float32)
    np.save(stored, planted)
    hit = cubeloader(path)
    np.testing.assert_array_equal(hit.get(), planted)
    assert hit.dtype == np.float32 and isinstance(hit, cp.ndarray)
    # the same bytes under another name share the cache file
    copy = tmp_path / "copy.cube"
    shutil.copy(path, copy)
    np.testing.assert_array_equal(cubeloader(str(copy)).get(), planted)
    # use_cache false parses again and rewrites the cache file, whatever truth value is given
    for flag in (False, 0, [], None):
        np.save(stored, planted)
        again = cubeloader(path, use_cache=flag)
        np.testing.assert_array_equal(again.get(), first.get())
        np.testing.assert_array_equal(np.load(stored), first.get())
    assert capsys.readouterr().out == ""
    # one changed byte gives a new cache file; the old one stays
    write(copy, lines("LUT_3D_SIZE 2", *EIGHT).replace("7.3", "7.4"))
    changed = cubeloader(str(copy))
    assert changed.get()[1, 1, 1, 2] == np.float32(7.4)
    assert sorted(p.name for p in cache_dir.iterdir()) == sorted(
        [stored.name, cache_file(cache_dir, copy).name]
    )


@pytest.mark.parametrize("garbage", [b"not an npy file", b""], ids=["text", "empty"])
def test_unloadable_cache_is_replaced(tmp_path, cache_dir, capsys, garbage):
    path = write(tmp_path / "a.cube", lines("LUT_3D_SIZE 2", *EIGHT))
    cubeloader(path)
    stored = cache_file(cache_dir, path)
    stored.write_bytes(garbage)
    lut = cubeloader(path)
    out = capsys.readouterr().out.splitlines()
    assert (
        len(out) == 2 and out[0].startswith("Error cubeloader: ") and len(out[0]) > len("Error cubeloader: ")
    )
    assert out[1] == f"Rreading {path} again."
    np.testing.assert_array_equal(lut.get(), expected(2, EIGHT))
    np.testing.assert_array_equal(np.load(stored), expected(2, EIGHT))


def save_npz(path, **arrays):
    with open(path, "wb") as f:
        np.savez(f, **arrays)


@pytest.mark.parametrize(
    "plant",
    [
        lambda p: np.save(p, np.zeros((2, 2, 3), np.float32)),
        lambda p: np.save(p, np.zeros((2, 2, 2, 4), np.float32)),
        lambda p: np.save(p, np.zeros((2, 3, 3, 3), np.float32)),
        lambda p: np.save(p, np.zeros((2, 2, 2, 3), np.float64)),
        lambda p: np.save(p, np.zeros((2, 2, 2, 3), np.int16)),
        lambda p: save_npz(p, table=np.zeros((2, 2, 2, 3), np.float32)),
    ],
    ids=["3d", "four-channels", "uneven", "float64", "int16", "npz"],
)
def test_cache_file_without_a_table_is_damaged(tmp_path, cache_dir, capsys, plant):
    path = write(tmp_path / "a.cube", lines("LUT_3D_SIZE 2", *EIGHT))
    cubeloader(path)
    stored = cache_file(cache_dir, path)
    plant(stored)
    lut = cubeloader(path)
    assert capsys.readouterr().out == (
        f"Error cubeloader: {stored} holds no (N, N, N, 3) float32 table\nRreading {path} again.\n"
    )
    np.testing.assert_array_equal(lut.get(), expected(2, EIGHT))
    np.testing.assert_array_equal(np.load(stored), expected(2, EIGHT))


class LoadLosesTheRace:
    """Stands in for the module's cp: load finds the cache file damaged, and another process removes it before
    this one does."""

    def __init__(self, real):
        self.real = real

    def __getattr__(self, name):
        return getattr(self.real, name)

    def load(self, file):
        pathlib.Path(file).unlink()
        raise ValueError("damaged")


def test_damaged_cache_file_already_removed_by_another_process(tmp_path, cache_dir, capsys, monkeypatch):
    import brimlet.color.cubeloader as module

    path = write(tmp_path / "a.cube", lines("LUT_3D_SIZE 2", *EIGHT))
    cubeloader(path)
    monkeypatch.setattr(module, "cp", LoadLosesTheRace(cp))
    lut = cubeloader(path)
    assert capsys.readouterr().out == f"Error cubeloader: damaged\nRreading {path} again.\n"
    np.testing.assert_array_equal(lut.get(), expected(2, EIGHT))
    np.testing.assert_array_equal(np.load(cache_file(cache_dir, path)), expected(2, EIGHT))


class SaveWatcher(LoadLosesTheRace):
    """Stands in for the module's cp: records, at each save, where it writes and what the cache folder holds."""

    def __init__(self, real, folder):
        super().__init__(real)
        self.folder, self.seen = folder, []

    def save(self, file, arr):
        self.seen.append({p.name: p.read_bytes() for p in self.folder.iterdir()})
        self.real.save(file, arr)


def test_cache_file_is_written_aside_and_moved_into_place(tmp_path, cache_dir, monkeypatch):
    import brimlet.color.cubeloader as module

    path = write(tmp_path / "a.cube", lines("LUT_3D_SIZE 2", *EIGHT))
    cubeloader(path)
    stored = cache_file(cache_dir, path)
    old = stored.read_bytes()
    watcher = SaveWatcher(cp, cache_dir)
    monkeypatch.setattr(module, "cp", watcher)
    cubeloader(path, use_cache=False)
    # while the new table is written to a file of its own, the old cache file stays whole under its name
    ((folder),) = watcher.seen
    assert folder.pop(stored.name) == old
    assert len(folder) == 1
    assert sorted(p.name for p in cache_dir.iterdir()) == [stored.name]
    np.testing.assert_array_equal(np.load(stored), expected(2, EIGHT))


@pytest.mark.skipif(os.name != "posix", reason="file modes and the umask are POSIX")
@pytest.mark.parametrize("umask", [0o022, 0o027, 0o002])
def test_cache_file_mode_is_that_of_a_plain_open(tmp_path, cache_dir, umask):
    path = write(tmp_path / "a.cube", lines("LUT_3D_SIZE 2", *EIGHT))
    old = os.umask(umask)
    try:
        cubeloader(path)
        probe = tmp_path / "probe"
        open(probe, "wb").close()
    finally:
        os.umask(old)
    mode = stat.S_IMODE(cache_file(cache_dir, path).stat().st_mode)
    assert mode == stat.S_IMODE(probe.stat().st_mode) == 0o666 & ~umask


KILLED_WRITER = """
import os, sys
import brimlet.color.cubeloader as module

class Killed:
    def __getattr__(self, name):
        return getattr(real, name)

    def save(self, file, arr):
        file.write(b"half a table")
        file.flush()
        os._exit(9)

real, module.cp = module.cp, Killed()
module.cubeloader(sys.argv[1])
"""


def killed_writer(path):
    """Runs a process that is killed while it writes the cache file of `path`; the name of the file it leaves."""
    folder = pathlib.Path(os.environ["XDG_CACHE_HOME"]) / "brimlet" / "1"
    before = set(os.listdir(folder)) if folder.exists() else set()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if isinstance(p, str)))
    proc = subprocess.run(
        [sys.executable, "-c", KILLED_WRITER, path], env=env, capture_output=True, timeout=300
    )
    assert proc.returncode == 9, proc.stderr
    (left,) = set(os.listdir(folder)) - before
    return folder / left


def test_a_write_removes_what_killed_writers_left_long_ago_and_nothing_else(tmp_path, cache_dir, capsys):
    path = write(tmp_path / "a.cube", lines("LUT_3D_SIZE 2", *EIGHT))
    stale, fresh = killed_writer(path), killed_writer(path)
    assert not cache_file(cache_dir, path).exists()
    foreign = [
        cache_dir / "notes.tmp",
        cache_dir / ("x" + stale.name),
        cache_dir / (stale.name + ".bak"),
        cache_dir / (stale.stem + ".npy"),
        cache_dir / "d41d8cd98f00b204e9800998ecf8427e.npy",
    ]
    for p in foreign:
        p.write_bytes(b"not ours")
    long_ago = time.time() - 3600
    for p in [stale, *foreign]:
        os.utime(p, (long_ago, long_ago))

    np.testing.assert_array_equal(cubeloader(path).get(), expected(2, EIGHT))
    left = sorted(p.name for p in cache_dir.iterdir())
    assert left == sorted([fresh.name, cache_file(cache_dir, path).name, *(p.name for p in foreign)])
    assert capsys.readouterr() == ("", "")


@pytest.mark.skipif(
    not hasattr(os, "geteuid") or os.geteuid() != 0, reason="needs root to hand a file to another user"
)
def test_stale_files_of_other_users_are_left_to_them(tmp_path, cache_dir):
    # a cache folder that a group shares, or a sticky one where root may remove anything
    path = write(tmp_path / "a.cube", lines("LUT_3D_SIZE 2", *EIGHT))
    mine, theirs = killed_writer(path), killed_writer(path)
    os.chown(theirs, 65534, 65534)
    long_ago = time.time() - 3600
    for p in (mine, theirs):
        os.utime(p, (long_ago, long_ago))
    cubeloader(path)
    assert not mine.exists() and theirs.exists()


def obstruct_cache_file(cache_dir, stored):
    cache_dir.mkdir(parents=True)
    stored.mkdir()


def dangling_link(cache_dir, stored):
    cache_dir.mkdir(parents=True)
    stored.symlink_to(cache_dir / "gone" / "target.npy")


def file_for_folder(cache_dir, stored):
    cache_dir.parent.mkdir(parents=True)
    cache_dir.write_bytes(b"")


def read_only_folder(cache_dir, stored):
    cache_dir.mkdir(parents=True)
    cache_dir.chmod(0o500)


# A cache that cannot be read or written costs the caller no table: the parse is returned, and the failure reported
# once on standard error; nothing is left in the cache folder.
@pytest.mark.parametrize(
    "obstruct, loads",
    [
        (obstruct_cache_file, True),
        (file_for_folder, False),
        pytest.param(
            read_only_folder,
            False,
            marks=pytest.mark.skipif(os.name != "posix" or os.geteuid() == 0, reason="root writes anywhere"),
        ),
    ],
    ids=["folder-in-place", "no-folder", "read-only"],
)
def test_unusable_cache_still_gives_the_table(tmp_path, cache_dir, capsys, obstruct, loads):
    path = write(tmp_path / "a.cube", lines("LUT_3D_SIZE 2", *EIGHT))
    stored = cache_file(cache_dir, path)
    obstruct(cache_dir, stored)
    listing = sorted(p.name for p in cache_dir.iterdir()) if cache_dir.is_dir() else None
    try:
        for use_cache in (True, True, False):
            lut = cubeloader(path, use_cache=use_cache)
            np.testing.assert_array_equal(lut.get(), expected(2, EIGHT))
            out, err = capsys.readouterr()
            if loads and use_cache:
                assert out.splitlines()[0].startswith(
                    f"Error cubeloader: [Errno 21] Is a directory: '{stored}'"
                )
                assert out.splitlines()[1:] == [f"Rreading {path} again."]
            else:
                assert out == ""
            (line,) = err.splitlines()
            assert line.startswith("⚠️ cubeloader: the LUT cache cannot be used, the table was parsed: [Errno")
        if listing is not None:
            assert sorted(p.name for p in cache_dir.iterdir()) == listing
    finally:
        if cache_dir.is_dir():
            cache_dir.chmod(0o700)


def test_dangling_link_in_place_of_the_cache_file_is_replaced(tmp_path, cache_dir, capsys):
    path = write(tmp_path / "a.cube", lines("LUT_3D_SIZE 2", *EIGHT))
    stored = cache_file(cache_dir, path)
    dangling_link(cache_dir, stored)
    np.testing.assert_array_equal(cubeloader(path).get(), expected(2, EIGHT))
    assert capsys.readouterr() == ("", "")
    assert not stored.is_symlink()
    np.testing.assert_array_equal(np.load(stored), expected(2, EIGHT))


@pytest.mark.parametrize("size", ["257", "400", "1100", str(10**30)])
def test_sizes_past_256_are_refused_before_allocating(tmp_path, cache_dir, capsys, size):
    # 22 bytes that would ask for 1.5 GB with 400, and for all the memory there is with 1100
    path = write(tmp_path / "t.cube", lines(f"LUT_3D_SIZE {size}", "0 0 0"))
    with pytest.raises(ValueError) as info:
        cubeloader(path)
    assert str(info.value) == f"LUT_3D_SIZE {size} is too large (at most 256)"
    assert capsys.readouterr().out == f"Error cubeloader: {info.value}\n"
    assert not cache_file(cache_dir, path).exists()


def test_paths_that_are_no_valid_unicode(tmp_path, cache_dir, capsys):
    # names of undecodable bytes come to Python as lone surrogates (os.fsdecode)
    name = os.path.join(os.fsencode(tmp_path), b"\xff.cube")
    with open(name, "w") as f:
        f.write(lines("LUT_3D_SIZE 2", *EIGHT))
    path = os.fsdecode(name)
    np.testing.assert_array_equal(cubeloader(path).get(), expected(2, EIGHT))
    np.testing.assert_array_equal(cubeloader(path).get(), expected(2, EIGHT))
    assert capsys.readouterr().out == ""
    missing = os.fsdecode(os.path.join(os.fsencode(tmp_path), b"\xfe.cube"))
    # the error, or the interpreter's own error of printing its line where standard output cannot show the name
    with pytest.raises((FileNotFoundError, UnicodeEncodeError)):
        cubeloader(missing)


# From 1 MB on, the file is hashed on another thread while the text is parsed (use_cache false): the table, the
# cache file and the errors are those of the plain way, and no thread outlives the call.
@functools.cache
def big_table_rows(n):
    rnd = np.random.default_rng(4)
    return tuple(f"{r:.6f} {g:.6f} {b:.6f}" for r, g, b in rnd.uniform(-1, 2, (n**3, 3)))


def big_rows(n):
    return list(big_table_rows(n))


@pytest.fixture
def held_threads(monkeypatch):
    """Threads started in the test wait before they run until they are joined: a call that does not join its
    hashing thread returns with the hash unfinished, and a key taken before the join is the digest of nothing."""
    made = []

    class Held(threading.Thread):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.joined = threading.Event()
            made.append(self)

        def run(self):
            self.joined.wait()
            super().run()

        def join(self, timeout=None):
            self.joined.set()
            super().join(timeout)

    monkeypatch.setattr(threading, "Thread", Held)
    yield made
    for thread in made:
        thread.join()


@pytest.mark.parametrize(
    "edit, error",
    [
        (lambda rows: rows, None),
        # number forms that only float() reads, early and late: the scan hands over to the interpreter there
        (lambda rows: ["1_0.5 inf 2"] + rows[1:-1] + ["-0 nan 1e400"], None),
        (lambda rows: rows[:-1] + ["1 2 abc"], "could not convert string to float: 'abc'"),
        (lambda rows: rows + ["1 2 3"], "index 40 is out of bounds for axis 2 with size 40"),
    ],
    ids=["plain", "float-forms", "bad-number", "too-many"],
)
def test_large_files_hash_beside_the_parse(tmp_path, cache_dir, capsys, held_threads, edit, error):
    rows = edit(big_rows(40))
    path = write(tmp_path / "big.cube", lines("LUT_3D_SIZE 40", *rows))
    assert os.path.getsize(path) > 1 << 20
    if error is not None:
        with pytest.raises((ValueError, IndexError)) as info:
            cubeloader(path, use_cache=False)
        assert str(info.value) == error
        assert capsys.readouterr().out == f"Error cubeloader: {error}\n"
        assert not cache_dir.exists() or list(cache_dir.iterdir()) == []
    else:
        want = expected(40, rows)
        np.testing.assert_array_equal(cubeloader(path, use_cache=False).get(), want)
        np.testing.assert_array_equal(np.load(cache_file(cache_dir, path)), want)
        assert [p.name for p in cache_dir.iterdir()] == [cache_file(cache_dir, path).name]
    # the hash ran on a thread of its own, which the call saw to its end
    (hashing,) = held_threads
    assert hashing.joined.is_set() and not hashing.is_alive()
