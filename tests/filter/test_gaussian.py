import inspect
import math

import cupy as cp
import cv2
import numpy as np
import pytest

from brimlet.filter import gaussian as g
from tests.cuda_check import compile_for_gpu

RNG = np.random.default_rng(7)


def host_image(h, w, c=3, dtype=np.float32):
    if dtype == np.uint8:
        return RNG.integers(0, 256, (h, w, c), dtype=np.uint8)
    if dtype == np.uint16:
        return RNG.integers(0, 65536, (h, w, c), dtype=np.uint16)
    return RNG.random((h, w, c)).astype(dtype)


def as_float(img):
    if img.dtype == np.uint8:
        return img.astype(np.float32) / 255
    if img.dtype == np.uint16:
        return img.astype(np.float32) / 65535
    return np.clip(img.astype(np.float32), 0, 1)


def taps(size, sigma):
    n = size + 1 if size % 2 == 0 else size
    r = (n - 1) / 2
    return np.array([math.exp(-((i - r) ** 2) / (2 * sigma * sigma)) for i in range(n)], np.float32)


def reference(img, tx, ty):
    """Separable filter with replicated borders; each pass normalised when its taps sum above zero."""
    tx = np.asarray(tx, np.float64)
    ty = np.asarray(ty, np.float64)
    if tx.sum() > 0:
        tx = tx / tx.sum()
    if ty.sum() > 0:
        ty = ty / ty.sum()
    out = cv2.sepFilter2D(
        as_float(img).astype(np.float64), cv2.CV_64F, tx, ty, borderType=cv2.BORDER_REPLICATE
    )
    return np.clip(out, 0, 1)


class TestTaps:
    @pytest.mark.parametrize(
        "ksize, sigma, expected",
        [
            (5, 1.0, [math.exp(-2), math.exp(-0.5), 1, math.exp(-0.5), math.exp(-2)]),
            (4, 1.0, [math.exp(-2), math.exp(-0.5), 1, math.exp(-0.5), math.exp(-2)]),
            (0, 1.0, [1.0]),
            (1, 0.1, [1.0]),
            (3, 2.0, [math.exp(-0.125), 1, math.exp(-0.125)]),
            (-1, 1.0, []),
            (-2, 1.0, []),
            (-3, 1.0, []),
            (-(2**70), 1.0, []),  # beyond int64, still no taps
        ],
    )
    def test_values(self, ksize, sigma, expected):
        k = g.get_gaussian_kernel(ksize, sigma)
        assert isinstance(k, cp.ndarray) and k.dtype == np.float32 and k.ndim == 1
        np.testing.assert_array_equal(cp.asnumpy(k), np.array(expected, np.float32))

    def test_large_window_is_symmetric_with_unit_centre(self):
        k = cp.asnumpy(g.get_gaussian_kernel(31, 4.5))
        np.testing.assert_array_equal(k, k[::-1])
        assert k[15] == 1.0 and k.argmax() == 15
        np.testing.assert_allclose(k, taps(31, 4.5), rtol=1e-6)

    def test_nan_sigma_gives_nan_taps(self):
        assert np.isnan(cp.asnumpy(g.get_gaussian_kernel(5, float("nan")))).all()

    @pytest.mark.parametrize(
        "args, error, text",
        [
            ((5, 0.0), ValueError, "Sigma must be positive"),
            ((5, -1.0), ValueError, "Sigma must be positive"),
            ((5, -math.inf), ValueError, "Sigma must be positive"),
            ((5.0, 1.0), TypeError, "Argument 'ksize' has incorrect type (expected int, got float)"),
            ((True, 1.0), TypeError, "Argument 'ksize' has incorrect type (expected int, got bool)"),
            (
                (5.0, "1"),
                TypeError,
                "must be real number, not str",
            ),  # sigma is converted before ksize is tested
            ((2**63, 1.0), ValueError, "The window size is too large: 9223372036854775808"),
            ((2**64 + 1, 1.0), ValueError, "The window size is too large: 18446744073709551617"),
            ((5,), TypeError, None),
            ((5, 1.0, 1), TypeError, None),
        ],
    )
    def test_argument_errors(self, args, error, text):
        with pytest.raises(error) as info:
            g.get_gaussian_kernel(*args)
        if text:
            assert str(info.value) == text


class TestBlur:
    @pytest.mark.parametrize(
        "shape, dtype, ksize, sigma",
        [
            ((37, 21), np.float32, 5, 1.5),  # several 16 x 16 blocks, ragged edges
            ((20, 40), np.float32, (3, 7), 2.0),  # 3 wide along rows, 7 tall along columns
            ((20, 40), np.float32, (7, 3), 2.0),
            ((9, 11), np.float32, 4, 1.0),  # even size: window of 5
            ((9, 11), np.float32, 31, 5.0),  # window wider than the image
            ((1, 1), np.float32, 5, 1.0),
            ((1, 17), np.float32, 3, 1.0),
            ((16, 16), np.uint8, 5, 1.0),
            ((16, 16), np.uint16, 5, 1.0),
            ((16, 16), np.float64, 3, 0.8),
        ],
    )
    def test_matches_separable_reference(self, shape, dtype, ksize, sigma):
        host = host_image(*shape, dtype=dtype)
        if dtype == np.float32:
            host[0, 0, 0] = 1.5  # out of range: clipped by the float32 conversion
        image = cp.asarray(host)
        out = g.gaussian_blur(image, ksize, sigma)
        kx, ky = (ksize, ksize) if isinstance(ksize, int) else ksize
        assert isinstance(out, cp.ndarray) and out.dtype == np.float32 and out.shape == host.shape
        np.testing.assert_allclose(
            cp.asnumpy(out), reference(host, taps(kx, sigma), taps(ky, sigma)), atol=2e-6
        )
        np.testing.assert_array_equal(cp.asnumpy(image), host)  # the caller's image is untouched

    def test_image_taller_than_the_grid(self):
        # 16-row blocks, and a grid no more than 65535 blocks tall: the vertical window reaches across the rows
        # the grid covers and the one beyond
        host = host_image(65535 * 16 + 1, 1)
        out = cp.asnumpy(g.gaussian_blur(cp.asarray(host), 5, 1.0))
        np.testing.assert_allclose(out, reference(host, taps(5, 1.0), taps(5, 1.0)), atol=2e-6)

    def test_constant_image_keeps_its_value_borders_included(self):
        image = cp.full((23, 19, 3), 0.3, dtype=cp.float32)
        out = cp.asnumpy(g.gaussian_blur(image, 9, 3.0))
        np.testing.assert_allclose(out, 0.3, atol=1e-6)

    def test_size_zero_returns_a_clipped_float32_copy(self):
        host = host_image(6, 5) * 1.4 - 0.2
        image = cp.asarray(host)
        out = g.gaussian_blur(image, 0, 1.0)
        assert out is not image
        np.testing.assert_array_equal(cp.asnumpy(out), np.clip(host, 0, 1))

    def test_non_contiguous_image(self):
        host = host_image(12, 10, dtype=np.uint8)
        view = cp.asarray(host.transpose(1, 0, 2).copy()).transpose(1, 0, 2)
        out = g.gaussian_blur(view, 5, 1.0)
        np.testing.assert_allclose(cp.asnumpy(out), reference(host, taps(5, 1.0), taps(5, 1.0)), atol=2e-6)

    @pytest.mark.parametrize(
        "tx, ty",
        [
            ([1.0, -2.0, 1.0], [1.0]),  # sums to zero: no division
            ([0.5], [1.0, -3.0, 1.0]),  # negative sum: no division, clamped to [0, 1]
            ([0.0, 0.0, 0.0], [0.0, 0.0, 0.0]),
        ],
    )
    def test_caller_taps_without_positive_sum_are_not_normalised(self, tx, ty):
        host = host_image(10, 12)
        kernel = (cp.asarray(np.array(tx, np.float32)), cp.asarray(np.array(ty, np.float32)))
        out = g.gaussian_blur(cp.asarray(host), (len(tx), len(ty)), 1.0, kernel)
        np.testing.assert_allclose(cp.asnumpy(out), reference(host, tx, ty), atol=2e-6)

    def test_caller_taps_ignore_sigma(self):
        host = host_image(8, 8)
        k = cp.asarray(taps(5, 1.0))
        out = g.gaussian_blur(cp.asarray(host), 5, -1.0, (k, k))
        np.testing.assert_allclose(cp.asnumpy(out), reference(host, taps(5, 1.0), taps(5, 1.0)), atol=2e-6)

    def test_longer_caller_taps_use_their_first_entries(self):
        host = host_image(8, 9)
        tx = np.array([1, 2, 1, 9, 9], np.float32)
        ty = np.array([1, 1, 1, 1, 1, 9, 9], np.float32)
        out = g.gaussian_blur(cp.asarray(host), (3, 5), 1.0, (cp.asarray(tx), cp.asarray(ty)))
        np.testing.assert_allclose(cp.asnumpy(out), reference(host, tx[:3], ty[:5]), atol=2e-6)

    def test_nan_sigma_turns_every_value_into_one(self):
        out = g.gaussian_blur(cp.asarray(host_image(5, 6)), 3, float("nan"))
        np.testing.assert_array_equal(cp.asnumpy(out), np.ones((5, 6, 3), np.float32))

    def test_launches(self, monkeypatch):
        calls = []

        def spy(name):
            real = getattr(g, name)

            def launch(grid, block, args):
                calls.append((name, grid, block, args))
                return real(grid, block, args)

            return launch

        for name in ("horizontal_blur_kernel", "vertical_blur_kernel"):
            monkeypatch.setattr(g, name, spy(name))
        g.gaussian_blur(cp.zeros((33, 50, 3), cp.float32), (4, 7), 1.0)
        assert [(n, gr, bl) for n, gr, bl, _ in calls] == [
            ("horizontal_blur_kernel", (4, 3), (16, 16)),
            ("vertical_blur_kernel", (4, 3), (16, 16)),
        ]
        (_, _, _, h), (_, _, _, v) = calls
        # the even size reaches the kernel as given; its radius reads the five taps made for it
        assert [type(a) for a in h[3:]] == [np.int32] * 3
        assert [int(a) for a in h[3:]] == [33, 50, 4] and [int(a) for a in v[3:]] == [33, 50, 7]
        assert h[2].size == 5 and v[2].size == 7
        assert (
            h[1] is not None and v[0].data.ptr == h[1].data.ptr
        )  # the vertical pass reads the horizontal result

    @pytest.mark.parametrize("shape", [(0, 7, 3), (5, 0, 3), (0, 0, 3)])
    @pytest.mark.parametrize("dtype", [np.uint8, np.float32])
    @pytest.mark.parametrize("via", ["function", "class"])
    def test_empty_image_gives_an_empty_result_without_a_launch(self, monkeypatch, shape, dtype, via):
        # CUDA refuses a launch with an empty grid
        def no_launch(*args):
            raise AssertionError("kernel launched")

        monkeypatch.setattr(g, "horizontal_blur_kernel", no_launch)
        monkeypatch.setattr(g, "vertical_blur_kernel", no_launch)
        image = cp.zeros(shape, dtype)
        out = g.gaussian_blur(image, 5, 1.0) if via == "function" else g.GaussianBlur().get(image, 5, 1.0)
        assert isinstance(out, cp.ndarray) and out.shape == shape and out.dtype == np.float32
        with pytest.raises(ValueError, match="^Sigma must be positive$"):  # still checked
            g.gaussian_blur(image, 5, 0.0)

    @pytest.mark.parametrize(
        "ksize, kernel, error, text",
        [
            (3.0, None, TypeError, "cannot unpack non-iterable float object"),
            ((3,), None, ValueError, "not enough values to unpack (expected 2, got 1)"),
            ((3, 3, 3), None, ValueError, "too many values to unpack (expected 2)"),
            ([3, 3.0], None, TypeError, "Argument 'ksize' has incorrect type (expected int, got float)"),
            ((3, True), None, TypeError, "Argument 'ksize' has incorrect type (expected int, got bool)"),
            (3, "taps", TypeError, None),
            (3, ["a", "b"], TypeError, None),
            (3, (None,), ValueError, "not enough values to unpack (expected 2, got 1)"),
        ],
    )
    def test_argument_errors(self, ksize, kernel, error, text):
        with pytest.raises(error) as info:
            g.gaussian_blur(cp.zeros((4, 4, 3), cp.float32), ksize, 1.0, kernel)
        if text:
            assert str(info.value) == text

    @pytest.mark.parametrize("sigma", [0.0, -2.0])
    def test_sigma_errors(self, sigma):
        with pytest.raises(ValueError, match="^Sigma must be positive$"):
            g.gaussian_blur(cp.zeros((4, 4, 3), cp.float32), 3, sigma)

    @pytest.mark.parametrize(
        "image, kind",
        [
            (np.zeros((4, 4, 3), np.float32), "numpy.ndarray"),
            ([[[0.0, 0.0, 0.0]]], "list"),
        ],
    )
    def test_device_arrays_only(self, image, kind):
        with pytest.raises(TypeError, match=f"^gaussian_blur expects a CuPy array, got {kind}$"):
            g.gaussian_blur(image, 3, 1.0)

    def test_unsupported_element_type(self):
        with pytest.raises(ValueError, match="^Unsupported dtype int32$"):
            g.gaussian_blur(cp.zeros((4, 4, 3), cp.int32), 3, 1.0)


def five():
    return cp.asarray(taps(5, 1.0))


class TestRefusedBeforeLaunch:
    """Input that would make the kernels read or write past a buffer is refused before anything runs."""

    @pytest.mark.parametrize(
        "shape, ksize, kernel, error, text",
        [
            ((6, 6), 3, None, ValueError, "height x width x 3"),
            ((6, 6, 1), 3, None, ValueError, "height x width x 3"),
            ((6, 6, 4), 3, None, ValueError, "height x width x 3"),
            ((2, 6, 6, 3), 3, None, ValueError, "height x width x 3"),
            ((6, 6, 3), -1, None, ValueError, "must not be negative"),
            ((6, 6, 3), (3, -3), None, ValueError, "must not be negative"),
            ((6, 6, 3), -1, lambda: (five(), five()), ValueError, "must not be negative"),
            ((6, 6, 3), (5, 7), lambda: (five(), five()), ValueError, "reads 7 taps, but only 5"),
            ((6, 6, 3), 6, lambda: (five(), five()), ValueError, "reads 7 taps, but only 5"),
            ((6, 6, 3), 3, lambda: (cp.zeros(0, cp.float32), five()), ValueError, "reads 3 taps, but only 0"),
            ((6, 6, 3), 5, lambda: (five().astype(cp.float64), five()), ValueError, "must be float32"),
            ((6, 6, 3), 5, lambda: (five(), cp.asarray(taps(9, 1.0))[::-1][:5]), ValueError, "C-contiguous"),
            ((6, 6, 3), 5, lambda: (taps(5, 1.0), five()), TypeError, "device array"),
            ((6, 6, 3), (5.0, 5), lambda: (five(), five()), TypeError, "must be an int"),
            ((6, 6, 3), (5, True), lambda: (five(), five()), TypeError, "must be an int"),
            ((6, 6, 3), 2**31, lambda: (five(), five()), ValueError, "too large"),
            # the kernels take the height and width as int; the float32 copy of these would need petabytes
            (
                (2**31, 2**20, 3),
                3,
                None,
                ValueError,
                r"too large: .* at most 2147483647, got shape \(2147483648,",
            ),
            (
                (2**20, 2**31, 3),
                3,
                None,
                ValueError,
                r"too large: .* at most 2147483647, got shape \(1048576, 2147",
            ),
        ],
    )
    def test_refused(self, monkeypatch, shape, ksize, kernel, error, text):
        def no_launch(*args):
            raise AssertionError("kernel launched")

        monkeypatch.setattr(g, "horizontal_blur_kernel", no_launch)
        monkeypatch.setattr(g, "vertical_blur_kernel", no_launch)
        image = cp.broadcast_to(cp.zeros(1, cp.float32), shape)
        with pytest.raises(error, match=text):
            g.gaussian_blur(image, ksize, 1.0, kernel() if kernel else None)


class TestGaussianBlurCache:
    @pytest.fixture
    def counted(self, monkeypatch):
        made = []
        real = g.get_gaussian_kernel

        def counting(ksize, sigma):
            made.append((ksize, sigma))
            return real(ksize, sigma)

        monkeypatch.setattr(g, "get_gaussian_kernel", counting)
        return made

    def test_starts_empty(self):
        b = g.GaussianBlur()
        assert (b.ksize, b.sigma, b.kernel) == (None, None, None)

    def test_taps_made_once_per_size_and_sigma(self, counted):
        b = g.GaussianBlur()
        host = host_image(12, 14)
        first = b.get(cp.asarray(host), 5, 2)
        assert counted == [(5, 2.0)]
        assert b.ksize == 5 and type(b.sigma) is float and b.sigma == 2.0
        assert isinstance(b.kernel, tuple) and len(b.kernel) == 2 and b.kernel[0] is b.kernel[1]
        cached = b.kernel[0]
        second = b.get(cp.asarray(host), 5, 2.0)  # 2 and 2.0 are the same sigma
        assert counted == [(5, 2.0)] and b.kernel[0] is cached
        np.testing.assert_array_equal(cp.asnumpy(first), cp.asnumpy(second))
        np.testing.assert_allclose(cp.asnumpy(first), reference(host, taps(5, 2), taps(5, 2)), atol=2e-6)
        b.get(cp.asarray(host), 7, 2.0)
        b.get(cp.asarray(host), 7, 1.0)
        assert counted == [(5, 2.0), (7, 2.0), (7, 1.0)]
        np.testing.assert_array_equal(cp.asnumpy(b.kernel[0]), taps(7, 1.0))

    def test_failed_taps_keep_the_invariant(self, counted):
        b = g.GaussianBlur()
        image = cp.asarray(host_image(6, 6))
        with pytest.raises(ValueError, match="^Sigma must be positive$"):
            b.get(image, 5, -1.0)
        assert b.kernel is None
        b.get(image, 5, 1.0)
        for _ in range(2):  # asked again, the bad values are tried again rather than served from the cache
            with pytest.raises(ValueError, match="^Sigma must be positive$"):
                b.get(image, 3, 0.0)
        assert counted == [(5, -1.0), (5, 1.0), (3, 0.0), (3, 0.0)]
        if b.kernel is not None:
            np.testing.assert_array_equal(
                cp.asnumpy(b.kernel[0]), cp.asnumpy(g.get_gaussian_kernel(b.ksize, b.sigma))
            )

    def test_negative_size_is_refused(self):
        with pytest.raises(ValueError, match="must not be negative"):
            g.GaussianBlur().get(cp.zeros((4, 4, 3), cp.float32), -3, 1.0)

    @pytest.mark.parametrize(
        "ksize, sigma, error",
        [(5.0, 1.0, TypeError), (True, 1.0, TypeError), (5, "x", TypeError), (5, None, TypeError)],
    )
    def test_argument_errors(self, ksize, sigma, error):
        with pytest.raises(error):
            g.GaussianBlur().get(cp.zeros((4, 4, 3), cp.float32), ksize, sigma)


def test_interface():
    assert str(inspect.signature(g.get_gaussian_kernel)) == "(ksize: 'int', sigma: 'float') -> 'cp.ndarray'"
    assert str(inspect.signature(g.gaussian_blur)) == (
        "(image: 'cp.ndarray', ksize: 'int | tuple[int, int]', sigma: 'float', "
        "kernel: 'tuple[cp.ndarray, cp.ndarray] | None' = None) -> 'cp.ndarray'"
    )
    assert str(inspect.signature(g.GaussianBlur.get)) == (
        "(self, image: 'cp.ndarray', ksize: 'int', sigma: 'float') -> 'cp.ndarray'"
    )
    assert g.get_gaussian_kernel.__doc__.splitlines()[0] == "Generate 1D Gaussian kernel"
    assert (
        g.gaussian_blur.__doc__.splitlines()[0] == "Apply Gaussian blur to RGB image using CuPy's RawKernel"
    )
    assert g.GaussianBlur.__doc__ is None and g.GaussianBlur.get.__doc__ is None
    assert g.GaussianBlur.__bases__ == (object,)
    with pytest.raises(TypeError):
        g.GaussianBlur(1)


@pytest.mark.parametrize("name", ["horizontal_blur_kernel", "vertical_blur_kernel"])
def test_kernel_globals(name):
    kernel = getattr(g, name)
    code = getattr(g, name + "_code")
    assert isinstance(kernel, cp.RawKernel)
    assert (kernel.code, kernel.name, tuple(kernel.options)) == (code, name, ())
    compile_for_gpu(code, name)
