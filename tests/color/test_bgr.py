import cupy as cp
import numpy as np
import pytest

from brimlet.color.bgr import bgr_to_rgb, rgb_to_bgr

FUNCS = [bgr_to_rgb, rgb_to_bgr]


def pixels(shape, dtype):
    return (np.arange(np.prod(shape)) % 250).reshape(shape).astype(dtype)


@pytest.mark.parametrize("func", FUNCS)
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int32, np.float16, np.float32, np.float64])
@pytest.mark.parametrize("device", [False, True])
def test_channels_0_and_2_exchanged_in_a_new_array_of_the_same_kind(func, dtype, device):
    host = pixels((3, 4, 3), dtype)
    image = cp.asarray(host) if device else host
    out = func(image)
    assert type(out) is type(image)
    assert out is not image and out.shape == host.shape and out.dtype == host.dtype
    got = out.get() if device else out
    np.testing.assert_array_equal(got, host[..., ::-1])
    # the input is untouched and the result does not share its memory
    out[...] = 0
    np.testing.assert_array_equal(image.get() if device else image, host)


@pytest.mark.parametrize("device", [False, True])
def test_four_channels_keep_alpha_and_non_contiguous_input(device):
    host = pixels((5, 6, 4), np.uint8)
    view = host[::2, ::-1]
    image = cp.asarray(host)[::2, ::-1] if device else view
    out = bgr_to_rgb(image)
    got = out.get() if device else out
    np.testing.assert_array_equal(got, view[..., [2, 1, 0, 3]])


@pytest.mark.parametrize("shape", [(4, 5), (4, 5, 1), (4, 5, 2)])
def test_images_without_a_colour_order_come_back_as_copies(shape):
    host = pixels(shape, np.float32)
    out = rgb_to_bgr(host)
    assert out is not host
    np.testing.assert_array_equal(out, host)


def test_bad_input():
    with pytest.raises(TypeError, match="bgr_to_rgb expects a NumPy or CuPy array, got list"):
        bgr_to_rgb([[1, 2, 3]])
    with pytest.raises(
        ValueError, match=r"rgb_to_bgr expects an image of height x width x channels, got shape \(3,\)"
    ):
        rgb_to_bgr(np.zeros(3))
