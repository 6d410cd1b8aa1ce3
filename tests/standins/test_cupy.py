"""CuPy as brimlet uses it: device arrays, the host/device boundary, devices,
streams, memory views and RawKernel.

Most tests hold for real CuPy on a GPU as well; those marked ``standin_only``
check what only the host-memory stand-in does (host addresses as device memory,
the DLPack CPU device, refusing kernel arguments of the wrong C type).
"""

import gc
import os
import re
import subprocess
import sys
import textwrap
import weakref
from pathlib import Path

import numpy as np
import pytest

import cupy as cp
from tests.cuda_check import compile_for_gpu

STANDIN = Path(cp.__file__).resolve().parent.parent.name == "standins"
standin_only = pytest.mark.skipif(not STANDIN, reason="behaviour of the host stand-in only")


@pytest.fixture
def host():
    # Negative, fractional, tied and zero values: enough to tell rounding, sign and sort order apart.
    return np.array(
        [[-1.5, 0.25, 2.0, 2.0], [3.5, -0.75, 0.0, 1.25], [2.0, 9.0, -4.0, 0.5]], dtype=np.float32
    )


def check_same(got, want):
    if isinstance(want, tuple):
        assert isinstance(got, tuple) and len(got) == len(want)
        for g, w in zip(got, want):
            check_same(g, w)
        return
    assert isinstance(got, cp.ndarray), type(got)
    got = got.get()
    want = np.asarray(want)
    assert got.shape == want.shape
    assert got.dtype == want.dtype
    np.testing.assert_allclose(got, want, rtol=1e-6)


# -- operations against NumPy ----------------------------------------------------------------

OPERATIONS = {
    "exp": lambda xp, a: xp.exp(a),
    "log": lambda xp, a: xp.log(xp.abs(a) + 1),
    "log2": lambda xp, a: xp.log2(xp.abs(a) + 1),
    "log10": lambda xp, a: xp.log10(xp.abs(a) + 1),
    "power": lambda xp, a: xp.power(a, 2),
    "sqrt": lambda xp, a: xp.sqrt(xp.abs(a)),
    "floor": lambda xp, a: xp.floor(a),
    "round": lambda xp, a: xp.round(a * 3, 1),
    "around half-even": lambda xp, a: xp.around(a * 2 + 0.5),
    "isnan/isfinite": lambda xp, a: (xp.isnan(xp.log(a)), xp.isfinite(xp.log(a))),
    "where": lambda xp, a: xp.where(a > 0, a, xp.float32(0)),
    "maximum/minimum": lambda xp, a: (xp.maximum(a, 0.5), xp.minimum(a, a[::-1])),
    "clip": lambda xp, a: xp.clip(a, -1, 1),
    "clip one side": lambda xp, a: xp.clip(a, None, 1.0),
    "dot 2-D": lambda xp, a: xp.dot(a, a.T),
    "dot 1-D": lambda xp, a: xp.dot(a[0], a[1]),
    "matmul": lambda xp, a: xp.matmul(a.T, a),
    "stack": lambda xp, a: xp.stack([a, a * 2], axis=1),
    "dstack": lambda xp, a: xp.dstack([a, a, a]),
    "vstack/hstack": lambda xp, a: (xp.vstack([a, a]), xp.hstack([a, a])),
    "concatenate": lambda xp, a: xp.concatenate([a, a[:1]], axis=0),
    "expand_dims/squeeze": lambda xp, a: (xp.expand_dims(a, 0), xp.squeeze(a[None, :, :1])),
    "transpose": lambda xp, a: xp.transpose(a[None], (2, 0, 1)),
    "ascontiguousarray": lambda xp, a: xp.ascontiguousarray(a.T),
    "arange/linspace": lambda xp, a: (xp.arange(2, 11, 3), xp.linspace(0, 1, 5)),
    "argsort stable": lambda xp, a: xp.argsort(a.ravel(), kind="stable"),
    "sort": lambda xp, a: xp.sort(a, axis=1),
    "argmax": lambda xp, a: (xp.argmax(a), xp.argmax(a, axis=1)),
    "sum/mean": lambda xp, a: (xp.sum(a, axis=0), xp.mean(a), xp.sum(a, keepdims=True)),
    "any/all": lambda xp, a: (xp.any(a > 8), xp.all(a > -5, axis=1)),
    "nonzero": lambda xp, a: xp.nonzero(a > 1),
    "norm": lambda xp, a: (xp.linalg.norm(a), xp.linalg.norm(a, axis=1)),
    "creation": lambda xp, a: (
        xp.zeros((2, 3), xp.uint8),
        xp.ones(2),
        xp.full((2,), 7, xp.int32),
        xp.zeros_like(a),
        xp.ones_like(a, dtype=xp.int64),
        xp.empty_like(a).shape and xp.full_like(a, 3),
    ),
    "copy": lambda xp, a: xp.copy(a[:, ::2]),
    "arithmetic": lambda xp, a: (
        a + 1,
        2 - a,
        a * a,
        a / 4,
        1 / (a + 10),
        a // 1,
        a**2,
        a % 2,
        -a,
        abs(a),
        +a,
    ),
    "numpy scalars mix": lambda xp, a: (a * np.float32(2), np.float32(2) * a, a + np.int64(1)),
    "comparisons": lambda xp, a: (a < 1, a <= 2, a > 0, a >= 2, a == 2, a != 2),
    "methods": lambda xp, a: (
        a.astype(xp.int32),
        a.T,
        a.reshape(4, 3),
        a.reshape((2, 6)),
        a.flatten(),
        a.ravel(),
        a.copy(),
        a.clip(0, 1),
        a.squeeze(),
        a.transpose(1, 0),
        a.view(xp.uint32),
    ),
    "method reductions": lambda xp, a: (
        a.sum(),
        a.mean(axis=1),
        a.max(),
        a.min(axis=0),
        a.argmax(),
        a.argmin(axis=1),
        (a > 0).any(),
        (a > -9).all(),
    ),
    "basic indexing": lambda xp, a: (a[1], a[:, 2], a[::-1, 1:3], a[..., -1], a[None, 1]),
    "advanced indexing": lambda xp, a: (
        a[a > 1],
        a[[2, 0]],
        a[:, [3, 1, 1]],
        a[xp.asarray([0, 2]) if xp is cp else np.array([0, 2])],
    ),
    "integer bool ops": lambda xp, a: (
        (a > 0) & (a < 3),
        (a > 0) | (a < -1),
        ~(a > 0),
        a.astype(xp.int32) >> 1,
        a.astype(xp.int32) ^ 3,
    ),
}


@pytest.mark.parametrize("op", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_operations_match_numpy(host, op):
    with np.errstate(all="ignore"):
        want = op(np, host)
    check_same(op(cp, cp.asarray(host)), want)


@pytest.mark.parametrize(
    "reduce",
    [
        lambda a: a.sum(),
        lambda a: a.mean(),
        lambda a: a.max(),
        lambda a: a.min(),
        lambda a: a.argmax(),
        lambda a: a.argmin(),
        lambda a: (a > 0).any(),
        lambda a: (a > 0).all(),
        lambda a: cp.sum(a),
        lambda a: cp.linalg.norm(a),
        lambda a: cp.dot(a[0], a[1]),
        lambda a: cp.argmax(a),
        lambda a: a[1, 2],
    ],
    ids=[
        "sum",
        "mean",
        "max",
        "min",
        "argmax",
        "argmin",
        "any",
        "all",
        "cp.sum",
        "norm",
        "dot 1-D",
        "cp.argmax",
        "element",
    ],
)
def test_reductions_and_elements_are_0d_device_arrays(host, reduce):
    r = reduce(cp.asarray(host))
    assert isinstance(r, cp.ndarray)
    assert r.shape == ()


def test_integer_array_indices_wrap_around():
    # CuPy wraps out-of-range integer-array indices where NumPy raises.
    a = cp.arange(3)
    assert a[[1, 3]].tolist() == [1, 0]
    a[[1, 3]] = 10
    assert a.tolist() == [10, 10, 2]
    assert a[[-4, 5]].tolist() == [2, 2]


def test_inplace_operations_write_through_views(host):
    a = cp.asarray(host)
    row = a[1]
    row /= 2
    row += 1
    row *= cp.float32(4)
    row -= a[0]
    expect = host.copy()
    expect[1] = (host[1] / 2 + 1) * 4 - host[0]
    np.testing.assert_allclose(a.get(), expect)
    with pytest.raises(TypeError):
        counts = cp.arange(4)
        counts /= 2  # true division cannot be stored back into integers


def test_setitem_takes_device_arrays_and_scalars(host):
    a = cp.zeros((3, 4), cp.float32)
    a[0] = cp.asarray(host[0])
    a[1] = cp.asarray(host[1])
    a[2, 1:] = 5
    a[2, 0] = np.float32(7)
    a[2, 1] = np.array(6)  # a 0-d host array is a scalar
    a[a < 0] = -1
    a[[0, 1], 3] = np.array([8, 9])  # an array index scatters the values, which are copied up first
    expect = host.copy()
    expect[2] = [7, 6, 5, 5]
    expect[expect < 0] = -1
    expect[[0, 1], 3] = [8, 9]
    np.testing.assert_array_equal(a.get(), expect)


@pytest.mark.parametrize(
    "store",
    [
        lambda a, h: a.__setitem__(1, h[1]),
        lambda a, h: a.__setitem__((slice(None), 0), h[:, 0]),
        lambda a, h: a.__setitem__(Ellipsis, h),
        lambda a, h: a.fill(h),
    ],
    ids=["row", "column", "all", "fill"],
)
def test_a_host_array_is_not_stored_into_a_view(host, store):
    # only a scalar fills a view; host arrays go up through cupy.asarray
    a = cp.zeros((3, 4), cp.float32)
    with pytest.raises(ValueError, match="^non-scalar numpy.ndarray cannot be used for fill$"):
        store(a, host)
    assert not a.any()


@pytest.mark.parametrize(
    "convert, value",
    [
        (bool, cp.asarray([True])),
        (int, cp.asarray(7)),
        (float, cp.asarray(2.5)),
    ],
    ids=["bool", "int", "float 0-d"],
)
def test_size_one_arrays_convert_to_python(convert, value):
    expect = convert(value.get() if convert is not int else int(value.get()))
    assert convert(value) == expect


def test_a_device_array_is_no_index():
    # CuPy arrays have no __index__: an index on the host is taken with int()
    one = cp.asarray(1)
    with pytest.raises(TypeError):
        [10, 20, 30][one]
    with pytest.raises(TypeError):
        range(one)
    assert [10, 20, 30][int(one)] == 20


def test_python_protocols():
    a = cp.arange(6, dtype=cp.int16).reshape(2, 3)
    assert len(a) == 2
    rows = list(a)
    assert all(isinstance(r, cp.ndarray) for r in rows)
    assert [r.tolist() for r in rows] == [[0, 1, 2], [3, 4, 5]]
    assert repr(a) == repr(a.get()) and str(a) == str(a.get())
    assert a[1, 2].item() == 5 and isinstance(a[1, 2].item(), int)
    with pytest.raises(ValueError):
        bool(a)
    with pytest.raises(TypeError):
        len(a[0, 0])
    with pytest.raises(TypeError):
        iter(a[0, 0])


def test_attributes():
    a = cp.zeros((4, 6), cp.uint16)
    assert (a.shape, a.dtype, a.ndim, a.size, a.nbytes, a.itemsize, a.strides) == (
        (4, 6),
        np.uint16,
        2,
        24,
        48,
        2,
        (12, 2),
    )
    assert a.flags.c_contiguous and not a.T.flags.c_contiguous
    assert a.astype(cp.uint16, copy=False) is a
    assert a.astype(cp.uint16) is not a
    assert a.device.id == cp.cuda.Device().id
    assert a[1:].data.ptr == a.data.ptr + 12
    assert a.fill(3) is None and int(a.sum()) == 72
    assert cp.ndarray((2, 3)).dtype == np.float64


def test_dtypes_and_constants_are_numpys():
    for name in ("float16", "float32", "float64", "uint8", "uint16", "int32", "int64", "bool_"):
        assert getattr(cp, name) is getattr(np, name)
    assert cp.dtype("float32") == np.float32
    assert cp.newaxis is None and cp.pi == np.pi and cp.inf == np.inf and np.isnan(cp.nan)
    assert cp.isscalar(1.0) and not cp.isscalar(cp.zeros(1))


def test_get_array_module():
    assert cp.get_array_module(np.zeros(1), cp.zeros(1)) is cp
    assert cp.get_array_module(np.zeros(1), 3) is np


def test_clip_has_no_min_max_keywords():
    with pytest.raises(TypeError):
        cp.clip(cp.zeros(3), min=0, max=1)


def test_clip_of_a_host_array_is_numpys():
    # cupy.clip calls the argument's own clip method
    got = cp.clip(np.array([-2.0, 0.5, 3.0]), 0, 1)
    assert type(got) is np.ndarray and got.tolist() == [0.0, 0.5, 1.0]


def test_save_and_load_go_through_npy(tmp_path, host):
    path = tmp_path / "a.npy"
    cp.save(path, cp.asarray(host))
    np.testing.assert_array_equal(np.load(path), host)
    back = cp.load(path)
    assert isinstance(back, cp.ndarray)
    np.testing.assert_array_equal(back.get(), host)


# -- the host/device boundary --------------------------------------------------------------------

IMPLICIT = (
    "Implicit conversion to a NumPy array is not allowed. "
    "Please use `.get()` to construct a NumPy array explicitly."
)


@pytest.mark.parametrize(
    "convert",
    [np.asarray, np.array, lambda x: np.array([x, x]), lambda x: np.ascontiguousarray(x, dtype=np.float64)],
    ids=["asarray", "array", "array of list", "ascontiguousarray"],
)
def test_implicit_conversion_to_numpy_is_refused(convert):
    with pytest.raises(TypeError, match=re.escape(IMPLICIT)):
        convert(cp.arange(3))


@pytest.mark.parametrize(
    "mix",
    [
        lambda d, h: d + h,
        lambda d, h: h + d,
        lambda d, h: d * h,
        lambda d, h: h < d,
        lambda d, h: cp.where(h > 0, d, d),
        lambda d, h: cp.dot(d, h),
        lambda d, h: cp.maximum(d, h),
        lambda d, h: cp.concatenate([d, h]),
        lambda d, h: cp.exp(h),
    ],
    ids=["d+h", "h+d", "d*h", "h<d", "where(h)", "dot", "maximum", "concatenate", "exp(h)"],
)
def test_host_arrays_are_refused_as_operands(mix):
    with pytest.raises(TypeError):
        mix(cp.arange(3.0), np.arange(3.0))


def test_numpy_functions_dispatch_to_device_arrays():
    a = cp.arange(4.0)
    for r in (np.add(a, 1), np.sqrt(a), np.sum(a), np.concatenate([a, a]), np.where(a > 1, a, 0)):
        assert isinstance(r, cp.ndarray)
    assert np.add(a, 1).get().tolist() == [1.0, 2.0, 3.0, 4.0]


def test_get_and_asnumpy_copy_to_the_host():
    a = cp.arange(4, dtype=cp.float32)
    h = a.get()
    assert type(h) is np.ndarray and h.dtype == np.float32
    h[0] = 99
    assert float(a[0]) == 0
    assert cp.asnumpy(a[::2]).tolist() == [0, 2]
    assert type(cp.asnumpy(a)) is np.ndarray
    host = np.ones(3)
    assert cp.asnumpy(host) is host
    assert cp.asnumpy([1, 2]).tolist() == [1, 2]


def test_asarray_copies_host_arrays_and_passes_device_arrays():
    host = np.arange(3.0)
    d = cp.asarray(host)
    host[0] = 99
    assert d.get().tolist() == [0.0, 1.0, 2.0]
    assert cp.asarray(d) is d
    assert cp.asarray(d, dtype=d.dtype) is d
    converted = cp.asarray(d, dtype=cp.float32)
    assert converted.dtype == np.float32 and converted is not d
    copied = cp.array(d)
    copied[0] = 5
    assert float(d[0]) == 0
    assert cp.array([[1, 2], [3, 4]], dtype=cp.uint8).get().tolist() == [[1, 2], [3, 4]]


class Foreign:
    """Another library's device array, offered only through ``__cuda_array_interface__``."""

    def __init__(self, base, shape, strides=None):
        self.base = base
        self.__cuda_array_interface__ = {
            "shape": shape,
            "typestr": base.dtype.str,
            "strides": strides,
            "data": (base.data.ptr, False),
            "version": 3,
        }


def test_asarray_shares_memory_offered_by_the_cuda_array_interface_and_array_copies_it():
    base = cp.arange(12, dtype=cp.float32)
    shared = cp.asarray(Foreign(base, (3, 4)))
    assert isinstance(shared, cp.ndarray) and shared.shape == (3, 4) and shared.dtype == np.float32
    assert shared.data.ptr == base.data.ptr
    base[5] = -1
    assert float(shared[1, 1]) == -1
    every_third = cp.asarray(Foreign(base, (4,), strides=(12,)))
    assert every_third.get().tolist() == [0, 3, 6, 9]
    copied = cp.array(Foreign(base, (3, 4)))
    base[0] = 50
    assert float(copied[0, 0]) == 0 and float(shared[0, 0]) == 50
    assert cp.asarray(Foreign(base, (3, 4)), dtype=cp.float64).dtype == np.float64


def test_arrays_over_the_cuda_array_interface_keep_the_producer_alive():
    base = cp.arange(6, dtype=cp.int32)
    producer = Foreign(base, (2, 3))
    alive = weakref.ref(producer)
    view = cp.asarray(producer)[1]
    del producer
    gc.collect()
    assert alive() is not None
    assert view.get().tolist() == [3, 4, 5]
    del view
    gc.collect()
    assert alive() is None


@standin_only
def test_dlpack_reports_host_memory_and_shares_it(monkeypatch):
    monkeypatch.delenv("BRIMLET_STANDIN_DLPACK", raising=False)
    a = cp.arange(4, dtype=cp.float32)
    assert a.__dlpack_device__() == (1, 0)
    h = np.from_dlpack(a)
    h[1] = 42
    assert float(a[1]) == 42
    back = cp.from_dlpack(h)
    back[2] = 7
    assert float(a[2]) == 7
    assert cp.from_dlpack(a).get().tolist() == a.get().tolist()


@standin_only
def test_dlpack_can_report_cuda_memory_as_cupy_does(monkeypatch, two_devices):
    monkeypatch.setenv("BRIMLET_STANDIN_DLPACK", "cuda")
    with cp.cuda.Device(1):
        a = cp.arange(4, dtype=cp.float32)
    assert a.__dlpack_device__() == (2, 1)
    # a host consumer cannot read CUDA memory
    with pytest.raises(BufferError):
        np.from_dlpack(a)
    assert cp.from_dlpack(a).get().tolist() == [0, 1, 2, 3]


# -- memory views ---------------------------------------------------------------------------


def test_unowned_null_pointer_needs_a_device_id():
    with pytest.raises(
        RuntimeError, match=r"^UnownedMemory requires explicit device ID for a null pointer\.$"
    ):
        cp.cuda.UnownedMemory(0, 0, None)
    mem = cp.cuda.UnownedMemory(0, 0, None, 0)
    empty = cp.ndarray((0, 4), cp.float32, cp.cuda.MemoryPointer(mem, 0))
    assert empty.shape == (0, 4) and empty.get().shape == (0, 4)


def test_memptr_view_shares_device_memory():
    base = cp.arange(12, dtype=cp.float32)
    mem = cp.cuda.UnownedMemory(base.data.ptr, 0, base)
    view = cp.ndarray((2, 4), cp.float32, cp.cuda.MemoryPointer(mem, 8))  # from element 2 on
    assert view.data.ptr == base.data.ptr + 8
    assert view.get().tolist() == [[2, 3, 4, 5], [6, 7, 8, 9]]
    view[1, 0] = -1
    base[3] = 100
    assert float(base[6]) == -1
    assert float(view[0, 1]) == 100
    strided = cp.ndarray((3,), cp.float32, cp.cuda.MemoryPointer(mem, 0), strides=(16,))
    assert strided.get().tolist() == [0, 4, 8]


@standin_only
def test_memptr_view_over_host_address_keeps_its_owner_alive():
    def make_view():
        owner = np.arange(6, dtype=np.int32)
        mem = cp.cuda.UnownedMemory(owner.ctypes.data, 0, owner)
        return cp.ndarray((3, 2), cp.int32, cp.cuda.MemoryPointer(mem, 0)), weakref.ref(owner)

    view, owner = make_view()
    part = view[1:]  # a view of the view must keep the memory alive as well
    del view
    gc.collect()
    assert owner() is not None
    part[0, 0] = 40
    assert owner()[2] == 40
    assert part.get().tolist() == [[40, 3], [4, 5]]
    del part
    gc.collect()
    assert owner() is None


# -- devices and streams ----------------------------------------------------------------------


@pytest.fixture
def two_devices(monkeypatch):
    if cp.cuda.runtime.getDeviceCount() < 2:
        monkeypatch.setenv("BRIMLET_STANDIN_DEVICES", "2")
    if cp.cuda.runtime.getDeviceCount() < 2:
        pytest.skip("needs two devices")


def test_device_context_restores_the_previous_device(two_devices):
    assert cp.cuda.get_device_id() == 0
    with cp.cuda.Device(1) as dev:
        assert dev.id == 1 and cp.cuda.Device().id == 1 and cp.cuda.get_device_id() == 1
        assert cp.zeros(1).device.id == 1
        with cp.cuda.Device(0):
            assert cp.cuda.get_device_id() == 0
        assert cp.cuda.get_device_id() == 1
    assert cp.cuda.get_device_id() == 0
    with pytest.raises(KeyError):
        with cp.cuda.Device(1):
            raise KeyError("boom")
    assert cp.cuda.get_device_id() == 0


def test_invalid_device_fails_at_with_not_at_construction():
    count = cp.cuda.runtime.getDeviceCount()
    dev = cp.cuda.Device(count)
    assert dev.id == count
    with pytest.raises(
        cp.cuda.runtime.CUDARuntimeError, match="^cudaErrorInvalidDevice: invalid device ordinal$"
    ):
        with dev:
            pass
    assert cp.cuda.get_device_id() == 0
    cp.cuda.Device(0).synchronize()


def test_streams():
    assert cp.cuda.Stream.null.ptr == 0
    s1, s2 = cp.cuda.Stream(), cp.cuda.Stream()
    assert s1.ptr and s2.ptr and s1.ptr != s2.ptr
    assert cp.cuda.get_current_stream().ptr == 0
    with s1:
        assert cp.cuda.get_current_stream() == s1
        with pytest.raises(KeyError), s2:
            assert cp.cuda.get_current_stream() == s2
            raise KeyError("boom")
        assert cp.cuda.get_current_stream() == s1
    assert cp.cuda.get_current_stream().ptr == 0
    assert s1.synchronize() is None and cp.cuda.Stream.null.synchronize() is None


@pytest.mark.parametrize(
    "wait",
    [
        lambda stream, a: stream.synchronize(),
        lambda stream, a: a.get(),
        lambda stream, a: cp.asnumpy(a),
        lambda stream, a: cp.cuda.Device().synchronize(),
        lambda stream, a: cp.cuda.runtime.deviceSynchronize(),
    ],
    ids=["synchronize", "get", "asnumpy", "device", "runtime"],
)
@pytest.mark.parametrize(
    "work",
    [
        lambda a: a + 1,
        lambda a: a.__setitem__(0, 5),
        lambda a: a.astype(cp.float64),
        lambda a: cp.asarray(np.ones(3)),
        lambda a: cp.zeros(3),
        lambda a: a.fill(2),
        lambda a: cp.RawKernel(COORDS, "coords")((1,), (3,), (a, np.int32(3), np.int32(1))),
    ],
    ids=["kernel", "setitem", "astype", "upload", "zeros", "fill", "raw-kernel"],
)
def test_work_is_done_once_it_is_waited_for(work, wait):
    a = cp.arange(3, dtype=cp.float32)
    stream, other = cp.cuda.Stream(), cp.cuda.Stream()
    other.synchronize()
    with stream:
        stream.synchronize()
        assert stream.done
        work(a)
        if STANDIN:
            # the stand-in has computed it already, but like a GPU counts it as running until it is waited for
            assert not stream.done
        wait(stream, a)
        assert stream.done and other.done


def test_events():
    with pytest.raises(ValueError, match="^Timing must be disabled for interprocess events$"):
        cp.cuda.Event(interprocess=True)
    assert cp.cuda.Event().done  # recorded nowhere yet: it stands for no work
    stream = cp.cuda.Stream()
    with stream:
        cp.arange(3) + 1
    event = stream.record()
    assert isinstance(event, cp.cuda.Event)
    if STANDIN:
        assert not event.done
    event.synchronize()
    assert event.done and stream.done
    assert stream.record(event) is event


# What the second stream may do with memory that work on the first stream wrote (or read): it must be complete,
# or ordered before the second stream's work, by an event, or by the legacy default stream's implicit waits.
@standin_only
@pytest.mark.parametrize("first_reads", [False, True], ids=["after-write", "after-read"])
@pytest.mark.parametrize(
    "first, second, order, ordered",
    [
        ("a", "b", None, False),
        ("a", "b", "event", True),
        ("a", "b", "early-event", False),
        ("a", "b", "synchronize", True),
        ("a", "b", "event-synchronize", True),
        ("null", "a", None, True),
        ("a", "null", None, True),
        ("null", "non-blocking", None, False),
        ("non-blocking", "null", None, False),
    ],
)
def test_work_on_another_stream_must_be_ordered_after_what_it_depends_on(
    first, second, order, ordered, first_reads
):
    from cupy.cuda._state import UnorderedAccess

    streams = {
        "null": cp.cuda.Stream.null,
        "a": cp.cuda.Stream(),
        "b": cp.cuda.Stream(),
        "non-blocking": cp.cuda.Stream(non_blocking=True),
    }
    x = cp.zeros(4, dtype=cp.float32)
    cp.cuda.Device().synchronize()
    early = streams[first].record()
    with streams[first]:
        if first_reads:
            x * 2
        else:
            x[...] = 1
    if order == "event":
        streams[second].wait_event(streams[first].record())
    elif order == "early-event":
        streams[second].wait_event(early)
    elif order == "synchronize":
        streams[first].synchronize()
    elif order == "event-synchronize":
        streams[first].record().synchronize()
    with streams[second]:
        if ordered:
            x += 1  # reads and writes
        else:
            with pytest.raises(UnorderedAccess, match="neither complete nor ordered before it"):
                x += 1
    cp.cuda.Device().synchronize()
    assert x.get().tolist() == [float(not first_reads) + ordered] * 4


@standin_only
def test_a_kernel_reads_through_const_pointers_and_writes_through_others():
    from cupy.cuda._state import UnorderedAccess

    kernel = cp.RawKernel(
        'extern "C" __global__ void twice(const float* src, float* dst) { dst[threadIdx.x] = 2 * src[threadIdx.x]; }',
        "twice",
    )
    src, dst = cp.ones(2, dtype=cp.float32), cp.zeros(2, dtype=cp.float32)
    cp.cuda.Device().synchronize()
    a, b = cp.cuda.Stream(), cp.cuda.Stream()
    with a:
        kernel((1,), (2,), (src, dst))
    with b:
        src + 1  # two streams may read the same memory
        cp.transpose(dst)  # a view is no device work
        for touch in (lambda: dst + 1, lambda: src.fill(0)):
            with pytest.raises(UnorderedAccess):
                touch()


# -- RawKernel ----------------------------------------------------------------------------------

COORDS = r"""
extern "C" __global__ void coords(float* out, int width, int height) {
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    out[y * width + x] += x + 1000.0f * y;
}
"""

VOLUME = r"""
extern "C" __global__ void volume(int* out, int* dims, int w, int h, int d) {
    unsigned int x = blockIdx.x * blockDim.x + threadIdx.x;
    unsigned int y = blockIdx.y * blockDim.y + threadIdx.y;
    unsigned int z = blockIdx.z * blockDim.z + threadIdx.z;
    if (x == 0 && y == 0 && z == 0) {
        dims[0] = gridDim.x; dims[1] = gridDim.y; dims[2] = gridDim.z;
        dims[3] = blockDim.x; dims[4] = blockDim.y; dims[5] = blockDim.z;
    }
    if (x < w && y < h && z < d) out[(z * h + y) * w + x] += 1 + x + 10 * y + 100 * z;
}
"""

SCALARS = r"""
extern "C" __global__ void scalars(double* out, signed char a, unsigned char b, short c,
                                   unsigned short d, int e, unsigned int f, long long g,
                                   unsigned long long h, float i, double j, bool k) {
    out[0] = a; out[1] = b; out[2] = c; out[3] = d; out[4] = e; out[5] = f;
    out[6] = (double)g; out[7] = (double)h; out[8] = i; out[9] = j; out[10] = k ? 1.0 : 0.0;
}
"""

POINTERS = r"""
// Pointer parameters in every spelling the package uses.
extern "C" __global__ void pointers(const float* __restrict__ src, unsigned char* dst,
                                    const void* any, float* maybe, int n) {
    for (int i = 0; i < n; ++i) dst[i] = (unsigned char)__float2int_rn(fminf(fmaxf(src[i], 0.0f), 255.0f));
    dst[n] = any != 0;
    dst[n + 1] = maybe == 0;
}
"""

MATH = r"""
extern "C" __global__ void math(const float* x, float* out, int n) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    float v = x[i];
    float* o = out + 12 * i;
    o[0] = expf(v); o[1] = logf(fabsf(v) + 1.0f); o[2] = powf(fabsf(v), 1.5f);
    o[3] = sqrtf(fabsf(v)); o[4] = floorf(v); o[5] = ceilf(v); o[6] = roundf(v);
    o[7] = __saturatef(v); o[8] = (float)__float2int_rn(v); o[9] = min(v, 0.5f);
    o[10] = (float)max(i, 2); o[11] = rintf(v) + truncf(v) + exp2f(v) + log2f(fabsf(v) + 1.0f);
}
"""

KERNELS = {"coords": COORDS, "volume": VOLUME, "scalars": SCALARS, "pointers": POINTERS, "math": MATH}


@pytest.fixture
def cache_dir(tmp_path, monkeypatch):
    path = tmp_path / "kernel_cache"
    monkeypatch.setenv("CUPY_CACHE_DIR", str(path))
    return path


def test_cuda_check_reports_bad_kernels():
    with pytest.raises(AssertionError, match="undeclared_thing"):
        compile_for_gpu('extern "C" __global__ void k(float* a) { a[0] = undeclared_thing; }', "k")
    with pytest.raises(AssertionError, match='extern "C"'):
        compile_for_gpu("__global__ void k(float* a) { a[0] = 1.0f; }", "k")


@pytest.mark.parametrize(
    "width, height, block",
    [
        (1, 1, (8, 8)),
        (5, 3, (8, 8)),
        (17, 33, (16, 4)),
        (33, 2, (32,)),
        (64, 16, (16, 16, 1)),
    ],
)
def test_2d_launch_covers_images_the_grid_does_not_divide(width, height, block):
    kernel = cp.RawKernel(COORDS, "coords")
    out = cp.zeros((height, width), cp.float32)
    grid = (
        (width + block[0] - 1) // block[0],
        (height + (block[1] if len(block) > 1 else 1) - 1) // (block[1] if len(block) > 1 else 1),
    )
    kernel(grid, block, (out, np.int32(width), np.int32(height)))
    ys, xs = np.mgrid[:height, :width]
    np.testing.assert_array_equal(out.get(), xs + 1000.0 * ys)  # every pixel exactly once


@pytest.mark.parametrize(
    "shape, grid, block",
    [
        ((3, 5, 7), (2, 3, 3), (4, 2, 1)),
        ((4, 4, 4), (1, 1, 2), (4, 4, 2)),
        ((2, 9, 5), (5, 1, 1), (1, 16, 2)),
    ],
)
def test_3d_launch_runs_each_thread_once_with_its_indices(shape, grid, block):
    d, h, w = shape
    out = cp.zeros(shape, cp.int32)
    dims = cp.zeros(6, cp.int32)
    cp.RawKernel(VOLUME, "volume")(grid, block, (out, dims, np.int32(w), np.int32(h), np.int32(d)))
    zs, ys, xs = np.mgrid[:d, :h, :w]
    np.testing.assert_array_equal(out.get(), 1 + xs + 10 * ys + 100 * zs)
    assert dims.get().tolist() == list(grid) + list(block)


def test_scalar_arguments_arrive_at_their_c_types():
    out = cp.zeros(11, cp.float64)
    args = (
        out,
        np.int8(-7),
        np.uint8(250),
        np.int16(-30000),
        np.uint16(65000),
        np.int32(-2_000_000_000),
        np.uint32(4_000_000_000),
        -(2**40),
        np.uint64(2**50),
        np.float32(0.5),
        -2.25,
        True,
    )
    cp.RawKernel(SCALARS, "scalars")((1,), (1,), args)
    assert out.get().tolist() == [
        -7,
        250,
        -30000,
        65000,
        -2_000_000_000,
        4_000_000_000,
        -(2**40),
        2**50,
        0.5,
        -2.25,
        1.0,
    ]


def test_pointer_arguments_views_and_null():
    src = cp.asarray(np.array([-3.0, 0.5, 1.5, 2.5, 300.0, 7.0], np.float32))
    dst = cp.full(8, 9, cp.uint8)
    kernel = cp.RawKernel(POINTERS, "pointers")
    # A view passes the address of its first element; None passes NULL.
    kernel((1,), (1,), (src[1:], dst, cp.zeros(1, cp.int64), None, np.int32(5)))
    assert dst.get().tolist() == [0, 2, 2, 255, 7, 1, 1, 9]
    kernel((1,), (1,), (src, dst[2:], cp.zeros(3, cp.uint8), src, np.int32(1)))
    assert dst.get().tolist() == [0, 2, 0, 1, 0, 1, 1, 9]


def test_math_functions_match_numpy():
    x = np.array([-2.5, -1.5, -0.4, 0.0, 0.5, 1.5, 2.5, 3.7], np.float32)
    out = cp.zeros((len(x), 12), cp.float32)
    cp.RawKernel(MATH, "math")((2,), (4,), (cp.asarray(x), out, np.int32(len(x))))
    a = np.abs(x)
    expect = np.stack(
        [
            np.exp(x),
            np.log(a + 1),
            a**1.5,
            np.sqrt(a),
            np.floor(x),
            np.ceil(x),
            np.sign(x) * np.floor(a + 0.5),
            np.clip(x, 0, 1),
            np.rint(x),
            np.minimum(x, 0.5),
            np.maximum(np.arange(len(x)), 2),
            np.rint(x) + np.trunc(x) + np.exp2(x) + np.log2(a + 1),
        ],
        axis=1,
    )
    np.testing.assert_allclose(out.get(), expect, rtol=1e-5, atol=1e-6)


@standin_only
@pytest.mark.parametrize(
    "index, value, declared, given",
    [
        (1, 5, "int", "long long (Python int)"),
        (1, np.int64(5), "int", "long long (numpy.int64)"),
        (1, np.float32(5), "int", "float (numpy.float32)"),
        (1, True, "int", "bool (Python bool)"),
        (1, None, "int", "NULL pointer"),
        (1, cp.zeros(1, cp.int32), "int", "int*"),
        (2, 0.5, "float", "double (Python float)"),
        (2, np.float64(0.5), "float", "double (numpy.float64)"),
        (0, cp.zeros(4, cp.float64), "float*", "double*"),
        (0, cp.zeros(4, cp.uint8), "float*", "unsigned char*"),
        (0, 7, "float*", "long long (Python int)"),
        (0, np.zeros(4, np.float32), "float*", "unsupported ndarray"),
    ],
    ids=[
        "py int for int",
        "int64 for int",
        "float32 for int",
        "bool for int",
        "None for int",
        "array for int",
        "py float for float",
        "float64 for float",
        "float64 array for float*",
        "uint8 array for float*",
        "int for float*",
        "host array for float*",
    ],
)
def test_arguments_of_another_c_type_are_refused(index, value, declared, given):
    kernel = cp.RawKernel(
        r"""
        extern "C" __global__ void fill(float* out, int n, float value) {
            for (int i = 0; i < n; ++i) out[i] = value;
        }""",
        "fill",
    )
    out = cp.full(4, 3, cp.float32)
    args = [out, np.int32(4), np.float32(1.5)]
    args[index] = value
    name = ["out", "n", "value"][index]
    with pytest.raises(
        TypeError,
        match=re.escape(
            f"RawKernel 'fill' argument #{index} '{name}' is declared '{declared}' but was given {given}"
        ),
    ):
        kernel((1,), (1,), tuple(args))
    assert out.get().tolist() == [3, 3, 3, 3]  # nothing ran
    kernel((1,), (1,), (out, np.int32(4), np.float32(1.5)))
    assert out.get().tolist() == [1.5] * 4


@standin_only
@pytest.mark.parametrize(
    "args", [(), (cp.zeros(1, cp.float32),), (cp.zeros(1, cp.float32), np.int32(1), np.int32(2))]
)
def test_wrong_argument_count_is_refused(args):
    kernel = cp.RawKernel('extern "C" __global__ void two(float* a, int n) { a[0] = n; }', "two")
    with pytest.raises(TypeError, match=rf"RawKernel 'two' takes 2 arguments \({len(args)} given\)"):
        kernel((1,), (1,), args)


def test_launch_shape_must_be_tuples():
    kernel = cp.RawKernel('extern "C" __global__ void one(float* a) { a[0] = 1; }', "one")
    for grid, block in [(1, (1,)), ((1,), 1), ([1], (1,)), ((1,), [1])]:
        with pytest.raises(TypeError, match="incorrect type"):
            kernel(grid, block, (None,))
    a = cp.zeros(1, cp.float32)
    kernel((1,), (1,), [a])  # the arguments may come as a list
    assert float(a[0]) == 1


def run_volume(grid, block):
    out = cp.zeros((1, 1, 1), cp.int32)
    seen = cp.zeros(6, cp.int32)
    cp.RawKernel(VOLUME, "volume")(grid, block, (out, seen, np.int32(1), np.int32(1), np.int32(1)))
    return seen.get().tolist(), out.get().tolist()


def test_launch_shape_is_padded_to_three_entries_and_extra_ones_are_cut():
    assert run_volume((2, 1, 1, 9), (3, 1, 1, 5)) == ([2, 1, 1, 3, 1, 1], [[[1]]])
    assert run_volume((2,), (3, 1)) == ([2, 1, 1, 3, 1, 1], [[[1]]])


EMPTY_EXTENTS = pytest.mark.parametrize(
    "grid, block",
    [((0,), (1,)), ((1, 0), (1,)), ((1, 1, 0), (1,)), ((1,), (0,)), ((1,), (4, 0)), ((-3, 2), (2,))],
    ids=["grid x", "grid y", "grid z", "block x", "block y", "negative"],
)


@standin_only
@EMPTY_EXTENTS
def test_launch_with_an_empty_extent_is_refused_as_cuda_refuses_it(grid, block):
    with pytest.raises(cp.cuda.runtime.CUDARuntimeError, match="invalid configuration argument"):
        run_volume(grid, block)


@pytest.mark.skipif(STANDIN, reason="real CuPy only: the stand-in refuses what CuPy quietly raises to 1")
@EMPTY_EXTENTS
def test_cupy_launches_an_empty_extent_as_one(grid, block):
    seen, out = run_volume(grid, block)
    assert min(seen) >= 1 and out == [[[1]]]


def test_void_pointer_takes_any_array():
    kernel = cp.RawKernel(
        r"""
        extern "C" __global__ void poke(void* p) { ((unsigned char*)p)[0] = 0x7f; }""",
        "poke",
    )
    for dtype in (cp.uint8, cp.int32, cp.float64):
        a = cp.zeros(2, dtype)
        kernel((1,), (1,), (a,))
        assert a.view(cp.uint8)[0].item() == 0x7F


def test_invalid_launch_configuration():
    kernel = cp.RawKernel('extern "C" __global__ void one(float* a) { a[0] = 1; }', "one")
    for grid, block in [((1,), (32, 32, 2)), ((1,), (2048,)), ((1, 70000), (1,))]:
        with pytest.raises(cp.cuda.driver.CUDADriverError):
            kernel(grid, block, (cp.zeros(1, cp.float32),))


def test_options_must_be_a_tuple():
    with pytest.raises(TypeError):
        cp.RawKernel(COORDS, "coords", options=["-DX=1"])
    kernel = cp.RawKernel(
        r"""
        extern "C" __global__ void k(float* a) { a[0] = SCALE; }""",
        "k",
        options=("-DSCALE=3.0f",),
    )
    a = cp.zeros(1, cp.float32)
    kernel((1,), (1,), (a,))
    assert float(a[0]) == 3.0


def test_compile_errors_raise_compile_exception(cache_dir):
    kernel = cp.RawKernel('extern "C" __global__ void bad(float* a) { a[0] = undeclared_thing; }', "bad")
    with pytest.raises(cp.cuda.compiler.CompileException, match="undeclared_thing"):
        kernel.compile()
    assert not any(p.name.endswith(".tmp") for p in cache_dir.glob("*"))


def test_missing_kernel_name_is_a_driver_error(cache_dir):
    with pytest.raises(cp.cuda.driver.CUDADriverError):
        cp.RawKernel(COORDS, "nope")((1,), (1,), ())
    with pytest.raises(cp.cuda.driver.CUDADriverError):  # not extern "C": the name is mangled
        cp.RawKernel("__global__ void plain(float* a) { a[0] = 1; }", "plain").compile()


def test_kernel_attributes():
    kernel = cp.RawKernel(COORDS, "coords", ("-DX=1",))
    assert (kernel.code, kernel.name, kernel.options) == (COORDS, "coords", ("-DX=1",))


def snapshot(directory):
    return {p.name: (p.stat().st_ino, p.stat().st_mtime_ns) for p in Path(directory).iterdir()}


RUN_COORDS = textwrap.dedent("""
    import numpy as np, cupy as cp, sys
    src = open(sys.argv[1]).read()
    out = cp.zeros((3, 5), cp.float32)
    cp.RawKernel(src, 'coords')((1, 1), (8, 8), (out, np.int32(5), np.int32(3)))
    assert out.get()[2, 4] == 2004.0
""")


def run_in_subprocesses(tmp_path, source, count):
    script = tmp_path / "run.py"
    script.write_text(RUN_COORDS)
    src = tmp_path / "coords.cu"
    src.write_text(source)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    procs = [
        subprocess.Popen(
            [sys.executable, str(script), str(src)],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        for _ in range(count)
    ]
    for p in procs:
        output = p.communicate(timeout=120)[0]
        assert p.returncode == 0, output


def test_compiled_kernels_are_cached_on_disk(cache_dir, tmp_path):
    out = cp.zeros((3, 5), cp.float32)
    cp.RawKernel(COORDS, "coords")((1, 1), (8, 8), (out, np.int32(5), np.int32(3)))
    first = snapshot(cache_dir)
    assert first
    cp.RawKernel(COORDS, "coords")((1, 1), (8, 8), (out, np.int32(5), np.int32(3)))
    run_in_subprocesses(tmp_path, COORDS, 1)
    assert snapshot(cache_dir) == first  # neither this process nor another compiled again
    cp.RawKernel(COORDS + "// changed\n", "coords").compile()
    assert len(snapshot(cache_dir)) > len(first)


def test_parallel_processes_share_the_cache_safely(cache_dir, tmp_path):
    run_in_subprocesses(tmp_path, COORDS + "// parallel\n", 4)
    files = snapshot(cache_dir)
    assert files and not any(name.endswith(".tmp") for name in files)


SPELLINGS = {
    "launch bounds": r"""
        extern "C" __global__ void __launch_bounds__(256) spelled(float* out, int n) {
            if (threadIdx.x < n) out[threadIdx.x] = n;
        }""",
    "extern block, comments": r"""
        extern "C" {
        __device__ __forceinline__ float twice(float v) { return 2.0f * v; }
        __global__ void spelled(float* /* out, int m */ out,  // the image
                                const int n) {
            if (threadIdx.x < n) out[threadIdx.x] = twice(n) / 2.0f;
        }
        }""",
    "declared before defined": r"""
        extern "C" __global__ void spelled(float* __restrict__ out, int n);
        extern "C" __global__ void spelled(float* __restrict__ out, int n) {
            if (threadIdx.x < n) out[threadIdx.x] = (float)n;
        }""",
}


@pytest.mark.parametrize("code", SPELLINGS.values(), ids=SPELLINGS.keys())
def test_kernel_declaration_spellings(code):
    kernel = cp.RawKernel(code, "spelled")
    out = cp.zeros(4, cp.float32)
    kernel((1,), (4,), (out, np.int32(3)))
    assert out.get().tolist() == [3, 3, 3, 0]
    if STANDIN:
        with pytest.raises(TypeError, match="argument #1 'n' is declared 'int'"):
            kernel((1,), (4,), (out, 3))


@pytest.mark.parametrize(
    "name, code",
    [*KERNELS.items(), *(("spelled", c) for c in SPELLINGS.values())],
    ids=[*KERNELS, *SPELLINGS],
)
def test_test_kernels_compile_for_the_gpu(name, code):
    compile_for_gpu(code, name)
