"""nvImageCodec images as brimlet meets them: decoded files and wrapped arrays."""

import importlib.util
import os

import cv2
import numpy as np
import pytest

import nvidia
from nvidia import nvimgcodec


@pytest.fixture
def bgr():
    """A small image whose channels all differ, so a swapped order shows."""
    image = np.zeros((5, 7, 3), np.uint8)
    image[..., 0] = 10  # blue
    image[..., 1] = 120  # green
    image[..., 2] = 250  # red
    image[2, 3] = (1, 2, 3)
    return image


@pytest.mark.skipif(
    os.environ.get("BRIMLET_GPU") == "1",
    reason="stand-in only: the real nvImageCodec, nvjpeg2k and nvtiff wheels make nvidia a regular package",
)
def test_nvidia_stays_a_namespace_package():
    """The stand-in must not hide the ``nvidia.*`` library wheels PyTorch installs."""
    assert getattr(nvidia, "__file__", None) is None
    assert importlib.util.find_spec("nvidia.nvimgcodec") is not None


def test_decode_gives_rgb_pixels(bgr, tmp_path):
    """nvImageCodec decodes to interleaved RGB by default."""
    ok, png = cv2.imencode(".png", bgr)
    assert ok
    path = tmp_path / "x.png"
    path.write_bytes(png.tobytes())
    decoder = nvimgcodec.Decoder()

    for image in (decoder.decode(png.tobytes()), decoder.read(str(path))):
        assert isinstance(image, nvimgcodec.Image)
        assert image.shape == (5, 7, 3) and image.dtype == np.uint8
        np.testing.assert_array_equal(np.asarray(image.cpu()), bgr[:, :, ::-1])


def test_as_image_wraps_a_host_array(bgr):
    image = nvimgcodec.as_image(bgr)
    assert isinstance(image, nvimgcodec.Image)
    assert image.shape == bgr.shape and image.dtype == bgr.dtype
    np.testing.assert_array_equal(np.asarray(image.cpu()), bgr)


def test_an_image_refuses_the_interface_of_the_other_memory_with_runtime_error(bgr):
    # nvImageCodec raises RuntimeError, not AttributeError, so hasattr() does not answer False
    host = nvimgcodec.as_image(bgr)
    device = host.cuda()
    assert device.buffer_kind == nvimgcodec.ImageBufferKind.STRIDED_DEVICE
    assert device.__cuda_array_interface__["shape"] == bgr.shape
    with pytest.raises(RuntimeError):
        host.__cuda_array_interface__
    with pytest.raises(RuntimeError):
        hasattr(host, "__cuda_array_interface__")
