import cupy as cp
import cv2
import numpy as np
import pytest
from skimage.transform import SimilarityTransform

from brimlet.transform import affine
from brimlet.transform.affine import crop_from_kps
from tests.cuda_check import compile_for_gpu

TEMPLATE = np.array(
    [[38.2946, 51.6963], [73.5318, 51.5014], [56.0252, 71.7366], [41.5493, 92.3655], [70.7299, 92.2041]]
)
RNG = np.random.default_rng(11)


def face_kps(size, scale, angle, shift, noise):
    """Landmarks of a face that the template at `size` maps to by a rotation, scale and shift, plus noise."""
    c, s = np.cos(angle), np.sin(angle)
    rot = np.array([[c, -s], [s, c]])
    return (TEMPLATE * size / 112) @ rot.T * scale + shift + RNG.normal(0, noise, (5, 2))


def skimage_matrix(kps, size):
    if hasattr(SimilarityTransform, "from_estimate"):
        t = SimilarityTransform.from_estimate(kps, TEMPLATE * size / 112)
    else:
        t = SimilarityTransform()
        t.estimate(kps, TEMPLATE * size / 112)
    return t.params[:2]


def bilinear_reference(image, matrix, size):
    """Sample the image at the inverse-mapped crop pixels, neighbours outside the image counting as 0."""
    inv = np.linalg.inv(np.vstack([matrix, [0, 0, 1]]))
    v, u = np.mgrid[0:size, 0:size].astype(np.float64)
    x = inv[0, 0] * u + inv[0, 1] * v + inv[0, 2]
    y = inv[1, 0] * u + inv[1, 1] * v + inv[1, 2]
    x0, y0 = np.floor(x).astype(int), np.floor(y).astype(int)
    fx, fy = (x - x0)[..., None], (y - y0)[..., None]
    h, w = image.shape[:2]
    padded = np.zeros((h + 4, w + 4) + image.shape[2:], np.float64)
    padded[2:-2, 2:-2] = image
    xi, yi = np.clip(x0 + 2, 0, w + 2), np.clip(y0 + 2, 0, h + 2)
    out = (
        padded[yi, xi] * (1 - fx) * (1 - fy)
        + padded[yi, xi + 1] * fx * (1 - fy)
        + padded[yi + 1, xi] * (1 - fx) * fy
        + padded[yi + 1, xi + 1] * fx * fy
    )
    return out


CASES = [  # size, scale, angle, shift, noise
    (224, 0.8, 0.0, (30, 20), 0.0),
    (224, 1.3, 0.4, (60, -10), 2.0),
    (512, 0.5, -2.5, (300, 250), 5.0),
    (112, 2.0, 3.0, (200, 210), 0.5),
]


@pytest.mark.parametrize("size, scale, angle, shift, noise", CASES)
@pytest.mark.parametrize("device", [False, True])
def test_matrix_is_umeyamas_estimate_and_crop_is_the_warp(size, scale, angle, shift, noise, device):
    image = RNG.random((240, 320, 3)).astype(np.float32)
    kps = face_kps(size, scale, angle, shift, noise)
    crop, matrix = crop_from_kps(
        cp.asarray(image) if device else image, cp.asarray(kps.astype(np.float32)) if device else kps, size
    )
    kind = cp.ndarray if device else np.ndarray
    assert isinstance(crop, kind) and isinstance(matrix, kind)
    crop, matrix = (crop.get(), matrix.get()) if device else (crop, matrix)
    given = kps.astype(np.float32).astype(np.float64) if device else kps
    assert matrix.shape == (2, 3) and matrix.dtype == np.float64
    np.testing.assert_allclose(matrix, skimage_matrix(given, size), atol=1e-5)
    assert crop.shape == (size, size, 3) and crop.dtype == np.float32
    np.testing.assert_allclose(crop, bilinear_reference(image, matrix, size), atol=1e-4)
    if noise == 0:  # landmarks that fit the template exactly land on it
        mapped = given @ matrix[:, :2].T + matrix[:, 2]
        np.testing.assert_allclose(mapped, TEMPLATE * size / 112, atol=1e-3)


@pytest.mark.parametrize(
    "dtype, top, tolerance",
    [
        (np.float32, 1, 1e-6),
        (np.float64, 1, 1e-12),
        (np.uint8, 255, 1),
        (np.uint16, 65535, 1),
        (np.float16, 1, 1e-3),
    ],
)
def test_warp_matches_opencv_on_its_sampling_grid(dtype, top, tolerance):
    # scale 2 and a whole-pixel shift put every sample on half pixels, where OpenCV's fixed-point positions are
    # exact; the shift pushes part of the crop past the image's right edge, into the zero border
    image = (RNG.random((60, 50, 4)) * top).astype(dtype)
    kps = (TEMPLATE - [[-20, 10]]) / 2
    crop, matrix = crop_from_kps(image, kps, 112)
    np.testing.assert_allclose(matrix, [[2, 0, -20], [0, 2, 10]], atol=1e-12)
    assert crop.dtype == dtype
    source = image.astype(np.float32) if dtype == np.float16 else image
    expected = cv2.warpAffine(
        source, matrix, (112, 112), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0
    )
    np.testing.assert_allclose(crop.astype(np.float64), expected, atol=tolerance)
    assert (crop[:, 104:] == 0).all()


def test_plane_and_in_place_division_of_the_matrix():
    image = cp.asarray(RNG.random((100, 100)).astype(np.float32))
    kps = cp.asarray(face_kps(128, 0.6, 0.2, (20, 15), 0.0)).astype(cp.float32)
    crop, matrix = crop_from_kps(image, kps, 128)
    assert crop.shape == (128, 128)
    matrix /= 2
    mapped = kps.get().astype(np.float64) @ matrix.get()[:, :2].T + matrix.get()[:, 2]
    np.testing.assert_allclose(mapped, TEMPLATE * 64 / 112, atol=1e-3)


@pytest.mark.parametrize("device", [False, True])
@pytest.mark.parametrize(
    "kps",
    [
        np.zeros((5, 2)),  # a detection clipped at the image's top left corner
        np.full((5, 2), (30.0, 12.5)),
        np.full((5, 2), 20.0) + np.eye(5, 2) * 1e-170,  # spread too little for an invertible similarity
        np.array([[5e307, 0.0], [-5e307, 0.0], [0.0, 5e307], [0.0, -5e307], [0.0, 0.0]]),  # too much
        np.full((5, 2), -np.finfo(np.float64).max),
    ],
    ids=["origin", "one point", "tiny spread", "vast spread", "far out"],
)
def test_landmarks_without_a_similarity_get_a_translation_to_the_template_centre(device, kps):
    size = 64
    image = RNG.random((48, 40, 3)).astype(np.float32)
    xp = cp if device else np
    crop, matrix = crop_from_kps(xp.asarray(image), xp.asarray(kps), size)
    assert isinstance(crop, xp.ndarray) and isinstance(matrix, xp.ndarray)
    crop, matrix = (crop.get(), matrix.get()) if device else (crop, matrix)
    centre = (TEMPLATE * size / 112).mean(axis=0)
    expected = np.array([[1, 0, 0], [0, 1, 0]]) + np.c_[np.zeros((2, 2)), centre - (kps / 5).sum(axis=0)]
    np.testing.assert_allclose(matrix, expected, rtol=1e-12, atol=1e-9)
    assert crop.shape == (size, size, 3) and crop.dtype == np.float32
    far = np.abs(matrix).max() > 1e9  # the crop lies wholly outside the image
    np.testing.assert_allclose(crop, 0 if far else bilinear_reference(image, matrix, size), atol=1e-5)


@pytest.mark.parametrize(
    "image, kps, size, error, message",
    [
        (
            None,
            TEMPLATE[:4],
            112,
            ValueError,
            r"crop_from_kps expects 5 landmarks as a 5 x 2 array, got shape \(4, 2\)",
        ),
        (
            None,
            [["a", 1]] * 5,
            112,
            ValueError,
            "crop_from_kps expects 5 landmarks as a 5 x 2 array of numbers",
        ),
        (
            None,
            np.where(np.eye(5, 2) > 0, np.nan, TEMPLATE),
            112,
            ValueError,
            "the landmarks must be finite numbers",
        ),
        (None, np.full((5, 2), np.inf), 112, ValueError, "the landmarks must be finite numbers"),
        (None, TEMPLATE, 0, ValueError, "crop_from_kps: size must be at least 1, got 0"),
        (None, TEMPLATE, -(2**70), ValueError, f"crop_from_kps: size must be at least 1, got {-(2**70)}$"),
        (None, TEMPLATE, 2**70, ValueError, r"crop_from_kps: the array is too large"),
        (None, TEMPLATE, 112.0, TypeError, r"Argument 'size' has incorrect type \(expected int, got float\)"),
        (np.zeros((8, 8, 3), np.int32), TEMPLATE, 112, ValueError, "crop_from_kps: unsupported dtype int32"),
        (
            np.zeros((8,), np.float32),
            TEMPLATE,
            112,
            ValueError,
            "crop_from_kps expects an image of height x width",
        ),
        ([[0.0]], TEMPLATE, 112, TypeError, "crop_from_kps expects a NumPy or CuPy array, got list"),
    ],
)
def test_bad_arguments(image, kps, size, error, message):
    image = np.zeros((8, 8, 3), np.float32) if image is None else image
    with pytest.raises(error, match=message):
        crop_from_kps(image, kps, size)


@pytest.mark.parametrize("dtype", sorted(affine._kernels))
def test_kernel_sources_compile_for_the_gpu(dtype):
    kernel = affine._kernels[dtype]
    compile_for_gpu(kernel.code, kernel.name)
