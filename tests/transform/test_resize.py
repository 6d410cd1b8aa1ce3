import cupy as cp
import cv2
import numpy as np
import pytest

from brimlet.transform import resize as rs
from brimlet.transform.resize import INTER_AUTO, resize
from tests.cuda_check import compile_for_gpu

RNG = np.random.default_rng(3)
IMAGE = RNG.random((37, 53, 3)).astype(np.float32)
MODES = [cv2.INTER_NEAREST, cv2.INTER_LINEAR, cv2.INTER_CUBIC, cv2.INTER_AREA, cv2.INTER_LANCZOS4]
# (width, height): shrink (integer and fractional), same size, enlarge (integer and fractional), one side each way
SIZES = [(26, 18), (20, 15), (53, 37), (106, 74), (80, 61), (20, 90), (90, 20)]


def run(image, *args, device=True, **kwargs):
    out = resize(cp.asarray(image) if device else image, *args, **kwargs)
    assert isinstance(out, cp.ndarray if device else np.ndarray)
    return out.get() if device else out


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("size", SIZES)
def test_float_images_agree_with_opencv(mode, size):
    out = run(IMAGE, size, interpolation=mode)
    assert out.shape == (size[1], size[0], 3) and out.dtype == np.float32
    np.testing.assert_allclose(out, cv2.resize(IMAGE, size, interpolation=mode), atol=1e-5)


@pytest.mark.parametrize(
    "dtype, top", [(np.uint8, 255), (np.uint16, 65535), (np.float64, 1), (np.float16, 1)]
)
@pytest.mark.parametrize("mode", [cv2.INTER_LINEAR, cv2.INTER_CUBIC, cv2.INTER_AREA])
def test_element_type_is_kept_and_values_match_opencv(dtype, top, mode):
    image = (RNG.random((30, 41, 3)) * top).astype(dtype)
    out = run(image, (17, 12), interpolation=mode, device=False)
    assert out.dtype == dtype
    reference = cv2.resize(
        image.astype(np.float32) if dtype == np.float16 else image, (17, 12), interpolation=mode
    )
    # OpenCV interpolates integer images in fixed point; float16 is computed in float32 and rounded back
    tolerance = {np.uint8: 1, np.uint16: 1, np.float64: 1e-5, np.float16: 1e-3}[dtype]
    np.testing.assert_allclose(out.astype(np.float64), reference, atol=tolerance)


@pytest.mark.parametrize("scale", [0.5, 0.37, 1.7, 2.0])
def test_scale_factors_round_each_side_like_opencv(scale):
    out = run(IMAGE, None, fx=scale, fy=scale, interpolation=2)
    expected = cv2.resize(IMAGE, None, fx=scale, fy=scale, interpolation=cv2.INTER_CUBIC)
    assert out.shape == expected.shape
    np.testing.assert_allclose(out, expected, atol=1e-5)


def test_auto_averages_areas_when_shrinking_and_is_bicubic_when_enlarging():
    np.testing.assert_allclose(
        run(IMAGE, (20, 15), interpolation=INTER_AUTO),
        cv2.resize(IMAGE, (20, 15), interpolation=cv2.INTER_AREA),
        atol=1e-6,
    )
    np.testing.assert_allclose(
        run(IMAGE, (80, 61), interpolation=INTER_AUTO),
        cv2.resize(IMAGE, (80, 61), interpolation=cv2.INTER_CUBIC),
        atol=1e-5,
    )
    # each axis on its own: the width shrinks by area, the height grows bicubically
    mixed = cv2.resize(
        cv2.resize(IMAGE, (20, 37), interpolation=cv2.INTER_AREA), (20, 90), interpolation=cv2.INTER_CUBIC
    )
    np.testing.assert_allclose(run(IMAGE, (20, 90), interpolation=INTER_AUTO), mixed, atol=1e-5)
    # a flat image stays flat; a 1000 x 1000 image shrunk to one pixel is its mean
    big = RNG.random((1000, 1000)).astype(np.float32)
    assert run(big, (1, 1), interpolation=INTER_AUTO)[0, 0] == pytest.approx(big.mean(), abs=1e-6)


@pytest.mark.parametrize("shape", [(37, 53), (37, 53, 1), (37, 53, 4)])
def test_channel_count_and_non_contiguous_input(shape):
    image = RNG.random(shape).astype(np.float32)
    dev = cp.asarray(image)[::-1, ::2]
    out = resize(dev, (30, 20)).get()
    expected = cv2.resize(np.ascontiguousarray(image[::-1, ::2]), (30, 20))
    assert out.shape == (20, 30) + shape[2:]
    np.testing.assert_allclose(out.reshape(expected.shape), expected, atol=1e-5)


def test_input_is_left_alone_and_same_size_gives_a_copy():
    dev = cp.asarray(IMAGE)
    out = resize(dev, (53, 37), interpolation=INTER_AUTO)
    assert out is not dev
    np.testing.assert_array_equal(out.get(), IMAGE)
    np.testing.assert_array_equal(dev.get(), IMAGE)


class Undecodable:
    def __repr__(self):
        return "odd\udcff"  # no UTF-8 form


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((Undecodable(),), {}, TypeError, "^resize: dsize must be a .* or None, got odd\udcff$"),
        (((0, 5),), {}, ValueError, "resize: the target size must be at least 1 x 1, got 0 x 5"),
        (((5, -1),), {}, ValueError, "resize: the target size must be at least 1 x 1, got 5 x -1"),
        ((None,), {"fx": 0.001, "fy": 0.001}, ValueError, "resize: the target size must be at least 1 x 1"),
        (
            (None,),
            {"fx": 1e6, "fy": 1e6},
            ValueError,
            r"resize: the array is too large \(more than 2147483647 elements\)",
        ),
        (
            (None,),
            {"fx": 2.0},
            ValueError,
            "resize: fx and fy must be positive and finite when dsize is None",
        ),
        (
            (None,),
            {"fx": float("nan"), "fy": 1.0},
            ValueError,
            "resize: fx and fy must be positive and finite",
        ),
        (((5.0, 5),), {}, TypeError, r"resize: dsize must be a \(width, height\) pair of integers or None"),
        (((5, 5, 5),), {}, TypeError, r"resize: dsize must be a \(width, height\) pair"),
        ((5,), {}, TypeError, r"resize: dsize must be a \(width, height\) pair"),
        (((5, 5),), {"interpolation": 9}, ValueError, "resize: unknown interpolation 9"),
        (((5, 5),), {"interpolation": 2**70}, ValueError, f"resize: unknown interpolation {2**70}$"),
        ((None,), {"fx": 1e300, "fy": 1e-300}, ValueError, r"resize: the array is too large"),
        (
            ((5, 5),),
            {"interpolation": True},
            TypeError,
            r"Argument 'interpolation' has incorrect type \(expected int, got bool\)",
        ),
    ],
)
def test_bad_arguments(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        resize(IMAGE, *args, **kwargs)


@pytest.mark.parametrize(
    "image, message",
    [
        (np.zeros((4, 4, 3), np.int32), "resize: unsupported dtype int32"),
        (
            np.zeros(5, np.float32),
            r"resize expects an image of height x width or height x width x channels, got shape \(5,\)",
        ),
        (np.zeros((0, 4, 3), np.float32), r"resize: the image is empty, shape \(0, 4, 3\)"),
        ([[0.0]], "resize expects a NumPy or CuPy array, got list"),
    ],
)
def test_bad_images(image, message):
    with pytest.raises((TypeError, ValueError), match=message):
        resize(image, (2, 2))


def test_numpy_integer_sizes_are_accepted():
    assert resize(IMAGE, (np.int64(7), np.int32(5))).shape == (5, 7, 3)
    assert resize(IMAGE, [7, 5]).shape == (5, 7, 3)


@pytest.mark.parametrize("dtype", sorted(rs._kernels))
def test_kernel_sources_compile_for_the_gpu(dtype):
    kernel = rs._kernels[dtype]
    compile_for_gpu(kernel.code, kernel.name)
