"""R, G, B / B, G, R to and from Y, Cb, Cr, the range conversions and the grey image, on device arrays."""

import inspect

import cupy as cp
import numpy as np
import pytest

from brimlet.color import ycbcr
from tests.cuda_check import compile_for_gpu

KERNEL_FUNCS = ["rgb_to_ycbcr", "ycbcr_to_rgb", "ycbcr_full_to_legal", "ycbcr_legal_to_full"]
KERNELS = [
    ("rgb_to_ycbcr_kernel_code", "rgb_to_ycbcr_kernel", "rgb_to_ycbcr_kernel"),
    ("ycbcr_to_rgb_kernel_code", "ycbcr_to_rgb_kernel", "ycbcr_to_rgb_kernel"),
    ("ycbcr_full_to_legal_kernel_code", "ycbcr_full_to_legal_kernel", "ycbcr_full_to_legal"),
    ("ycbcr_legal_to_full_kernel_code", "ycbcr_legal_to_full_kernel", "ycbcr_legal_to_full"),
]


def dev(values, dtype=np.float32):
    return cp.asarray(np.asarray(values, dtype=dtype))


def pixel(values):
    """A 1 x 1 device image."""
    return dev([[values]])


def reference_ycbcr(rgb):
    """Rec.709 full-range Y, Cb, Cr in double precision, from the luma weights alone."""
    kr, kb = 0.2126, 0.0722
    r, g, b = (np.clip(rgb.astype(np.float64), 0, 1)[..., i] for i in range(3))
    y = kr * r + (1 - kr - kb) * g + kb * b
    return np.stack([y, (b - y) / (2 * (1 - kb)) + 0.5, (r - y) / (2 * (1 - kr)) + 0.5], axis=-1)


def reference(name, image):
    """What each kernel function computes, in double precision."""
    c0, c1, c2 = (image.astype(np.float64)[..., i] for i in range(3))
    if name == "rgb_to_ycbcr":
        return reference_ycbcr(image)
    if name == "ycbcr_to_rgb":
        c1, c2 = c1 - 0.5, c2 - 0.5
        return np.stack([c0 + 1.5748 * c2, c0 - 0.1873 * c1 - 0.4681 * c2, c0 + 1.8556 * c1], axis=-1)
    if name == "ycbcr_full_to_legal":
        luma, chroma = c0 * 0.856305 + 0.062561, 0.875855
    else:
        luma, chroma = (c0 - 0.062561) * 1.167808, 1.141741
    return np.stack([luma, (c1 - 0.5) * chroma + 0.5, (c2 - 0.5) * chroma + 0.5], axis=-1)


def test_constants_kernel_objects_and_range_sources():
    assert ycbcr.SCALE_Y_F2L == 876 / 1023 and ycbcr.SCALE_C_F2L == 896 / 1023
    assert ycbcr.OFFS_Y_L == 64 / 1023 and ycbcr.OFFS_C_CENTER == 0.5
    assert ycbcr.SCALE_Y_L2F == 1023 / 876 and ycbcr.SCALE_C_L2F == 1023 / 896
    for source, obj, entry in KERNELS:
        kernel = getattr(ycbcr, obj)
        assert isinstance(kernel, cp.RawKernel)
        assert kernel.name == entry and kernel.code == getattr(ycbcr, source)
        assert f'extern "C" __global__\nvoid {entry}(' in kernel.code
    to_legal, to_full = ycbcr.ycbcr_full_to_legal_kernel_code, ycbcr.ycbcr_legal_to_full_kernel_code
    for text in ["0.856305", "0.875855", "0.062561", "0.500000"]:
        assert text in to_legal and text + "f" not in to_legal
    for text in ["1.167808", "1.141741", "0.062561", "0.500000"]:
        assert text in to_full and text + "f" not in to_full
    assert "{{" not in to_legal + to_full


@pytest.mark.parametrize("source, obj, entry", KERNELS)
def test_kernel_sources_compile_for_the_gpu(source, obj, entry):
    compile_for_gpu(getattr(ycbcr, source), entry)


def test_signatures_and_docstrings():
    firsts = {
        "rgb_to_ycbcr": "Convert RGB to YCbCr",
        "ycbcr_to_rgb": "Convert YCbCr to RGB",
        "ycbcr_full_to_legal": "Convert YCbCr full-range to legal-range",
        "ycbcr_legal_to_full": "Convert YCbCr legal-range to full-range",
        "ycbcr_to_grayscale": "YCbCr to Grayscale conversion",
        "bgr_to_ycbcr": None,
        "ycbcr_to_bgr": None,
    }
    for name, first in firsts.items():
        fn = getattr(ycbcr, name)
        assert str(inspect.signature(fn)) == "(image: 'cp.ndarray') -> 'cp.ndarray'"
        if first is None:
            assert fn.__doc__ is None
        else:
            doc = fn.__doc__
            assert doc.splitlines()[0] == first and "Parameters" in doc and "Returns" in doc
            assert "(height, width, 3)" in doc


@pytest.mark.parametrize(
    "rgb, want",
    [
        ((1, 1, 1), (1, 0.5, 0.5)),
        ((0, 0, 0), (0, 0.5, 0.5)),
        ((1, 0, 0), (0.2126, 0.385428, 1.0)),
        ((0, 0, 1), (0.0722, 1.0, 0.454153)),
        ((1.5, -0.2, 0.5), tuple(reference_ycbcr(np.float64([1.0, 0.0, 0.5])))),
    ],
    ids=["white", "black", "red", "blue", "clipped"],
)
def test_rgb_to_ycbcr_values(rgb, want):
    image = pixel(rgb)
    out = ycbcr.rgb_to_ycbcr(image)
    assert out.dtype == np.float32 and out.shape == (1, 1, 3)
    np.testing.assert_allclose(out.get()[0, 0], want, atol=2e-6)
    np.testing.assert_array_equal(image.get()[0, 0], np.float32(rgb))


# Sizes that leave partial 32 x 32 blocks on either axis, or are smaller than one block.
SIZES = [(1, 1), (37, 45), (32, 33), (65, 31)]


@pytest.mark.parametrize("height, width", SIZES)
def test_every_pixel_converted_and_round_trips(height, width):
    rnd = np.random.default_rng(height * 100 + width)
    rgb = rnd.random((height, width, 3), dtype=np.float32)
    out = ycbcr.rgb_to_ycbcr(cp.asarray(rgb))
    np.testing.assert_allclose(out.get(), reference_ycbcr(rgb), atol=2e-6)
    back = ycbcr.ycbcr_to_rgb(out)
    assert back.shape == rgb.shape and back.dtype == np.float32
    np.testing.assert_allclose(back.get(), rgb, atol=1e-4)

    legal = ycbcr.ycbcr_full_to_legal(out)
    np.testing.assert_allclose(legal.get(), reference("ycbcr_full_to_legal", out.get()), atol=1e-6)
    np.testing.assert_allclose(ycbcr.ycbcr_legal_to_full(legal).get(), out.get(), atol=1e-6)


def test_green_round_trip_and_no_clamp():
    green = ycbcr.ycbcr_to_rgb(ycbcr.rgb_to_ycbcr(pixel((0, 1, 0)))).get()[0, 0]
    np.testing.assert_allclose(green, (0, 0.99998, 0), atol=2e-5)
    # Y, Cb, Cr outside the range of real colours give R, G, B outside [0, 1]
    out = ycbcr.ycbcr_to_rgb(pixel((1, 1, 1))).get()[0, 0]
    np.testing.assert_allclose(
        out, (1 + 0.5 * 1.5748, 1 - 0.5 * (0.1873 + 0.4681), 1 + 0.5 * 1.8556), rtol=1e-6
    )


@pytest.mark.parametrize(
    "full, legal",
    [((0, 0.5, 0.5), (0.062561, 0.5, 0.5)), ((1, 0, 1), (0.918866, 0.0620725, 0.9379275))],
    ids=["zero-neutral", "one-extremes"],
)
def test_range_endpoints(full, legal):
    out = ycbcr.ycbcr_full_to_legal(pixel(full))
    np.testing.assert_allclose(out.get()[0, 0], legal, atol=1e-6)
    np.testing.assert_allclose(ycbcr.ycbcr_legal_to_full(out).get()[0, 0], full, atol=1e-6)


def test_bgr_pair_swaps_channels_and_looks_functions_up_at_call_time(monkeypatch):
    rgb = np.random.default_rng(3).random((5, 7, 3), dtype=np.float32)
    bgr = cp.asarray(np.ascontiguousarray(rgb[..., ::-1]))
    np.testing.assert_array_equal(ycbcr.bgr_to_ycbcr(bgr).get(), ycbcr.rgb_to_ycbcr(cp.asarray(rgb)).get())
    ycc = ycbcr.rgb_to_ycbcr(cp.asarray(rgb))
    out = ycbcr.ycbcr_to_bgr(ycc).get()
    np.testing.assert_array_equal(out, ycbcr.ycbcr_to_rgb(ycc).get()[..., ::-1])

    seen = []
    monkeypatch.setattr(ycbcr, "rgb_to_ycbcr", lambda image: seen.append("rgb_to_ycbcr") or "fwd")
    monkeypatch.setattr(ycbcr, "ycbcr_to_rgb", lambda image: seen.append("ycbcr_to_rgb") or image)
    monkeypatch.setattr(ycbcr, "rgb_to_bgr", lambda image: seen.append("rgb_to_bgr") or "back")
    assert ycbcr.bgr_to_ycbcr(bgr) == "fwd"
    assert ycbcr.ycbcr_to_bgr(ycc) == "back"
    assert seen == ["rgb_to_ycbcr", "ycbcr_to_rgb", "rgb_to_bgr"]


@pytest.mark.parametrize("dtype", [np.uint8, np.float16, np.float32, np.float64])
def test_grayscale_repeats_luma(dtype):
    image = dev(np.arange(2 * 3 * 3).reshape(2, 3, 3), dtype)
    before = image.get()
    out = ycbcr.ycbcr_to_grayscale(image)
    assert out.shape == (2, 3, 3) and out.dtype == dtype
    host = out.get()
    for ch in range(3):
        np.testing.assert_array_equal(host[..., ch], before[..., 0])
    np.testing.assert_array_equal(image.get(), before)
    # any channel count of at least one
    assert ycbcr.ycbcr_to_grayscale(dev(np.ones((2, 3, 1)))).shape == (2, 3, 3)


@pytest.mark.parametrize("name", KERNEL_FUNCS)
@pytest.mark.parametrize("shape", [(4, 3), (1, 4, 3, 3)], ids=["2d", "4d"])
def test_kernel_functions_need_three_dimensions(name, shape):
    with pytest.raises(ValueError, match="values to unpack"):
        getattr(ycbcr, name)(dev(np.zeros(shape)))


@pytest.mark.parametrize("name", KERNEL_FUNCS)
@pytest.mark.parametrize("channels", [1, 4])
def test_kernel_functions_refuse_other_channel_counts(name, channels):
    # the kernels read three floats per pixel: one channel would read past the end of the buffer
    with pytest.raises(ValueError, match=f"image must have 3 channels, got {channels}"):
        getattr(ycbcr, name)(dev(np.zeros((4, 4, channels))))


@pytest.mark.parametrize("name", KERNEL_FUNCS)
def test_kernel_functions_read_views_and_other_float_types_by_value(name):
    base = np.random.default_rng(5).random((6, 10, 3))
    want = getattr(ycbcr, name)(dev(base[:, ::2])).get()
    # a strided float32 view and a float64 array give what their float32 copy gives
    strided = dev(base)[:, ::2]
    np.testing.assert_array_equal(getattr(ycbcr, name)(strided).get(), want)
    out = getattr(ycbcr, name)(dev(base[:, ::2], np.float64))
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out.get(), want)
    half = base[:, ::2].astype(np.float16)
    out = getattr(ycbcr, name)(dev(half, np.float16))
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out.get(), getattr(ycbcr, name)(dev(half)).get())
    # float32 in the other byte order is float32 all the same
    np.testing.assert_array_equal(getattr(ycbcr, name)(dev(base[:, ::2], ">f4")).get(), want)


# Integer images hold 0..255 or 0..65535 where the kernels expect [0, 1]: read by value, a uint8 mid grey 128
# would come out white from rgb_to_ycbcr and as 328.8 from ycbcr_to_rgb. Complex images would lose their
# imaginary part.
@pytest.mark.parametrize("name", KERNEL_FUNCS + ["bgr_to_ycbcr", "ycbcr_to_bgr"])
@pytest.mark.parametrize("dtype", ["uint8", "uint16", "int32", "bool", "complex64"])
def test_kernel_functions_refuse_other_element_types(name, dtype):
    image = dev(np.full((2, 3, 3), 128 if dtype != "bool" else 1), dtype)
    before = image.get()
    with pytest.raises(ValueError) as info:
        getattr(ycbcr, name)(image)
    assert str(info.value) == (
        f"{name} expects a floating-point image (float16, float32 or float64), got dtype {dtype}"
    )
    np.testing.assert_array_equal(image.get(), before)


@pytest.mark.parametrize("name", KERNEL_FUNCS)
@pytest.mark.parametrize("shape", [(0, 5, 3), (5, 0, 3)])
def test_empty_images(name, shape):
    out = getattr(ycbcr, name)(dev(np.zeros(shape)))
    assert out.shape == shape and out.dtype == np.float32


class ArrayLike:
    """Has what an array's checks read first, but no device memory behind it."""

    def __init__(self, shape):
        self.shape = shape
        self.dtype = np.dtype(np.float32)


@pytest.mark.parametrize("name", KERNEL_FUNCS + ["bgr_to_ycbcr", "ycbcr_to_bgr"])
@pytest.mark.parametrize(
    "image, kind",
    [
        (ArrayLike(("a", 1, 3)), "ArrayLike"),
        (ArrayLike((2, 2, 3)), "ArrayLike"),
        (np.zeros((2, 2, 3), np.float32), "numpy.ndarray"),
        ([[[0.0, 0.0, 0.0]]], "list"),
    ],
    ids=["shape-with-text", "array-like", "host", "list"],
)
def test_kernel_functions_take_device_arrays_only(name, image, kind):
    with pytest.raises(TypeError, match=f"^{name} expects a CuPy array, got {kind}$"):
        getattr(ycbcr, name)(image)


# The kernels index with int: a larger image would be read and written out of bounds. Broadcast views stand for
# images of 10.8 GB and 12 TiB in 12 bytes; the check comes before the clip and the channel swap copy them.
@pytest.mark.parametrize("name", KERNEL_FUNCS + ["bgr_to_ycbcr", "ycbcr_to_bgr"])
@pytest.mark.parametrize("shape", [(30000, 30000, 3), (2**20, 2**20, 3)])
def test_images_past_int_indexing_are_refused_before_any_copy(name, shape):
    big = cp.broadcast_to(cp.zeros((1, 1, 3), cp.float32), shape)
    with pytest.raises(
        ValueError, match=rf"^{name}: the array is too large \(more than 2147483647 elements\)$"
    ):
        getattr(ycbcr, name)(big)


@pytest.mark.parametrize("name", KERNEL_FUNCS)
def test_images_taller_than_the_grid_are_converted_everywhere(name):
    # 32-row blocks, and a grid no more than 65535 blocks tall: one row more than it covers
    image = np.random.default_rng(11).random((65535 * 32 + 1, 1, 3), dtype=np.float32)
    out = getattr(ycbcr, name)(cp.asarray(image)).get()
    np.testing.assert_allclose(out, reference(name, image), atol=2e-6)
