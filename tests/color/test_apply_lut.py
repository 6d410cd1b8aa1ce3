import cupy as cp
import numpy as np
import pytest

from brimlet.color import apply_lut as al
from brimlet.color.apply_lut import apply_lut
from tests.cuda_check import compile_for_gpu

RNG = np.random.default_rng(2)


def trilinear(image, lut):
    """Independent reference: interpolate red, then green, then blue, in float64."""
    n = lut.shape[0]
    p = np.clip(np.nan_to_num(image.astype(np.float64), nan=0.0), 0, 1) * (n - 1)
    lo = np.clip(np.floor(p).astype(int), 0, max(n - 2, 0))
    hi = np.minimum(lo + 1, n - 1)
    f = p - lo
    out = 0
    for r, wr in ((lo[..., 0], 1 - f[..., 0]), (hi[..., 0], f[..., 0])):
        for g, wg in ((lo[..., 1], 1 - f[..., 1]), (hi[..., 1], f[..., 1])):
            for b, wb in ((lo[..., 2], 1 - f[..., 2]), (hi[..., 2], f[..., 2])):
                out = out + lut[r, g, b] * (wr * wg * wb)[..., None]
    return out


def identity_lut(n):
    axis = np.linspace(0, 1, n, dtype=np.float32)
    r, g, b = np.meshgrid(axis, axis, axis, indexing="ij")
    return np.stack([r, g, b], axis=-1)


@pytest.mark.parametrize("device", [False, True])
@pytest.mark.parametrize("n", [2, 5, 17])
def test_random_lut_matches_trilinear_reference_and_clamps(device, n):
    lut = RNG.random((n, n, n, 3)).astype(np.float32)
    image = RNG.uniform(-0.3, 1.3, (9, 11, 3)).astype(np.float32)
    image[0, 0] = [np.nan, np.inf, -np.inf]
    out = apply_lut(cp.asarray(image) if device else image, cp.asarray(lut))
    assert isinstance(out, cp.ndarray if device else np.ndarray)
    out = out.get() if device else out
    assert out.shape == image.shape and out.dtype == np.float32
    np.testing.assert_allclose(out, trilinear(image, lut), atol=2e-6)
    np.testing.assert_allclose(out[0, 0], lut[0, -1, 0], atol=1e-6)


def test_lut_axes_are_red_green_blue_and_linear_functions_pass_exactly():
    # a LUT sampled from an affine colour map reproduces it everywhere inside the cube
    lut = identity_lut(9) @ np.array([[0.2, 0.5, 0.1], [0.3, 0.1, 0.7], [0.4, 0.2, 0.1]], np.float32).T
    image = RNG.random((64, 3)).astype(np.float32)
    out = apply_lut(cp.asarray(image), lut).get()
    np.testing.assert_allclose(
        out, image @ np.array([[0.2, 0.5, 0.1], [0.3, 0.1, 0.7], [0.4, 0.2, 0.1]]).T, atol=1e-5
    )
    np.testing.assert_allclose(apply_lut(cp.asarray(image), identity_lut(2)).get(), image, atol=1e-6)


@pytest.mark.parametrize("dtype", [np.float16, np.float64, ">f4"])
def test_other_float_types_give_float32(dtype):
    image = RNG.random((4, 4, 3)).astype(dtype)
    out = apply_lut(image, identity_lut(3))
    assert out.dtype == np.float32
    np.testing.assert_allclose(out, image.astype(np.float32), atol=1e-6)


def test_single_entry_lut_is_constant():
    lut = np.array([[[[0.1, 0.2, 0.3]]]], np.float32)
    out = apply_lut(RNG.random((3, 3)).reshape(1, 3, 3).astype(np.float32), lut)
    np.testing.assert_allclose(out, np.broadcast_to(lut[0, 0, 0], (1, 3, 3)), atol=1e-7)


@pytest.mark.parametrize("device", [False, True])
@pytest.mark.parametrize("shape", [(0, 3), (0, 5, 3), (5, 0, 3)])
def test_empty_image_gives_an_empty_result_without_a_launch(monkeypatch, device, shape):
    monkeypatch.setattr(al, "_kernel", None)  # CUDA refuses a launch with an empty grid
    image = (cp if device else np).zeros(shape, np.float64)
    out = apply_lut(image, identity_lut(3))
    assert isinstance(out, cp.ndarray if device else np.ndarray)
    assert out.shape == shape and out.dtype == np.float32


@pytest.mark.parametrize(
    "image, lut, error, message",
    [
        (
            np.zeros((2, 2, 4), np.float32),
            identity_lut(3),
            ValueError,
            r"apply_lut expects an image whose last axis holds 3 channels, got shape \(2, 2, 4\)",
        ),
        (
            np.zeros((2, 2, 3), np.uint8),
            identity_lut(3),
            ValueError,
            "apply_lut expects a floating-point image, got dtype uint8",
        ),
        (
            np.zeros((2, 2, 3), np.float32),
            np.zeros((3, 3, 4, 3), np.float32),
            ValueError,
            r"apply_lut expects a LUT of shape \(N, N, N, 3\), got shape \(3, 3, 4, 3\)",
        ),
        (
            np.zeros((2, 2, 3), np.float32),
            np.zeros((0, 0, 0, 3), np.float32),
            ValueError,
            r"got shape \(0, 0, 0, 3\)",
        ),
        (
            np.zeros((2, 2, 3), np.float32),
            [[[[0, 0, 0]]]],
            TypeError,
            "apply_lut expects the LUT as a NumPy or CuPy array, got list",
        ),
        ([[0.0, 0.0, 0.0]], identity_lut(3), TypeError, "apply_lut expects a NumPy or CuPy array, got list"),
        (
            np.zeros((2, 2, 3), np.float32),
            identity_lut(3).astype(np.complex64),  # the imaginary part would be lost
            ValueError,
            "apply_lut expects a LUT of real numbers, got dtype complex64",
        ),
        (
            np.zeros((2, 2, 3), np.float32),
            cp.asarray(identity_lut(3), np.complex128),
            ValueError,
            "apply_lut expects a LUT of real numbers, got dtype complex128",
        ),
    ],
)
def test_bad_arguments(image, lut, error, message):
    with pytest.raises(error, match=message):
        apply_lut(image, lut)


def test_kernel_source_compiles_for_the_gpu():
    compile_for_gpu(al._kernel.code, al._kernel.name)
