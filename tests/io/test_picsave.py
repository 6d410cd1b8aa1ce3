import errno
import inspect
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

torch = pytest.importorskip("torch")  # the module imports PyTorch for its tensor test

import cupy as cp  # noqa: E402
import cv2  # noqa: E402
import numpy as np  # noqa: E402
import OpenEXR  # noqa: E402

from brimlet.io import picsave as ps  # noqa: E402
from brimlet.io.picsave import picsave  # noqa: E402

RNG = np.random.default_rng(11)
H, W = 6, 10  # not square, so width and height cannot be confused


def image_of(dtype, channels=3):
    if dtype == np.uint8:
        return RNG.integers(0, 256, (H, W, channels), dtype=np.uint8)
    if dtype == np.uint16:
        return RNG.integers(0, 65536, (H, W, channels), dtype=np.uint16)
    return RNG.random((H, W, channels)).astype(dtype)


def as_float(img):
    scale = {np.dtype(np.uint8): 255, np.dtype(np.uint16): 65535}.get(img.dtype, 1)
    return img.astype(np.float64) / scale


def converted(img, dtype):
    """The package's value ranges, in the arithmetic of the source type (float64 stays float64)."""
    top = 255 if dtype == np.uint8 else 65535
    f = img if img.dtype == np.float64 else img.astype(np.float32)
    if img.dtype == np.uint8:
        f = f / np.float32(255)
    elif img.dtype == np.uint16:
        f = f / np.float32(65535)
    return np.clip(f * top, 0, top).astype(dtype)


@pytest.fixture
def scratch(tmp_path_factory, monkeypatch):
    """The interpreter's temporary folder, watched: a write must leave nothing behind in it."""
    folder = tmp_path_factory.mktemp("scratch")
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    yield folder
    assert list(folder.iterdir()) == []


def read_exr(path):
    with OpenEXR.File(str(path), separate_channels=True) as f:
        header = dict(f.header())  # the library empties its own dict when the file closes
        planes = {name: ch.pixels.copy() for name, ch in f.channels().items()}
    return header, planes


class TestExr:
    @pytest.mark.parametrize(
        "is_rgb, channels, order",
        [
            (False, 3, {"R": 2, "G": 1, "B": 0}),
            (True, 3, {"R": 0, "G": 1, "B": 2}),
            (False, 4, {"R": 2, "G": 1, "B": 0}),  # only the first three channels after the exchange
            (True, 4, {"R": 0, "G": 1, "B": 2}),
        ],
    )
    def test_planes(self, tmp_path, is_rgb, channels, order):
        img = image_of(np.float32, channels) * 1.5  # values above 1.0 reach the file unclipped
        path = tmp_path / "frame.exr"
        assert picsave(str(path), img, is_rgb=is_rgb) is None
        header, planes = read_exr(path)
        assert sorted(planes) == ["B", "G", "R"]
        for name, k in order.items():
            assert planes[name].dtype == np.float16 and planes[name].shape == (H, W)
            np.testing.assert_allclose(
                planes[name].astype(np.float32), img[:, :, k].astype(np.float16), rtol=2e-3
            )
        assert planes["R"].max() > 1.0

    @pytest.mark.parametrize(
        "name, param, level",
        [
            ("out.exr", -1, 1.0),
            ("out.exr", 45, 45.0),
            ("out.exr", 0, 0.0),
            ("shot.v2.final.exr", -1, 1.0),  # the last extension decides
        ],
    )
    def test_header(self, tmp_path, name, param, level):
        path = tmp_path / name
        picsave(str(path), image_of(np.uint8), param)
        header, _ = read_exr(path)
        assert header["compression"] == OpenEXR.DWAA_COMPRESSION
        assert type(header["dwaCompressionLevel"]) is float and header["dwaCompressionLevel"] == level
        assert sorted((ch.name, ch.xSampling, ch.ySampling) for ch in header["channels"]) == [
            ("B", 1, 1),
            ("G", 1, 1),
            ("R", 1, 1),
        ]
        lo, hi = header["dataWindow"]
        assert (list(lo), list(hi)) == ([0, 0], [W - 1, H - 1])

    def test_integer_input_is_scaled(self, tmp_path):
        img = image_of(np.uint16)
        path = tmp_path / "out.exr"
        picsave(str(path), img, is_rgb=True)
        _, planes = read_exr(path)
        np.testing.assert_allclose(
            planes["G"].astype(np.float64), as_float(img)[:, :, 1], rtol=2e-3, atol=1e-4
        )

    @pytest.mark.parametrize("shape", [(H, W), (H, W, 2)])
    def test_fewer_than_three_channels_is_refused_before_the_file(self, tmp_path, shape):
        path = tmp_path / "out.exr"
        with pytest.raises(ValueError, match="at least 3 channels"):
            picsave(str(path), np.zeros(shape, np.float32), is_rgb=True)
        assert not path.exists()

    @pytest.mark.parametrize("shape", [(0, W, 3), (H, 0, 3)])
    def test_library_errors_pass_through(self, tmp_path, scratch, shape):
        with pytest.raises(RuntimeError, match="window"):  # OpenEXR refuses an empty data window
            picsave(str(tmp_path / "out.exr"), np.zeros(shape, np.float32))
        assert list(tmp_path.iterdir()) == []

    @pytest.mark.parametrize("height", [1, 31, 32, 33, 100])  # one chunk holds 32 rows
    def test_tall_images_round_trip(self, tmp_path, scratch, height):
        img = RNG.random((height, W, 3)).astype(np.float32)
        picsave(str(tmp_path / "out.exr"), img, is_rgb=True)
        _, planes = read_exr(tmp_path / "out.exr")
        np.testing.assert_allclose(planes["B"].astype(np.float32), img[:, :, 2], rtol=2e-3, atol=1e-3)

    def test_file_closed_when_writing_fails(self, tmp_path, scratch, monkeypatch):
        closed = []

        class Output:
            def __init__(self, path, header):
                self.file = OpenEXR.OutputFile(path, header)

            def writePixels(self, pixels):  # noqa: N802 - the library's name
                raise OSError("disk full")

            def close(self):
                closed.append(True)
                self.file.close()

        class Library:
            Header = OpenEXR.Header
            OutputFile = Output

        monkeypatch.setattr(ps, "OpenEXR", Library)
        with pytest.raises(OSError, match="disk full"):
            picsave(str(tmp_path / "out.exr"), image_of(np.float32))
        assert closed == [True]  # while the traceback still holds the object
        assert list(tmp_path.iterdir()) == []

    @pytest.mark.parametrize("loss", ["end", "offsets"])
    def test_output_the_library_could_not_finish_is_not_written(self, tmp_path, scratch, monkeypatch, loss):
        class Output:
            """OpenEXR's writer, losing what it writes last as it does on a full disk, where its close reports
            nothing: the end of the file, or the chunk offsets that it writes into the table at the close."""

            def __init__(self, path, header):
                self.path = Path(path)
                self.file = OpenEXR.OutputFile(path, header)

            def writePixels(self, pixels):  # noqa: N802 - the library's name
                self.file.writePixels(pixels)

            def close(self):
                self.file.close()
                data = bytearray(self.path.read_bytes())
                if loss == "end":
                    del data[-1:]
                else:  # the first offset points just past the table, where it is itself the last entry
                    first = next(
                        at for at in range(8, len(data)) if int.from_bytes(data[at - 8 : at], "little") == at
                    )
                    data[first - 8 : first] = bytes(8)
                self.path.write_bytes(bytes(data))

        class Library:
            Header = OpenEXR.Header
            OutputFile = Output

        monkeypatch.setattr(ps, "OpenEXR", Library)
        path = str(tmp_path / "out.exr")
        with pytest.raises(OSError) as info:
            picsave(path, image_of(np.float32))
        assert str(info.value).startswith("Could not write image file: " + path + " (")
        assert list(tmp_path.iterdir()) == []


def written_by_opencv(tmp_path, ext, img, options=()):
    """The bytes of OpenCV's own file writer."""
    path = tmp_path / ("reference" + ext)
    assert cv2.imwrite(str(path), img, list(options))
    data = path.read_bytes()
    path.unlink()
    return data


class TestOpenCV:
    # (file name, input type, param, is_rgb, what OpenCV must receive: element type, options)
    @pytest.mark.parametrize(
        "name, dtype, param, is_rgb, sent, options",
        [
            ("a.jpg", np.uint8, -1, False, np.uint8, [cv2.IMWRITE_JPEG_QUALITY, 100]),
            ("a.jpg", np.uint8, 0, False, np.uint8, [cv2.IMWRITE_JPEG_QUALITY, 0]),
            ("a.jpeg", np.uint16, 60, True, np.uint8, [cv2.IMWRITE_JPEG_QUALITY, 60]),
            ("a.jpg", np.float32, -1, False, np.uint8, [cv2.IMWRITE_JPEG_QUALITY, 100]),
            ("a.png", np.uint8, -1, False, np.uint8, [cv2.IMWRITE_PNG_COMPRESSION, 3]),
            ("a.png", np.float32, 9, True, np.uint16, [cv2.IMWRITE_PNG_COMPRESSION, 9]),
            ("a.png", np.float16, -1, False, np.uint16, [cv2.IMWRITE_PNG_COMPRESSION, 3]),
            ("a.png", np.float64, 0, False, np.uint16, [cv2.IMWRITE_PNG_COMPRESSION, 0]),
            ("a.png", np.uint16, -1, False, np.uint16, [cv2.IMWRITE_PNG_COMPRESSION, 3]),
            ("a.tif", np.uint8, -1, False, np.uint8, [cv2.IMWRITE_TIFF_COMPRESSION, 5]),
            ("a.tiff", np.float32, 1, True, np.uint16, [cv2.IMWRITE_TIFF_COMPRESSION, 1]),
            ("a.bmp", np.float32, 7, False, np.float32, []),  # not converted, param unused
            (
                "a.JPG",
                np.float32,
                -1,
                False,
                np.uint8,
                [cv2.IMWRITE_JPEG_QUALITY, 100],
            ),  # letters in any case
            ("a.PNG", np.uint16, 5, True, np.uint16, [cv2.IMWRITE_PNG_COMPRESSION, 5]),
            ("a.Tif", np.float32, -1, False, np.uint16, [cv2.IMWRITE_TIFF_COMPRESSION, 5]),
        ],
    )
    def test_written_as_opencv_would_write_the_converted_image(
        self, tmp_path, name, dtype, param, is_rgb, sent, options
    ):
        img = image_of(dtype)
        path = tmp_path / name
        before = img.copy()
        assert picsave(str(path), img, param, is_rgb) is None
        np.testing.assert_array_equal(img, before)

        bgr = img[:, :, ::-1] if is_rgb else img
        if sent == dtype:
            expected = np.ascontiguousarray(bgr)
        else:
            expected = converted(bgr, sent)
        ext = os.path.splitext(name)[1].lower()
        assert path.read_bytes() == written_by_opencv(tmp_path, ext, expected, options)

        back = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
        assert back.shape == (H, W, 3)
        if ext in (".png", ".tif", ".tiff", ".bmp") and sent != np.float32:
            assert back.dtype == sent
            np.testing.assert_array_equal(back, expected)

    @pytest.mark.parametrize("name, code", [("a.tif", 5), ("a.tiff", 5), ("b.tif", 1)])
    def test_tiff_compression_tag(self, tmp_path, name, code):
        tifffile = pytest.importorskip("tifffile")
        path = tmp_path / name
        picsave(str(path), image_of(np.float32), -1 if code == 5 else code)
        with tifffile.TiffFile(path) as f:
            assert int(f.pages[0].compression) == code
            assert f.pages[0].dtype == np.uint16

    def test_png_blue_holds_channel_two_of_rgb_input(self, tmp_path):
        img = np.zeros((2, 3, 3), np.uint8)
        img[..., 0], img[..., 2] = 10, 200
        picsave(str(tmp_path / "a.png"), img, is_rgb=True)
        back = cv2.imread(str(tmp_path / "a.png"), cv2.IMREAD_UNCHANGED)
        assert (back[..., 0] == 200).all() and (back[..., 2] == 10).all()

    @pytest.mark.parametrize("name", ["a.png", "a.jpg", "a.bmp", "a.PNG", "a.exr"])
    def test_unwritable_path_raises_and_creates_no_directory(self, tmp_path, scratch, name):
        path = str(tmp_path / "missing" / name)
        with pytest.raises(FileNotFoundError) as info:
            picsave(path, image_of(np.uint8))
        assert info.value.filename == path
        assert list(tmp_path.iterdir()) == []

    def test_failing_writer_raises(self, tmp_path, monkeypatch):
        monkeypatch.setattr(ps.cv2, "imencode", lambda *args: (False, np.zeros(0, np.uint8)))
        path = str(tmp_path / "a.tif")
        with pytest.raises(OSError) as info:
            picsave(path, image_of(np.float32))
        assert str(info.value) == "Could not write image file: " + path
        assert list(tmp_path.iterdir()) == []

    @pytest.mark.parametrize("name", ["noextension", "a.unknown"])
    def test_opencv_errors_pass_through(self, tmp_path, name):
        with pytest.raises(cv2.error):
            picsave(str(tmp_path / name), image_of(np.float32))
        assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "lower, other",
    [
        ("a.png", "b.PNG"),
        ("a.jpg", "b.JPG"),
        ("a.jpeg", "b.JpEg"),
        ("a.tif", "b.TIF"),
        ("a.tiff", "b.Tiff"),
        ("a.jp2", "b.JP2"),  # the writers that need a file of their own
        ("a.hdr", "b.Hdr"),
        ("a.exr", "b.EXR"),
    ],
)
def test_extension_letters_in_any_case_give_the_same_file(tmp_path, lower, other):
    img = RNG.random((40, 48, 3)).astype(np.float32)  # JPEG 2000 needs 32 pixels a side
    picsave(str(tmp_path / lower), img, is_rgb=True)
    picsave(str(tmp_path / other), img, is_rgb=True)
    assert (tmp_path / lower).read_bytes() == (tmp_path / other).read_bytes()


@pytest.mark.skipif(
    not os.path.exists("/dev/full"), reason="needs /dev/full, where every write fails as on a full disk"
)
@pytest.mark.parametrize(
    "name, image",
    [
        ("a.png", image_of(np.uint8)),  # small enough to fail only when the file is closed
        ("a.png", RNG.integers(0, 256, (300, 200, 3), dtype=np.uint8)),  # fails while it is written
        ("a.bmp", image_of(np.float32)),
        ("a.exr", image_of(np.float32)),
        ("a.jpg", image_of(np.float32)),
        ("a.tif", image_of(np.uint16)),
        ("a.webp", image_of(np.uint8)),
        ("a.jp2", RNG.random((40, 48, 3)).astype(np.float32)),
    ],
)
def test_full_device_raises_and_keeps_the_link(tmp_path, scratch, name, image):
    path = tmp_path / name
    path.symlink_to("/dev/full")
    with pytest.raises(OSError) as info:
        picsave(str(path), image)
    assert info.value.errno == errno.ENOSPC and info.value.filename == str(path)
    assert list(tmp_path.iterdir()) == [path] and os.readlink(path) == "/dev/full"


SIZE_LIMITED = """
import json, os, resource, sys
import numpy as np
from brimlet.io.picsave import picsave
folder, target = sys.argv[1], sys.argv[2]
image = np.random.default_rng(3).random((120, 160, 3)).astype(np.float32)  # far above the limit in any format
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
seen = {}
for ext in sys.argv[3:]:
    path = os.path.join(folder, target + ext)
    try:
        picsave(path, image)
        seen[ext] = None
    except OSError as e:
        seen[ext] = [e.errno, e.filename, str(e), path]
print(json.dumps(seen))
"""

LIMITED_EXTS = [".png", ".jpg", ".tif", ".bmp", ".webp", ".exr", ".jp2"]


@pytest.fixture(scope="module", params=["file", "link"])
def size_limited(request, tmp_path_factory):
    """Every format saved over an old image, directly or through a link, under a 4 KiB file-size limit (as on a
    full disk), in a child: what each save raised, and what the folder and the temporary folders hold after."""
    folder = tmp_path_factory.mktemp("limited")
    temp = tmp_path_factory.mktemp("temp")
    old = {}
    for ext in LIMITED_EXTS:
        picsave(str(folder / ("real" + ext)), RNG.random((40, 48, 3)).astype(np.float32))
        old[ext] = (folder / ("real" + ext)).read_bytes()
        (folder / ("link" + ext)).symlink_to("real" + ext)
    env = dict(os.environ, TMPDIR=str(temp), OPENCV_TEMP_PATH=str(temp))
    target = "real" if request.param == "file" else "link"
    child = subprocess.run(
        [sys.executable, "-c", SIZE_LIMITED, str(folder), target, *LIMITED_EXTS],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )
    assert child.returncode == 0, child.stderr
    import json

    return folder, temp, old, json.loads(child.stdout.splitlines()[-1])


@pytest.mark.skipif(sys.platform != "linux", reason="needs RLIMIT_FSIZE")
@pytest.mark.parametrize("ext", LIMITED_EXTS)
def test_a_failed_save_keeps_the_old_image_and_leaves_nothing(size_limited, ext):
    folder, temp, old, seen = size_limited
    assert seen[ext] is not None, "the save did not fail"
    err, filename, text, path = seen[ext]
    assert filename == path if err is not None else text.startswith("Could not write image file: " + path)
    assert (folder / ("real" + ext)).read_bytes() == old[ext]
    assert os.readlink(folder / ("link" + ext)) == "real" + ext
    assert sorted(p.name for p in folder.iterdir() if p.suffix == ext) == ["link" + ext, "real" + ext]
    assert list(temp.iterdir()) == []


@pytest.mark.parametrize(
    "name, shape, why",
    [
        ("a.jp2", (31, 40, 3), "the JPEG 2000 writer needs at least 32 x 32 pixels, got 31 x 40"),
        ("a.JP2", (40, 4), "the JPEG 2000 writer needs at least 32 x 32 pixels, got 40 x 4"),
        ("a.webp", (16384, 1, 3), "a WebP image holds at most 16383 x 16383 pixels, got 16384 x 1"),
        ("a.webp", (1, 16384, 4), "a WebP image holds at most 16383 x 16383 pixels, got 1 x 16384"),
        # a BMP file's size, its header included, must fit in an int: one pixel more than the largest that fits
        ("a.bmp", (1, 715827865, 3), "this image needs 2147483650"),
        ("a.bmp", (1, 536870878, 4), "this image needs 2147483650"),
        ("a.bmp", (1, 2147482569), "this image needs 2147483650"),
    ],
)
def test_sizes_the_writers_cannot_take_are_refused_before_encoding(tmp_path, monkeypatch, name, shape, why):
    monkeypatch.setenv("OPENCV_TEMP_PATH", str(tmp_path))
    for call in ("imencode", "imwrite"):
        monkeypatch.setattr(ps.cv2, call, lambda *args: pytest.fail("encoded"))
    image = np.broadcast_to(np.zeros((1,) * len(shape), np.uint8), shape)  # no memory behind its size
    path = str(tmp_path / name)
    (tmp_path / name).write_bytes(b"the old image")
    with pytest.raises(OSError) as info:
        picsave(path, image)
    assert str(info.value).startswith("Could not write image file: " + path + " (")
    assert why in str(info.value)
    assert list(tmp_path.iterdir()) == [tmp_path / name]
    assert (tmp_path / name).read_bytes() == b"the old image"


UNWRITABLE_NAMES = """
import os, sys
import numpy as np
from brimlet.io.picsave import picsave
for name in sys.argv[2:]:
    try:
        picsave(os.path.join(sys.argv[1], name.encode("ascii").decode("unicode_escape")), np.zeros((4, 4, 3)))
        print("written", flush=True)
    except (UnicodeEncodeError, ValueError) as e:
        print(type(e).__name__, getattr(e, "reason", e), flush=True)
"""


def test_path_without_a_c_string_form_is_refused_before_any_file(tmp_path):
    # OpenCV and OpenEXR take the path as UTF-8 unchecked: a lone surrogate crashed the process (so the calls run
    # in a child), and a NUL cut the name short, so that OpenEXR wrote a file of another name
    names = {
        r"out\udcff.png": "UnicodeEncodeError surrogates not allowed",
        r"out\udcff.exr": "UnicodeEncodeError surrogates not allowed",
        r"out\udcff.jpg": "UnicodeEncodeError surrogates not allowed",
        r"a.\udcff": "UnicodeEncodeError surrogates not allowed",
        r"\udcff/a.png": "UnicodeEncodeError surrogates not allowed",
        r"out\x00.exr": "ValueError embedded null byte",
        r"out\x00.png": "ValueError embedded null byte",
    }
    root = Path(__file__).resolve().parents[2]
    paths = [root, root / "src"] + ([] if os.environ.get("BRIMLET_GPU") == "1" else [root / "standins"])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(str(p) for p in paths))
    child = subprocess.run(
        [sys.executable, "-c", UNWRITABLE_NAMES, str(tmp_path), *names],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.splitlines() == list(names.values())
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", ["a.exr", "a.png"])
def test_is_rgb_is_tested_at_its_step(tmp_path, monkeypatch, name):
    class Undecided:
        def __bool__(self):
            raise ValueError("undecided")

    seen = []
    monkeypatch.setattr(ps, "to_numpy", lambda image: seen.append(image) or image.get())
    with pytest.raises(ValueError, match="^undecided$"):
        picsave(str(tmp_path / name), cp.zeros((H, W, 3), cp.float32), is_rgb=Undecided())
    assert len(seen) == 1  # the device array came to the host first
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", ["a.exr", "a.jpg", "a.png", "a.tif"])
def test_unsupported_element_type_writes_nothing(tmp_path, name):
    with pytest.raises(ValueError, match="^Unsupported dtype int32$"):
        picsave(str(tmp_path / name), np.zeros((H, W, 3), np.int32))
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "name, is_rgb", [("a.exr", False), ("a.png", True), ("a.jpg", False), ("a.tiff", True)]
)
def test_device_host_and_tensor_give_the_same_file(tmp_path, name, is_rgb):
    img = image_of(np.float32)
    files = []
    for kind, arg in [("host", img), ("device", cp.asarray(img)), ("tensor", torch.from_numpy(img.copy()))]:
        path = tmp_path / f"{kind}-{name}"
        picsave(str(path), arg, is_rgb=is_rgb)
        files.append(path.read_bytes())
    assert files[0] == files[1] == files[2]


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        (("a.png",), {}),
        ((b"a.png", np.zeros((2, 2, 3), np.uint8)), {}),
        ((None, np.zeros((2, 2, 3), np.uint8)), {}),
        (("a.png", np.zeros((2, 2, 3), np.uint8), True), {}),
        (("a.png", np.zeros((2, 2, 3), np.uint8), 1.0), {}),
        (("a.png", np.zeros((2, 2, 3), np.uint8), 1, False, 0), {}),
        (("a.png", np.zeros((2, 2, 3), np.uint8)), {"quality": 3}),
    ],
)
def test_argument_errors(tmp_path, monkeypatch, args, kwargs):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError):
        picsave(*args, **kwargs)
    assert list(tmp_path.iterdir()) == []


def test_keywords_and_interface(tmp_path):
    img = image_of(np.uint8)
    picsave(image=img, output_path=str(tmp_path / "k.png"), is_rgb=[1], param=0)  # any truthy is_rgb
    np.testing.assert_array_equal(cv2.imread(str(tmp_path / "k.png"), cv2.IMREAD_UNCHANGED), img[:, :, ::-1])
    assert str(inspect.signature(picsave)) == (
        "(output_path: 'str', image: 'cp.ndarray | np.ndarray', param: 'int' = -1, is_rgb: 'bool' = False) "
        "-> 'None'"
    )
    assert picsave.__doc__ is None
