import cupy as cp
import cv2
import numpy as np
import pytest

from brimlet.utils import blob as bl
from brimlet.utils.blob import to_blob, to_blobs
from tests.cuda_check import compile_for_gpu

RNG = np.random.default_rng(5)


def reference(image, scale, mean):
    """N = 1 blob of an image already at the blob size: (x - mean) * scale, channels first."""
    image = image.reshape(image.shape[:2] + (-1,)).astype(np.float32)
    return ((image - np.asarray(mean, np.float32)) * np.float32(scale)).transpose(2, 0, 1)[None]


@pytest.mark.parametrize("device", [False, True])
@pytest.mark.parametrize(
    "shape, dtype, mean",
    [
        ((20, 30, 3), np.float32, (0.5, 0.25, 0.125)),
        ((20, 30, 3), np.uint8, (127.5, 127.5, 127.5)),
        ((20, 30, 4), np.float64, (0.1, 0.2, 0.3, 0.4)),
        ((20, 30), np.float16, [0.5]),
    ],
)
def test_to_blob_packs_channels_first_with_mean_and_scale(device, shape, dtype, mean):
    host = (RNG.random(shape) * (255 if dtype == np.uint8 else 1)).astype(dtype)
    image = cp.asarray(host) if device else host
    blob = to_blob(image, 1 / 0.502, (30, 20), mean)
    assert isinstance(blob, cp.ndarray) and blob.dtype == np.float32
    np.testing.assert_allclose(blob.get(), reference(host, 1 / 0.502, mean), rtol=1e-6, atol=1e-6)
    # keywords, as the detector calls it; the image itself is left as it was
    again = to_blob(image, scalefactor=1 / 0.502, size=(30, 20), mean=mean)
    np.testing.assert_array_equal(again.get(), blob.get())
    np.testing.assert_array_equal(image.get() if device else image, host)


def test_to_blob_resizes_to_width_and_height():
    image = RNG.random((224, 160, 3)).astype(np.float32)
    blob = to_blob(cp.asarray(image), 2.0, (112, 56), (0.5, 0.5, 0.5))
    assert blob.shape == (1, 3, 56, 112)
    shrunk = cv2.resize(image, (112, 56), interpolation=cv2.INTER_AREA)
    np.testing.assert_allclose(blob.get(), reference(shrunk, 2.0, (0.5, 0.5, 0.5)), atol=1e-5)


def test_to_blobs_resizes_each_image_and_keeps_list_order():
    images = [
        RNG.random((40, 40, 3)).astype(np.float32),
        RNG.random((112, 112, 3)).astype(np.float32),
        RNG.random((10, 30, 3)).astype(np.float32),
    ]
    given = [cp.asarray(images[0]), images[1], cp.asarray(images[2])]
    blob = to_blobs(given, 2.0, (112, 112), (0.5, 0.5, 0.5))
    assert isinstance(blob, cp.ndarray) and blob.shape == (3, 3, 112, 112)
    for i, image in enumerate(images):
        mode = cv2.INTER_AREA if image.shape[0] >= 112 else cv2.INTER_CUBIC
        sized = cv2.resize(image, (112, 112), interpolation=mode) if image.shape[:2] != (112, 112) else image
        np.testing.assert_allclose(blob[i : i + 1].get(), reference(sized, 2.0, (0.5,) * 3), atol=1e-5)


@pytest.mark.parametrize("device", [False, True])
def test_images_without_channels_give_an_empty_blob_without_a_launch(monkeypatch, device):
    monkeypatch.setattr(bl, "_pack_kernel", None)  # CUDA refuses a launch with an empty grid
    image = (cp if device else np).zeros((4, 6, 0), np.float32)
    assert to_blob(image, 1.0, (6, 4), ()).shape == (1, 0, 4, 6)
    assert to_blobs([image, image], 1.0, (6, 4), ()).shape == (2, 0, 4, 6)


class Undecodable:
    def __repr__(self):
        return "odd\udcff"  # no UTF-8 form


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda img: to_blob(img, 1.0, Undecodable(), (0, 0, 0)),
            TypeError,
            "^to_blob: size must be a .* got odd\udcff$",
        ),
        (
            lambda img: to_blob(img, 1.0, (4, 4), Undecodable()),
            TypeError,
            "^to_blob: mean must be a .* got odd\udcff$",
        ),
        (lambda img: to_blobs([], 1.0, (4, 4), (0, 0, 0)), ValueError, "to_blobs needs at least one image"),
        (
            lambda img: to_blobs(img, 1.0, (4, 4), (0, 0, 0)),
            TypeError,
            "to_blobs expects a list of images, got ",
        ),
        (
            lambda img: to_blobs([img, img[..., :2]], 1.0, (4, 4), (0, 0, 0)),
            ValueError,
            "to_blobs: every image needs the same channel count; image 1 has 2, image 0 has 3",
        ),
        (
            lambda img: to_blob(img, 1.0, (4, 4), (0, 0)),
            ValueError,
            r"to_blob: mean needs one value per channel \(3\), got 2",
        ),
        (
            lambda img: to_blob(img, 1.0, (4, 4), 0.5),
            TypeError,
            "to_blob: mean must be a sequence of numbers",
        ),
        (
            lambda img: to_blob(img, 1.0, (4, 4), ("a", 0, 0)),
            TypeError,
            "to_blob: mean must be a sequence of numbers",
        ),
        (
            lambda img: to_blob(img, 1.0, (4, 4), ("0.5", 0, 0)),
            TypeError,
            "to_blob: mean must be a sequence of numbers",
        ),
        (
            lambda img: to_blob(img, 1.0, (2**40, 2**40), (0, 0, 0)),
            ValueError,
            r"to_blob: the array is too large",
        ),
        (
            lambda img: to_blob(img, 1.0, (4.0, 4), (0, 0, 0)),
            TypeError,
            r"to_blob: size must be a \(width, height\) pair of integers",
        ),
        (
            lambda img: to_blob(img, 1.0, (0, 4), (0, 0, 0)),
            ValueError,
            "to_blob: the blob size must be at least 1 x 1, got 0 x 4",
        ),
        (lambda img: to_blob(img, "2", (4, 4), (0, 0, 0)), TypeError, "must be real number, not str"),
        (
            lambda img: to_blob([[1.0]], 1.0, (4, 4), (0,)),
            TypeError,
            "to_blob expects a NumPy or CuPy array, got list",
        ),
        # the imaginary part would be lost
        (
            lambda img: to_blob(img.astype(cp.complex64), 1.0, (4, 4), (0, 0, 0)),
            ValueError,
            "^to_blob expects images of real numbers, got dtype complex64$",
        ),
        (
            lambda img: to_blobs([img, img.get().astype(np.complex128)], 1.0, (4, 4), (0, 0, 0)),
            ValueError,
            "^to_blobs expects images of real numbers, got dtype complex128$",
        ),
    ],
)
def test_bad_arguments(call, error, message):
    with pytest.raises(error, match=message):
        call(cp.zeros((4, 4, 3), cp.float32))


def test_kernel_source_compiles_for_the_gpu():
    compile_for_gpu(bl._pack_kernel.code, bl._pack_kernel.name)
