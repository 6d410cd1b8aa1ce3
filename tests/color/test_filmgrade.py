"""ACES transforms: the AP0/AP1 matrices, the ACEScct curves, the Rec.709 pair around the LUTs, and the LUTs that
the module reads (through the cache) while it is imported."""

import hashlib
import importlib
import inspect
import os
import shutil
import subprocess
import sys
from pathlib import Path

import cupy as cp
import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
SRC = ROOT / "src" / "brimlet"
MODULE = "brimlet.color.filmgrade"
LUTS = ["Log2_48_nits_Shaper.RRT.Rec.709.cube", "InvRRT.Rec.709.Log2_48_nits_Shaper.cube"]

A, B = 1.186e-3, -1.5e-8
CCT_A, CCT_B = 10.5402377416545, 0.0729055341958355
AP0_TO_AP1 = [
    [1.4514393161, -0.2365107469, -0.2149285693],
    [-0.0765537734, 1.1762296998, -0.0996759264],
    [0.0083161484, -0.0060324498, 0.9977163014],
]
AP1_TO_AP0 = [
    [0.6954522414, 0.1406786965, 0.1638690622],
    [0.0447945634, 0.8596711185, 0.0955343182],
    [-0.0055258826, 0.0040252103, 1.0015006723],
]
AP1_ROW_SUMS = np.sum(AP1_TO_AP0, axis=1)


@pytest.fixture(scope="module")
def fg(tmp_path_factory):
    """The module, imported afresh with the LUT cache in a folder of its own."""
    cache = tmp_path_factory.mktemp("cache")
    saved = sys.modules.pop(MODULE, None)
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("XDG_CACHE_HOME", str(cache))
        module = importlib.import_module(MODULE)
        yield module
    sys.modules.pop(MODULE, None)
    if saved is not None:
        sys.modules[MODULE] = saved


def pixel(values, dtype=np.float32):
    return cp.asarray(np.asarray([[values]], dtype=dtype))


def test_module_globals(fg):
    assert fg.current_dir == os.path.dirname(os.path.abspath(fg.__file__))
    for name, rows in [
        ("ap0_to_ap1_matrix", AP0_TO_AP1),
        ("ap1_to_ap0_matrix", AP1_TO_AP0),
        (
            "aces_to_xyz_matrix",
            [
                [0.9525523959, 0.0, 0.0000936786],
                [0.3439664498, 0.7281660966, -0.0721325464],
                [0.0, 0.0, 1.0088251844],
            ],
        ),
        (
            "xyz_to_709_matrix",
            [[3.2096, -1.55743, -0.495805], [-0.970989, 1.88517, 0.0394894], [0.0597193, -0.210104, 1.14312]],
        ),
    ]:
        matrix = getattr(fg, name)
        assert isinstance(matrix, cp.ndarray) and matrix.dtype == np.float64
        np.testing.assert_array_equal(matrix.get(), np.array(rows))
    for lut in (fg.rrt_lut, fg.inv_rrt_lut):
        assert isinstance(lut, cp.ndarray) and lut.dtype == np.float32 and lut.ndim == 4 and lut.shape[3] == 3


def test_signatures(fg):
    image = "'cp.ndarray | np.ndarray'"
    for name in ["rec709_to_aces2065_1", "aces2065_1_to_rec709"]:
        fn = getattr(fg, name)
        assert str(inspect.signature(fn)) == f"(image: {image}, tonemap: 'bool' = True) -> {image}"
        assert fn.__doc__ is None
    for name in [
        "aces2065_1_to_acescct",
        "acescct_to_aces2065_1",
        "aces2065_1_to_acescg",
        "acescg_to_aces2065_1",
    ]:
        assert str(inspect.signature(getattr(fg, name))) == f"(image: {image}) -> {image}"


@pytest.mark.parametrize(
    "func, value, want",
    [
        ("aces2065_1_to_acescct", 0.18, [0.4135884] * 3),
        ("aces2065_1_to_acescct", 0.0, [CCT_B] * 3),
        ("aces2065_1_to_acescct", -3.0, [CCT_B] * 3),  # clipped to 0 first
        ("acescct_to_aces2065_1", CCT_B, [0.0] * 3),
        ("acescct_to_aces2065_1", 0.155251141552511, 0.0078125 * AP1_ROW_SUMS),
        ("acescct_to_aces2065_1", 0.4135884, [0.18] * 3),
        ("acescct_to_aces2065_1", 1.0, 2**7.8 * AP1_ROW_SUMS),
        ("acescct_to_aces2065_1", 7.0, 2**7.8 * AP1_ROW_SUMS),  # clipped to 1 first
        ("acescct_to_aces2065_1", -0.5, (0 - CCT_B) / CCT_A * AP1_ROW_SUMS),
        ("aces2065_1_to_acescg", (1, 0, 0), [row[0] for row in AP0_TO_AP1]),
        ("acescg_to_aces2065_1", (1, 1, 1), AP1_ROW_SUMS),
        ("acescg_to_aces2065_1", (2, 2, 2), AP1_ROW_SUMS),
    ],
)
def test_working_space_values(fg, func, value, want):
    image = pixel(value if isinstance(value, tuple) else [value] * 3)
    before = image.get()
    out = getattr(fg, func)(image)
    assert out.dtype == np.float64 and out.shape == (1, 1, 3)
    np.testing.assert_allclose(out.get()[0, 0], want, rtol=2e-6, atol=1e-7)
    np.testing.assert_array_equal(image.get(), before)


def test_acescct_curve_meets_at_the_break_and_round_trips(fg):
    # an AP1 value at the break: pick the ACES2065-1 neutral that gives it
    neutral = 0.0078125 / np.sum(AP0_TO_AP1, axis=1)
    out = fg.aces2065_1_to_acescct(pixel(neutral)).get()[0, 0]
    np.testing.assert_allclose(out, 0.155251141552511, rtol=1e-6)
    rnd = np.random.default_rng(1)
    grey = np.repeat(rnd.uniform(0.001, 0.9, (4, 5, 1)), 3, axis=2).astype(np.float32)
    back = fg.acescct_to_aces2065_1(fg.aces2065_1_to_acescct(cp.asarray(grey)).astype(cp.float32)).get()
    np.testing.assert_allclose(back, grey, rtol=2e-5, atol=1e-6)


def test_saturated_input_stays_finite(fg):
    # AP1 values below zero take the linear toe; nothing becomes NaN
    out = fg.aces2065_1_to_acescct(pixel((0, 1, 0))).get()[0, 0]
    assert np.isfinite(out).all()
    np.testing.assert_allclose(out[0], CCT_A * AP0_TO_AP1[0][1] + CCT_B)


@pytest.mark.parametrize(
    "func, image, error",
    [
        ("aces2065_1_to_acescg", pixel((1, 2, 3), np.int32), ValueError),
        ("acescct_to_aces2065_1", cp.zeros((2, 2, 4), cp.float32), ValueError),
    ],
    ids=["element-type", "four-channels"],
)
def test_bad_images(fg, func, image, error):
    with pytest.raises(error):
        getattr(fg, func)(image)


class Recorder:
    """Stands in for apply_lut: records what it is given and returns a fixed image."""

    def __init__(self, result):
        self.calls, self.result = [], result

    def __call__(self, image, lut):
        self.calls.append((image.get(), lut))
        return self.result


def test_rec709_pair_applies_the_shaper_around_the_lut(fg, monkeypatch):
    x = np.array([[[0.0, 0.5, 1.0], [2.0, -1.0, 0.25]]], np.float32)
    mapped = cp.asarray(np.array([[[-0.5, 0.0, 0.3], [0.55, -2.0, 9.0]]], np.float32))

    rec = Recorder(mapped)
    monkeypatch.setattr(fg, "apply_lut", rec)
    out = fg.rec709_to_aces2065_1(cp.asarray(x))
    ((given, lut),) = rec.calls
    assert lut is fg.rrt_lut and given.dtype == np.float32
    clipped = np.clip(x, 0, 1).astype(np.float64)
    np.testing.assert_allclose(given, np.log((clipped - B) / A) / 12.144, rtol=1e-6)
    np.testing.assert_allclose([given.min(), given.max()], [-0.9286929, 0.5547735], rtol=1e-6)
    np.testing.assert_array_equal(out.get(), np.clip(mapped.get(), 0, 1))

    rec = Recorder(mapped)
    monkeypatch.setattr(fg, "apply_lut", rec)
    out = fg.aces2065_1_to_rec709(cp.asarray(x))
    ((given, lut),) = rec.calls
    assert lut is fg.inv_rrt_lut
    np.testing.assert_array_equal(given, np.clip(x, 0, 1))
    want = np.clip(np.exp(mapped.get().astype(np.float64) * 12.144) * A + B, 0, 1)
    assert out.dtype == np.float32
    np.testing.assert_allclose(out.get(), want, rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize("tonemap", [False, 0, [], None])
@pytest.mark.parametrize(
    "func, lut", [("rec709_to_aces2065_1", "rrt_lut"), ("aces2065_1_to_rec709", "inv_rrt_lut")]
)
def test_rec709_pair_without_tonemap(fg, monkeypatch, func, lut, tonemap):
    x = np.array([[[0.1, 0.5, 1.5]]], np.float32)
    mapped = cp.asarray(np.array([[[-0.5, 0.4, 3.0]]], np.float32))
    rec = Recorder(mapped)
    monkeypatch.setattr(fg, "apply_lut", rec)
    out = getattr(fg, func)(cp.asarray(x), tonemap)
    np.testing.assert_array_equal(rec.calls[0][0], np.clip(x, 0, 1))
    assert rec.calls[0][1] is getattr(fg, lut)
    np.testing.assert_array_equal(out.get(), np.float32([[[0.0, 0.4, 1.0]]]))


# Colours through the shipped tables, against the output transform they are baked from: OpenColorIO's
# "ACES 1.0 - SDR Video" view on "Rec.1886 Rec.709 - Display" (forward for ACES2065-1 -> Rec.709, inverse for
# Rec.709 -> ACES2065-1), computed once and clipped to [0, 1] as the module clips. The tolerances are what the tables
# reach on 99 % of colours (tools/measure_luts.py); black must stay display black.
ACES_TO_REC709 = [
    ("black", (0, 0, 0), (0.0002, 0.0002, 0.0002), 0.006),
    ("grey", (0.18, 0.18, 0.18), (0.3895, 0.3895, 0.3895), 0.03),
    ("red", (0.5, 0.04, 0.03), (0.8661, 0.0000, 0.1337), 0.03),
    ("green", (0.06, 0.45, 0.05), (0.0000, 0.7042, 0.0000), 0.03),
    ("blue", (0.04, 0.05, 0.55), (0.0000, 0.0000, 0.7182), 0.03),
    ("yellow", (0.5, 0.45, 0.04), (0.7663, 0.6536, 0.0000), 0.03),
    ("cyan", (0.04, 0.45, 0.5), (0.0000, 0.6773, 0.6638), 0.03),
    ("magenta", (0.5, 0.04, 0.5), (0.8597, 0.0000, 0.6847), 0.03),
    ("skin", (0.32, 0.2, 0.13), (0.6491, 0.3953, 0.3129), 0.03),
    ("dark-saturated", (0.03, 0.008, 0.045), (0.1512, 0.0000, 0.1677), 0.03),
]
REC709_TO_ACES = [
    ("black", (0, 0, 0), (0.0020, 0.0020, 0.0020), 0.05),
    ("grey", (0.39, 0.39, 0.39), (0.1803, 0.1803, 0.1803), 0.05),
    ("red", (0.75, 0.08, 0.06), (0.3622, 0.0906, 0.0164), 0.05),
    ("green", (0.1, 0.7, 0.08), (0.2303, 0.4696, 0.0682), 0.05),
    ("blue", (0.08, 0.1, 0.75), (0.1568, 0.0928, 0.6198), 0.05),
    ("yellow", (0.75, 0.7, 0.08), (0.5180, 0.5223, 0.0660), 0.05),
    ("cyan", (0.08, 0.7, 0.75), (0.3482, 0.5342, 0.6835), 0.05),
    ("magenta", (0.75, 0.08, 0.75), (0.4387, 0.1564, 0.6354), 0.05),
    ("skin", (0.76, 0.57, 0.46), (0.4967, 0.3673, 0.2408), 0.05),
    ("dark-saturated", (0.18, 0.04, 0.3), (0.0537, 0.0251, 0.1135), 0.05),
]


@pytest.mark.parametrize(
    "func, table",
    [("aces2065_1_to_rec709", ACES_TO_REC709), ("rec709_to_aces2065_1", REC709_TO_ACES)],
    ids=["aces-to-rec709", "rec709-to-aces"],
)
def test_real_luts_give_the_output_transform_colours(fg, func, table):
    names, inputs, want, tolerance = zip(*table)
    image = cp.asarray(np.float32([inputs]))
    out = getattr(fg, func)(image)
    assert out.shape == image.shape and out.dtype == np.float32
    error = np.abs(out.get()[0] - np.array(want)).max(axis=1)
    bad = {name: round(float(e), 4) for name, e, tol in zip(names, error, tolerance) if e > tol}
    assert not bad


def test_real_luts_round_trip(fg):
    # Rec.709 -> ACES2065-1 -> Rec.709 comes back within 0.1 (what the tables reach on 99 % of colours)
    _, inputs, _, _ = zip(*REC709_TO_ACES)
    image = cp.asarray(np.float32([inputs]))
    back = fg.aces2065_1_to_rec709(fg.rec709_to_aces2065_1(image)).get()[0]
    np.testing.assert_allclose(back, np.float32(inputs), atol=0.1)


# What the shipped tables must give through the module's own chain: the ACES 1.x output transform for a Rec.709
# display (ACES2065-1 mid grey 0.18 shows as about 0.3895) and its inverse, neutral for neutral input, rising, and
# each direction undoing the other where both are well resolved.
def greys(values):
    return cp.asarray(np.repeat(np.asarray(values, np.float32)[None, :, None], 3, axis=2))


def test_lut_files_hold_the_rec709_output_transform_and_its_inverse(fg):
    shown = fg.aces2065_1_to_rec709(greys([0.18])).get()[0, 0]
    np.testing.assert_allclose(shown, 0.3895, atol=0.01)
    np.testing.assert_allclose(fg.rec709_to_aces2065_1(greys([0.3895])).get()[0, 0], 0.18, atol=0.01)

    rec709 = fg.aces2065_1_to_rec709(greys(np.geomspace(0.002, 1.0, 60))).get()[0]
    aces = fg.rec709_to_aces2065_1(greys(np.linspace(0.0, 1.0, 60))).get()[0]
    for out in (rec709, aces):
        assert np.all(np.diff(out, axis=0) >= 0) and np.all(out[-1] > out[0] + 0.5)
    np.testing.assert_allclose(rec709, np.repeat(rec709[:, :1], 3, axis=1), atol=5e-3)
    np.testing.assert_allclose(aces[:45], np.repeat(aces[:45, :1], 3, axis=1), atol=5e-3)  # up to 0.75
    # ACES 1.0 shows at about 0.82; white comes back as 1, the clip
    np.testing.assert_allclose(rec709[-1], 0.8218, atol=0.01)
    np.testing.assert_array_equal(aces[-1], 1.0)

    ramp = np.linspace(0.1, 0.65, 40)
    there_and_back = fg.aces2065_1_to_rec709(fg.rec709_to_aces2065_1(greys(ramp))).get()[0, :, 0]
    np.testing.assert_allclose(there_and_back, ramp, atol=0.02)
    mid = np.geomspace(0.05, 0.5, 40)
    back_again = fg.rec709_to_aces2065_1(fg.aces2065_1_to_rec709(greys(mid))).get()[0, :, 0]
    np.testing.assert_allclose(back_again, mid, rtol=0.1)


def test_lut_files_keep_hues(fg):
    primaries = cp.asarray(np.eye(3, dtype=np.float32)[None] * 0.6)
    for func in (fg.rec709_to_aces2065_1, fg.aces2065_1_to_rec709):
        out = func(primaries).get()[0]
        assert list(out.argmax(axis=1)) == [0, 1, 2]


# ---------------------------------------------------------------------------------------------------------------
# Import in a fresh interpreter, from a copy of the package, so the LUT files can be changed.


def package_copy(root):
    """The modules filmgrade loads, and its LUT folder, copied under root/brimlet."""
    keep = {"utils": ["valuekinds"], "color": ["filmgrade", "cubeloader", "apply_lut"]}
    (root / "brimlet").mkdir(parents=True)
    shutil.copy(SRC / "__init__.py", root / "brimlet")
    for sub, modules in keep.items():
        (root / "brimlet" / sub).mkdir()
        shutil.copy(SRC / sub / "__init__.py", root / "brimlet" / sub)
        for f in (SRC / sub).iterdir():
            if f.name.split(".")[0] in modules and not f.name.endswith(".cpp"):
                shutil.copy(f, root / "brimlet" / sub)
    shutil.copytree(SRC / "color" / "lut", root / "brimlet" / "color" / "lut")
    return root / "brimlet" / "color"


def run_import(root, cache):
    code = (
        "import sys\n"
        "try:\n"
        f"    import {MODULE} as fg\n"
        "except BaseException as e:\n"
        "    print('RAISED', type(e).__name__, 'in sys.modules:', " + repr(MODULE) + " in sys.modules)\n"
        "else:\n"
        "    print('DIR', fg.current_dir)\n"
    )
    env = dict(
        os.environ, XDG_CACHE_HOME=str(cache), PYTHONPATH=os.pathsep.join([str(root), str(ROOT / "standins")])
    )
    if os.environ.get("BRIMLET_GPU") == "1":
        env["PYTHONPATH"] = str(root)
    proc = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300, check=False
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def cache_files(cache):
    folder = cache / "brimlet" / "1"
    return sorted(p.name for p in folder.iterdir()) if folder.exists() else []


def md5_name(path):
    return hashlib.md5(path.read_bytes()).hexdigest() + ".npy"


@pytest.mark.parametrize("missing", LUTS)
def test_import_fails_when_a_lut_file_is_missing(tmp_path, missing):
    color = package_copy(tmp_path / "pkg")
    (color / "lut" / missing).unlink()
    out = run_import(tmp_path / "pkg", tmp_path / "cache")
    path = os.path.join(str(color), "./lut/" + missing)
    assert out == [
        f"Error cubeloader: Error: {path} not found.",
        "RAISED FileNotFoundError in sys.modules: False",
    ]


def test_cold_import_writes_one_cache_file_per_distinct_lut(tmp_path):
    color = package_copy(tmp_path / "pkg")
    cache = tmp_path / "cache"
    out = run_import(tmp_path / "pkg", cache)
    # nothing printed but our own line, and current_dir follows the module's file
    assert out == [f"DIR {color}"]
    assert cache_files(cache) == sorted(md5_name(color / "lut" / name) for name in LUTS)
    # a warm import reads the cache and writes nothing new
    assert run_import(tmp_path / "pkg", cache) == [f"DIR {color}"]
    assert len(cache_files(cache)) == 2

    # two files of equal content share one cache file
    same = tmp_path / "same"
    color = package_copy(same)
    shutil.copy(color / "lut" / LUTS[0], color / "lut" / LUTS[1])
    assert run_import(same, tmp_path / "cache2") == [f"DIR {color}"]
    assert cache_files(tmp_path / "cache2") == [md5_name(color / "lut" / LUTS[0])]
