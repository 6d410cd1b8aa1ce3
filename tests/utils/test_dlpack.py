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


def test_nvimgcodec_images_on_device_and_host():
    pixels = sample(np.uint8, (6, 7, 3))
    on_device = cp.asarray(pixels)
    device_image = nvimgcodec.as_image(on_device)
    host_image = nvimgcodec.as_image(pixels)
    for img in (device_image, host_image):
        out = to_cupy(img)
        assert isinstance(out, cp.ndarray) and out.dtype == np.uint8
        np.testing.assert_array_equal(out.get(), pixels)
    # a device image is shared, not copied, and comes to the host whole
    assert to_cupy(device_image).data.ptr == on_device.data.ptr
    np.testing.assert_array_equal(to_numpy(device_image), pixels)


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
