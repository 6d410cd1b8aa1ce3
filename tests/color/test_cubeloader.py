"""The .cube reader: line rules, entry order, number forms, and the content-keyed on-disk cache."""

import hashlib
import inspect
import pathlib
import random
import shutil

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
    lut = np.zeros((n, n, n, 3), np.float32)
    for k, row in enumerate(rows):
        lut[k % n, (k // n) % n, k // (n * n)] = [np.float32(float(t)) for t in row.split()]
    return lut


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
    with pytest.raises(FileNotFoundError) as info:
        cubeloader(missing)
    assert str(info.value) == f"Error: {missing} not found."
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
    # a planted cache file of another shape and type is returned as it is: proof that the hit skips the parse
    planted = np.arange(5, dtype=np.int16)
    np.save(stored, planted)
    hit = cubeloader(path)
    np.testing.assert_array_equal(hit.get(), planted)
    assert hit.dtype == np.int16 and isinstance(hit, cp.ndarray)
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


def test_cache_that_cannot_be_written_or_removed_fails_the_call(tmp_path, cache_dir, capsys):
    path = write(tmp_path / "a.cube", lines("LUT_3D_SIZE 2", *EIGHT))
    # a directory where the cache file belongs: the load fails and so does its removal
    cache_dir.mkdir(parents=True)
    cache_file(cache_dir, path).mkdir()
    with pytest.raises(OSError) as info:
        cubeloader(path)
    # the removal comes before the two lines, so only the outer report is printed
    assert capsys.readouterr().out == f"Error cubeloader: {info.value}\n"
    # the removal failed while the failed load was being handled
    assert isinstance(info.value.__context__, Exception) and info.value.__context__ is not info.value
    # without the cache read, the parse succeeds but its write fails
    with pytest.raises(OSError) as info:
        cubeloader(path, use_cache=False)
    assert capsys.readouterr().out == f"Error cubeloader: {info.value}\n"
