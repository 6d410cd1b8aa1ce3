import inspect
import math
import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

torch = pytest.importorskip("torch")  # the module imports PyTorch for its tensor test

import cupy as cp  # noqa: E402
import cv2  # noqa: E402
import numpy as np  # noqa: E402
from nvidia import nvimgcodec  # noqa: E402

from brimlet.io import picview as pv  # noqa: E402
from tests.io import xdisplay  # noqa: E402

H, W = 240, 480  # wide enough for the window's tool bar, so the image is shown at its own size
RNG = np.random.default_rng(5)


def picture(dtype=np.uint8, h=H, w=W):
    """Four coloured quadrants with a little noise: a swap of channels 0 and 2 changes every pixel."""
    img = np.zeros((h, w, 3), np.float64)
    img[: h // 2, : w // 2] = (0.9, 0.2, 0.1)
    img[: h // 2, w // 2 :] = (0.1, 0.8, 0.3)
    img[h // 2 :, : w // 2] = (0.3, 0.1, 0.7)
    img[h // 2 :, w // 2 :] = (0.5, 0.6, 0.05)
    img += RNG.random(img.shape) * 0.05
    if dtype == np.uint8:
        return (img * 255).astype(np.uint8)
    if dtype == np.uint16:
        return (img * 65535).astype(np.uint16)
    return img.astype(dtype)


def as_uint8(img):
    """The package's uint8 range, in the arithmetic of the source type."""
    if img.dtype == np.uint8:
        return img
    f = img if img.dtype == np.float64 else img.astype(np.float32)
    if img.dtype == np.uint16:
        f = f / np.float32(65535)
    return np.clip(f * 255, 0, 255).astype(np.uint8)


# ---------------------------------------------------------------------------------------------------------------
# Real windows on a private X server


@pytest.fixture(scope="module")
def screen():
    display = xdisplay.start()
    if display is None:
        pytest.skip("no Xvfb: window tests need a private X server")
    yield display
    cv2.destroyAllWindows()
    cv2.waitKey(1)
    display.stop()


@pytest.fixture
def windows(screen):
    yield screen
    pv.destroy_all_windows()
    pump()


def pump(times=5):
    for _ in range(times):
        cv2.waitKey(5)


def wait_for(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        pump(1)
    return condition()


def shown(screen, title, settled=lambda image: True, timeout=8.0):
    """What the window `title` shows, read back from the screen; read again until `settled` accepts it or the
    time is up. On a busy machine Qt may miss the first expose of a new window and leave it unpainted; the
    window is then unmapped and mapped again so that it paints."""
    assert wait_for(lambda: screen.window_ids(title)), f"no window {title!r}"
    start = time.monotonic()
    nudged = start
    while True:
        pump()
        x, y, w, h = cv2.getWindowImageRect(title)
        image = screen.screenshot()[y : y + h, x : x + w]
        now = time.monotonic()
        if settled(image) or now > start + timeout:
            return image
        if now > nudged + 1.5:
            for wid in screen.window_ids(title):
                screen.reexpose(wid)
            nudged = time.monotonic()


def showing(expected):
    return lambda image: image.shape == expected.shape and (image == expected).all()


KINDS = {
    "cupy": lambda a: cp.asarray(a),
    "numpy": lambda a: a,
    "torch": lambda a: torch.from_numpy(a.copy()),
    "nvimgcodec-device": lambda a: nvimgcodec.as_image(cp.asarray(a)),
    "nvimgcodec-host": lambda a: nvimgcodec.as_image(a.copy()),
}


@pytest.mark.parametrize(
    "kind, dtype, is_rgb, sufix, exchanged",
    [
        ("cupy", np.uint8, False, " (Cupy / BGR / UINT8)", False),
        ("cupy", np.float16, True, " (Cupy / RGB / FLOAT16)", True),
        ("numpy", np.float32, True, " (Numpy / RGB / FLOAT32)", True),
        ("numpy", np.uint16, False, " (Numpy / BGR / UINT16)", False),
        ("numpy", np.float64, 0, " (Numpy / BGR / FLOAT64)", False),
        ("torch", np.uint8, False, " (Torch / BGR / UINT8)", True),  # tensors are exchanged on arrival ...
        ("torch", np.float32, True, " (Torch / RGB / FLOAT32)", True),  # ... and only once
        ("nvimgcodec-device", np.uint8, False, " (nvimgcodec / BGR / UINT8)", False),
        ("nvimgcodec-host", np.uint8, "yes", " (nvimgcodec / RGB / UINT8)", True),
    ],
)
def test_window_title_and_pixels(windows, kind, dtype, is_rgb, sufix, exchanged):
    host = picture(dtype)
    assert pv.picview("View", KINDS[kind](host), 1.0, is_rgb) is None
    title = "View - " + sufix
    assert title.startswith("View -  (")
    expected = as_uint8(host[:, :, ::-1] if exchanged else host)
    got = shown(windows, title, showing(expected))
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)
    assert wait_for(lambda: windows.window_names() == [title]), windows.window_names()


def test_scaled_image_is_resized_as_float32_and_tagged_after(windows):
    host = picture(np.uint16, 2 * H, 2 * W)
    pv.picview("Half", host, 0.5)
    reference = cv2.resize(
        host.astype(np.float32) / 65535, None, fx=0.5, fy=0.5, interpolation=cv2.INTER_CUBIC
    )
    expected = as_uint8(np.clip(reference, 0, 1)).astype(int)

    def close_to_reference(image):
        return image.shape == (H, W, 3) and np.abs(image.astype(int) - expected).max() <= 1

    got = shown(windows, "Half -  (Numpy / BGR / FLOAT32)", close_to_reference)
    assert got.shape == (H, W, 3)
    assert np.abs(got.astype(int) - expected).max() <= 1


def test_same_title_different_kinds_opens_two_windows(windows):
    host = picture()
    pv.picview("Same", host)
    pv.picview("Same", cp.asarray(host))
    pv.picview("Same", host)  # shown again: replaces the image, no third window
    assert wait_for(lambda: len(windows.window_names()) == 2)
    assert sorted(windows.window_names()) == ["Same -  (Cupy / BGR / UINT8)", "Same -  (Numpy / BGR / UINT8)"]


def test_escape_key_interrupts_and_keeps_the_window(windows):
    host = picture()
    title = "Esc -  (Numpy / BGR / UINT8)"
    pv.picview("Esc", host)
    assert wait_for(lambda: windows.window_ids(title))
    wid = windows.window_ids(title)[0]
    for _ in range(20):  # no key pressed: nothing happens
        pv.picview("Esc", host)
    windows.key(wid, "Escape")
    with pytest.raises(KeyboardInterrupt) as info:
        for _ in range(500):
            pv.picview("Esc", host)
            time.sleep(0.005)
    assert info.value.args == ()
    assert wait_for(lambda: windows.window_names() == [title]), windows.window_names()
    np.testing.assert_array_equal(shown(windows, title, showing(host)), host)


WAIT_FOR_KEY = """
import numpy as np
from brimlet.io import picview as pv
pv.picview("Keys", np.full((240, 480, 3), 90, np.uint8))
print("shown", flush=True)
print(pv.waitkey(0), flush=True)
"""


def test_waitkey_zero_waits_for_a_key(screen):
    # In a child process: should the key never arrive, the endless wait is killed instead of hanging the run.
    root = Path(__file__).resolve().parents[2]
    paths = [root, root / "src"] + ([] if os.environ.get("BRIMLET_GPU") == "1" else [root / "standins"])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(str(p) for p in paths))
    child = subprocess.Popen([sys.executable, "-c", WAIT_FOR_KEY], env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "shown"
        title = "Keys -  (Numpy / BGR / UINT8)"
        deadline = time.monotonic() + 30
        while not screen.window_ids(title) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)
        assert child.poll() is None  # still waiting: no key yet
        while child.poll() is None and time.monotonic() < deadline:
            for wid in screen.window_ids(title):
                screen.key(wid, "a")
            time.sleep(0.3)
        assert child.poll() is not None, "waitkey(0) never saw the key"
        assert int(child.stdout.readline()) & 0xFF == ord("a")
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
        child.stdout.close()


def test_destroy_all_windows_closes_them(windows):
    pv.picview("One", picture())
    pv.picview("Two", picture(np.float32))
    assert wait_for(lambda: len(windows.window_names()) == 2)
    assert pv.destroy_all_windows() is None
    assert wait_for(lambda: windows.window_names() == [])


def test_failure_closes_every_window(windows):
    pv.picview("Open", picture())
    assert wait_for(lambda: windows.window_names())
    with pytest.raises(ValueError, match="^Invalid image type: <class 'list'>$"):
        pv.picview("Open", [[1, 2, 3]])
    assert wait_for(lambda: windows.window_names() == [])


# ---------------------------------------------------------------------------------------------------------------
# Display calls rebound: error paths and key codes, no window involved


class FakeCv2:
    def __init__(self, keys=(), wait_error=None, close_error=None):
        self.keys = list(keys)
        self.wait_error = wait_error
        self.close_error = close_error
        self.shown = []
        self.waits = []
        self.closed = 0

    def imshow(self, title, image):
        self.shown.append((title, image))

    def waitKey(self, delay):  # noqa: N802 - OpenCV's name
        self.waits.append(delay)
        if self.wait_error is not None:
            raise self.wait_error
        return self.keys.pop(0) if self.keys else -1

    def destroyAllWindows(self):  # noqa: N802
        self.closed += 1
        if self.close_error is not None:
            raise self.close_error


@pytest.fixture
def fake(monkeypatch, screen):
    f = FakeCv2()
    monkeypatch.setattr(pv, "cv2", f)  # no window opens, but picview wants to know that one could
    return f


def test_one_millisecond_poll(fake):
    pv.picview("t", picture(np.uint8, 4, 6))
    assert fake.waits == [1] and fake.closed == 0
    title, image = fake.shown[0]
    assert title == "t -  (Numpy / BGR / UINT8)" and isinstance(image, np.ndarray) and image.dtype == np.uint8


@pytest.mark.parametrize(
    "key, interrupts",
    [(27, True), (0x10001B, True), (0x11B, True), (-1, False), (0x1B00, False), (ord("q"), False)],
)
def test_low_byte_of_the_key_decides(fake, key, interrupts):
    fake.keys = [key]
    if interrupts:
        with pytest.raises(KeyboardInterrupt) as info:
            pv.picview("t", picture(np.uint8, 4, 6))
        assert info.value.args == ()
    else:
        pv.picview("t", picture(np.uint8, 4, 6))
    assert len(fake.shown) == 1 and fake.closed == 0  # shown before the poll; windows stay open


@pytest.mark.parametrize(
    "image, scale, text",
    [
        ([1, 2, 3], 1.0, "Invalid image type: <class 'list'>"),
        ("image", 1.0, "Invalid image type: <class 'str'>"),
        (None, 1.0, "Invalid image type: <class 'NoneType'>"),
        (
            np.zeros((4, 6, 3), np.int32),
            1.0,
            "Unsupported dtype int32",
        ),  # no tag, then refused by the conversion
        (cp.zeros((4, 6, 3), cp.int32), 2.0, "Unsupported dtype int32"),  # refused before the resize
    ],
)
def test_errors_close_all_windows_first(fake, image, scale, text):
    with pytest.raises(ValueError) as info:
        pv.picview("t", image, scale)
    assert str(info.value) == text
    assert fake.closed == 1 and fake.shown == []


@pytest.mark.parametrize(
    "error, closes",
    [
        (RuntimeError("display lost"), True),
        (KeyboardInterrupt(), False),
        (SystemExit(3), False),
    ],
)
def test_exception_kinds_from_the_poll(fake, error, closes):
    fake.wait_error = error
    with pytest.raises(BaseException) as info:
        pv.picview("t", picture(np.uint8, 4, 6))
    assert info.value is error
    assert fake.closed == (1 if closes else 0)


class Undecided:
    def __bool__(self):
        raise ValueError("undecided")


@pytest.mark.parametrize(
    "title, is_rgb, error, text",
    [
        ("t", Undecided(), ValueError, "undecided"),  # tested at its step, inside the guarded block
        ("t\udcff", False, UnicodeEncodeError, "surrogates not allowed"),  # OpenCV takes it as UTF-8
        ("t\x00x", False, ValueError, "embedded null character"),  # ... and as a C string
    ],
)
def test_failures_at_later_steps_close_all_windows_first(fake, title, is_rgb, error, text):
    with pytest.raises(error, match=text):
        pv.picview(title, picture(np.uint8, 4, 6), 1.0, is_rgb)
    assert fake.closed == 1 and fake.shown == []


SHOW_IN_A_CHILD = """
import numpy as np
from brimlet.io import picview as pv
try:
    pv.picview("t", np.zeros((4, 6, 3), np.uint8))
    print("shown", flush=True)
except RuntimeError as e:
    print(e, flush=True)
print(pv.waitkey(1), pv.destroy_all_windows(), flush=True)
"""


def display_number_without_a_server():
    """A display number at which no X server listens: no socket file, no abstract socket, no TCP port."""
    for number in range(400, 500):
        if os.path.exists(f"/tmp/.X11-unix/X{number}"):
            continue
        for family, address in [
            (socket.AF_UNIX, f"\0/tmp/.X11-unix/X{number}"),
            (socket.AF_INET, ("127.0.0.1", 6000 + number)),
        ]:
            with socket.socket(family) as probe:
                if probe.connect_ex(address) == 0:
                    break
        else:
            return number
    pytest.skip("no free X display number")


@pytest.fixture
def forwarded_display_without_a_client():
    """A display as an SSH session leaves it behind: its port on the loopback still accepts connections, but
    nothing answers there and each connection is closed at once. Yields the display number."""
    listener = socket.socket()
    for number in range(40, 100):
        try:
            listener.bind(("127.0.0.1", 6000 + number))
            break
        except OSError:
            continue
    else:
        pytest.skip("no free X display port on the loopback")
    listener.listen()
    listener.settimeout(0.2)
    done = threading.Event()

    def serve():
        while not done.is_set():
            try:
                connection, _ = listener.accept()
            except OSError:
                continue
            connection.close()

    thread = threading.Thread(target=serve)
    thread.start()
    yield number
    done.set()
    thread.join()
    listener.close()


@pytest.mark.skipif(
    not sys.platform.startswith("linux"), reason="a Linux window needs an X or Wayland display"
)
@pytest.mark.parametrize(
    "setting, text",
    [
        ({}, "there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"),
        ({"DISPLAY": ":{free}"}, "the X display ':{free}' (DISPLAY) cannot be reached"),
        ({"DISPLAY": "garbage"}, "DISPLAY 'garbage' is not an X display name"),
        ({"DISPLAY": "nohost.invalid:0"}, "the X display 'nohost.invalid:0' (DISPLAY) cannot be reached"),
        ({"DISPLAY": "localhost:{ssh}.0"}, "the X display 'localhost:{ssh}.0' (DISPLAY) cannot be reached"),
        ({"DISPLAY": "{xvfb}.3"}, "the X display '{xvfb}.3' (DISPLAY) has no such screen"),
        (
            {"WAYLAND_DISPLAY": "wayland-0"},
            "OpenCV's window back end cannot open a window on the Wayland display 'wayland-0' (WAYLAND_DISPLAY), "
            "and DISPLAY is not set",
        ),
        (
            {"WAYLAND_DISPLAY": "wayland-0", "DISPLAY": ":{free}"},
            "OpenCV's window back end cannot open a window on the Wayland display 'wayland-0' (WAYLAND_DISPLAY), "
            "and the X display ':{free}' (DISPLAY) cannot be reached",
        ),
        ({"DISPLAY": "{xvfb}"}, None),
        ({"DISPLAY": "{xvfb}.0", "WAYLAND_DISPLAY": "wayland-0"}, None),
        # OpenCV's own Qt has the xcb platform only; Qt tries the ";"-separated names in order, each with its
        # ":" options, in any letter case, and takes an empty value as unset
        *[
            (
                {"DISPLAY": "{xvfb}", "QT_QPA_PLATFORM": platform},
                f"QT_QPA_PLATFORM '{platform}' names no platform that OpenCV's window back end has (it has xcb only)",
            )
            for platform in ["wayland", "offscreen", "wayland:xcb", "xcbx"]
        ],
        ({"DISPLAY": "{xvfb}", "QT_QPA_PLATFORM": "XCB:nograb"}, None),
        ({"DISPLAY": "{xvfb}", "QT_QPA_PLATFORM": "wayland;xcb"}, None),
        ({"DISPLAY": "{xvfb}", "QT_QPA_PLATFORM": ""}, None),
    ],
)
def test_a_window_opens_or_picview_says_why_instead_of_aborting(request, setting, text):
    # In a child process: where the check fails to see that no window can open, OpenCV's back end aborts it.
    names = {}
    if any("{free}" in value for value in setting.values()):
        names["free"] = display_number_without_a_server()
    if any("{ssh}" in value for value in setting.values()):
        names["ssh"] = request.getfixturevalue("forwarded_display_without_a_client")
    if any("{xvfb}" in value for value in setting.values()):
        names["xvfb"] = request.getfixturevalue("screen").name
    root = Path(__file__).resolve().parents[2]
    paths = [root, root / "src"] + ([] if os.environ.get("BRIMLET_GPU") == "1" else [root / "standins"])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(str(p) for p in paths))
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(name, None)
    env.update({name: value.format(**names) for name, value in setting.items()})
    child = subprocess.run(
        [sys.executable, "-c", SHOW_IN_A_CHILD], env=env, capture_output=True, text=True, timeout=180
    )
    assert child.returncode == 0, child.stderr[-2000:]
    first = "shown" if text is None else "picview cannot open a window: " + text.format(**names)
    assert child.stdout.splitlines() == [first, "-1 None"]


def test_failed_close_replaces_the_error(fake):
    fake.close_error = RuntimeError("cannot close")
    with pytest.raises(RuntimeError, match="cannot close") as info:
        pv.picview("t", [1])
    assert isinstance(info.value.__context__, ValueError)
    assert str(info.value.__context__) == "Invalid image type: <class 'list'>"


@pytest.mark.parametrize(
    "args",
    [
        (b"t", np.zeros((2, 2, 3), np.uint8)),
        (None, np.zeros((2, 2, 3), np.uint8)),
        ("t", np.zeros((2, 2, 3), np.uint8), "2"),
        ("t", np.zeros((2, 2, 3), np.uint8), None),
        ("t",),
        ("t", np.zeros((2, 2, 3), np.uint8), 1.0, False, 1),
    ],
)
def test_argument_errors_leave_windows_alone(fake, args):
    with pytest.raises(TypeError):
        pv.picview(*args)
    assert fake.closed == 0 and fake.shown == []


class TestScale:
    @pytest.fixture
    def resized(self, monkeypatch):
        calls = []

        def spy(image, size, **kw):
            calls.append((image.dtype, size, kw))
            return image

        monkeypatch.setattr(pv, "resize", spy)
        return calls

    @pytest.mark.parametrize(
        "scale, calls, tag",
        [
            (1.0, [], " / UINT16"),
            (1, [], " / UINT16"),
            (0.5, [(np.float32, None, {"fx": 0.5, "fy": 0.5, "interpolation": 2})], " / FLOAT32"),
            (
                math.nan,
                [(np.float32, None, {"fx": math.nan, "fy": math.nan, "interpolation": 2})],
                " / FLOAT32",
            ),
        ],
    )
    def test_resize_only_when_scaled(self, fake, resized, scale, calls, tag):
        pv.picview("t", picture(np.uint16, 4, 6), scale)
        assert len(resized) == len(calls)
        for (dtype, size, kw), (want_dtype, want_size, want_kw) in zip(resized, calls):
            assert dtype == want_dtype and size is want_size
            assert kw.keys() == want_kw.keys() and kw["interpolation"] == 2
            assert str(kw["fx"]) == str(want_kw["fx"]) and type(kw["fx"]) is float
        assert fake.shown[0][0] == "t -  (Numpy / BGR" + tag + ")"


class TestWaitkey:
    @pytest.mark.parametrize("code", [-1, 27, 0x10001B, 0])
    def test_returns_the_code_unmasked(self, fake, code):
        fake.keys = [code]
        assert pv.waitkey(250) == code
        assert fake.waits == [250]

    def test_none_passes(self, fake):
        fake.keys = [None]
        assert pv.waitkey(1) is None

    @pytest.mark.parametrize(
        "result, text",
        [
            ("x", "Expected int, got str"),
            (1.0, "Expected int, got float"),
            (type("K" * 300, (), {})(), "Expected int, got " + "K" * 200),
            (
                type("K" * 199 + "é" * 5, (), {})(),
                "Expected int, got " + "K" * 199 + "\ufffd",
            ),  # cut inside "é"
        ],
    )
    def test_non_int_result(self, fake, result, text):
        fake.keys = [result]
        with pytest.raises(TypeError) as info:
            pv.waitkey(1)
        assert str(info.value) == text

    @pytest.mark.parametrize("args", [(), (1.0,), (True,), ("1",), (1, 2)])
    def test_argument_errors(self, fake, args):
        with pytest.raises(TypeError):
            pv.waitkey(*args)
        assert fake.waits == []

    def test_destroy_all_windows_passes_through(self, fake):
        assert pv.destroy_all_windows() is None and fake.closed == 1
        fake.close_error = RuntimeError("no display")
        with pytest.raises(RuntimeError, match="no display"):
            pv.destroy_all_windows()
        with pytest.raises(TypeError):
            pv.destroy_all_windows(1)


def test_interface():
    assert str(inspect.signature(pv.picview)) == (
        "(title: 'str', image: 'np.ndarray | cp.ndarray | nvimgcodec.Image', scale: 'float' = 1.0, "
        "is_rgb: 'bool' = False) -> 'None'"
    )
    assert str(inspect.signature(pv.waitkey)) == "(delay: 'int') -> 'int'"
    assert str(inspect.signature(pv.destroy_all_windows)) == "() -> 'None'"
    assert pv.waitkey.__doc__.splitlines()[0] == "Wait for a pressed key."
    assert pv.destroy_all_windows.__doc__.splitlines()[0] == "Destroy all windows."
    doc = pv.picview.__doc__
    assert all(name in doc for name in ("title", "image", "scale", "is_rgb", "KeyboardInterrupt"))
