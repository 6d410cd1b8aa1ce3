import os
import subprocess
import sys

import cupy as cp
import numpy as np
import pytest
from nvidia import nvimgcodec

from brimlet.utils.dlpack import to_cupy, to_numpy

DTYPES = [np.uint8, np.uint16, np.int32, np.float16, np.float32, np.float64]


def sample(dtype, shape=(4, 5, 3)):
    return (np.arange(np.prod(shape)) % 200).reshape(shape).astype(dtype)


@pytest.mark.parametrize("dtype", DTYPES)
def test_host_and_device_round_trip_keeps_shape_type_and_values(dtype):
    host = sample(dtype)
    dev = to_cupy(host)
    assert isinstance(dev, cp.ndarray)
    assert dev.shape == host.shape and dev.dtype == host.dtype
    back = to_numpy(dev)
    assert isinstance(back, np.ndarray)
    assert back.dtype == host.dtype
    np.testing.assert_array_equal(back, host)


def test_non_contiguous_host_view_and_arrays_already_in_place():
    host = sample(np.float32)[:, ::2, ::-1]
    np.testing.assert_array_equal(to_cupy(host).get(), host)
    dev = cp.asarray(sample(np.uint8))
    assert to_cupy(dev) is dev
    assert to_numpy(host) is host


def test_nvimgcodec_images_on_device_and_host(capfd, monkeypatch):
    # a host image refuses its CUDA array interface with RuntimeError, which asking for it must not report as an
    # ignored error (CPython 3.13 prints those to stderr)
    ignored = []
    monkeypatch.setattr(sys, "unraisablehook", ignored.append)
    pixels = sample(np.uint8, (6, 7, 3))
    on_device = cp.asarray(pixels)
    device_image = nvimgcodec.as_image(on_device)
    host_image = nvimgcodec.as_image(pixels)
    for img in (device_image, host_image):
        out = to_cupy(img)
        assert isinstance(out, cp.ndarray) and out.dtype == np.uint8
        np.testing.assert_array_equal(out.get(), pixels)
        back = to_numpy(img)
        assert isinstance(back, np.ndarray)
        np.testing.assert_array_equal(back, pixels)
    # a device image is shared, not copied
    assert to_cupy(device_image).data.ptr == on_device.data.ptr
    assert ignored == [] and capfd.readouterr().err == ""


@pytest.mark.parametrize("error", [AttributeError, RuntimeError])
def test_an_interface_refused_by_attribute_or_runtime_error_is_absent(error):
    class HostOnly:
        def __init__(self, array):
            self.__array_interface__ = array.__array_interface__
            self.keep = array

        @property
        def __cuda_array_interface__(self):
            raise error("not in device memory")

    pixels = sample(np.float32)
    np.testing.assert_array_equal(to_cupy(HostOnly(pixels)).get(), pixels)
    np.testing.assert_array_equal(to_numpy(HostOnly(pixels)), pixels)


def test_other_errors_of_an_interface_are_not_hidden():
    class Broken:
        @property
        def __cuda_array_interface__(self):
            raise ValueError("the producer failed")

    for convert in (to_cupy, to_numpy):
        with pytest.raises(ValueError, match="the producer failed"):
            convert(Broken())


@pytest.mark.parametrize("bad", [[1, 2, 3], "text", None, object()])
def test_unconvertible_objects_raise_type_error(bad):
    with pytest.raises(TypeError, match="to_cupy cannot convert an object of type"):
        to_cupy(bad)
    with pytest.raises(TypeError, match="to_numpy cannot convert an object of type"):
        to_numpy(bad)


@pytest.mark.parametrize("dtype", ["uint8", "float32", "float64", "int64"])
def test_torch_tensors(dtype):
    torch = pytest.importorskip("torch")
    t = torch.arange(60, dtype=getattr(torch, dtype)).reshape(3, 4, 5)
    dev = to_cupy(t)
    assert isinstance(dev, cp.ndarray) and dev.shape == (3, 4, 5) and str(dev.dtype) == dtype
    np.testing.assert_array_equal(dev.get(), t.numpy())
    host = to_numpy(t)
    assert isinstance(host, np.ndarray) and str(host.dtype) == dtype
    np.testing.assert_array_equal(host, t.numpy())


def test_torch_tensor_that_requires_grad_and_non_contiguous():
    torch = pytest.importorskip("torch")
    t = torch.rand(4, 6, 3, requires_grad=True)
    view = t.transpose(0, 1)
    expected = view.detach().numpy()
    np.testing.assert_array_equal(to_cupy(view).get(), expected)
    np.testing.assert_array_equal(to_numpy(view), expected)


def test_host_arrays_convert_without_importing_torch():
    code = (
        "import sys, numpy as np; from brimlet.utils.dlpack import to_cupy, to_numpy; "
        "to_numpy(to_cupy(np.zeros(3))); print('torch' in sys.modules)"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"
