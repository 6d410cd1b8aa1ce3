"""CuPy's module-level routines, computed by NumPy on the stand-in's host memory."""

import numpy

from . import _core
from ._core import _apply_ufunc, _arg, _call, _launch, _made, _unsupported, _wrap, ndarray
from .cuda import _state

_UFUNCS = (
    "add",
    "subtract",
    "multiply",
    "divide",
    "true_divide",
    "floor_divide",
    "power",
    "float_power",
    "remainder",
    "mod",
    "fmod",
    "divmod",
    "negative",
    "positive",
    "absolute",
    "fabs",
    "sign",
    "sqrt",
    "cbrt",
    "square",
    "reciprocal",
    "exp",
    "exp2",
    "expm1",
    "log",
    "log2",
    "log10",
    "log1p",
    "sin",
    "cos",
    "tan",
    "arcsin",
    "arccos",
    "arctan",
    "arctan2",
    "sinh",
    "cosh",
    "tanh",
    "arcsinh",
    "arccosh",
    "arctanh",
    "hypot",
    "deg2rad",
    "rad2deg",
    "degrees",
    "radians",
    "floor",
    "ceil",
    "trunc",
    "rint",
    "maximum",
    "minimum",
    "fmax",
    "fmin",
    "isnan",
    "isinf",
    "isfinite",
    "signbit",
    "copysign",
    "logical_and",
    "logical_or",
    "logical_xor",
    "logical_not",
    "bitwise_and",
    "bitwise_or",
    "bitwise_xor",
    "invert",
    "bitwise_not",
    "left_shift",
    "right_shift",
    "equal",
    "not_equal",
    "less",
    "less_equal",
    "greater",
    "greater_equal",
    "matmul",
    "conjugate",
    "conj",
)


def _make_ufunc(npufunc, name):
    def ufunc(*args, **kwargs):
        return _apply_ufunc(npufunc, args, kwargs)

    ufunc.__name__ = ufunc.__qualname__ = name
    ufunc.__doc__ = f"Elementwise ``{name}`` on device arrays."
    ufunc.nin = npufunc.nin
    ufunc.nout = npufunc.nout
    return ufunc


for _name in _UFUNCS:
    globals()[_name] = _make_ufunc(getattr(numpy, _name), _name)
abs = absolute  # noqa: F821

_ROUTINES = (
    "concatenate",
    "stack",
    "vstack",
    "hstack",
    "dstack",
    "column_stack",
    "expand_dims",
    "squeeze",
    "transpose",
    "moveaxis",
    "swapaxes",
    "reshape",
    "ravel",
    "flip",
    "fliplr",
    "flipud",
    "broadcast_to",
    "tile",
    "repeat",
    "pad",
    "roll",
    "rot90",
    "argmax",
    "argmin",
    "sum",
    "prod",
    "mean",
    "std",
    "var",
    "median",
    "average",
    "amax",
    "amin",
    "max",
    "min",
    "any",
    "all",
    "nonzero",
    "count_nonzero",
    "flatnonzero",
    "argwhere",
    "cumsum",
    "cumprod",
    "dot",
    "vdot",
    "inner",
    "outer",
    "tensordot",
    "einsum",
    "allclose",
    "isclose",
    "array_equal",
    "unique",
    "diff",
    "take",
    "take_along_axis",
    "searchsorted",
    "meshgrid",
    "tril",
    "triu",
    "diag",
    "trace",
    "nan_to_num",
    "percentile",
    "quantile",
    "histogram",
    "bincount",
    "interp",
    "cross",
    "atleast_1d",
    "atleast_2d",
    "atleast_3d",
    "split",
    "array_split",
    "broadcast_arrays",
    "real",
    "imag",
)


def _make_routine(npfunc, name):
    def routine(*args, **kwargs):
        return _call(npfunc, args, kwargs)

    routine.__name__ = routine.__qualname__ = name
    routine.__doc__ = f"``{name}`` on device arrays."
    return routine


for _name in _ROUTINES:
    globals()[_name] = _make_routine(getattr(numpy, _name), _name)
del _name


def around(a, decimals=0, out=None):
    return _apply_ufunc(
        numpy.round, (a,), {"decimals": decimals, "out": out} if out is not None else {"decimals": decimals}
    )


round = around


def clip(a, a_min, a_max, out=None):
    if not isinstance(a, ndarray):
        # CuPy calls the argument's own clip: NumPy's for a host array, which stays on the host
        return a.clip(a_min, a_max, out=out)
    if a_min is None and a_max is None:
        raise ValueError("array_clip: must set either max or min")
    kwargs = {} if out is None else {"out": out}
    return _apply_ufunc(numpy.clip, (a, a_min, a_max), kwargs)


def where(condition, x=None, y=None):
    if (x is None) != (y is None):
        raise ValueError("Must give either both or neither of x and y")
    if x is None:
        return nonzero(condition)  # noqa: F821
    return _apply_ufunc(numpy.where, (condition, x, y), {})


def argsort(a, axis=-1, kind=None):
    # CuPy's sort is stable whatever ``kind`` says.
    return _call(numpy.argsort, (a,), {"axis": axis, "kind": "stable"})


def sort(a, axis=-1, kind=None):
    return _call(numpy.sort, (a,), {"axis": axis, "kind": "stable"})


def shares_memory(a, b, max_work=None):
    return numpy.shares_memory(_arg(a), _arg(b), max_work)


def may_share_memory(a, b, max_work=None):
    return numpy.may_share_memory(_arg(a), _arg(b), max_work)


def isscalar(element):
    return numpy.isscalar(element)


def ndim(a):
    return a.ndim if isinstance(a, ndarray) else numpy.ndim(a)


def shape(a):
    return a.shape if isinstance(a, ndarray) else numpy.shape(a)


def size(a, axis=None):
    return a.shape[axis] if axis is not None else a.size


def result_type(*arrays_and_dtypes):
    return numpy.result_type(*[a.dtype if isinstance(a, ndarray) else a for a in arrays_and_dtypes])


def get_array_module(*args):
    import cupy

    for a in args:
        if isinstance(a, ndarray):
            return cupy
    return numpy


# -- creation -----------------------------------------------------------------------------


def empty(shape, dtype=float, order="C"):
    return _wrap(numpy.empty(shape, dtype, order))


def zeros(shape, dtype=float, order="C"):
    stamp = _state.issue()
    return _made(_wrap(numpy.zeros(shape, dtype, order)), stamp)


def ones(shape, dtype=float, order="C"):
    stamp = _state.issue()
    return _made(_wrap(numpy.ones(shape, dtype, order)), stamp)


def full(shape, fill_value, dtype=None, order="C"):
    stamp = _state.issue()
    return _made(_wrap(numpy.full(shape, _core._operand(fill_value), dtype, order)), stamp)


def _like_template(a):
    if isinstance(a, ndarray):
        return a._a
    return numpy.asarray(a)


def empty_like(a, dtype=None, order="K", subok=None, shape=None):
    return _wrap(numpy.empty_like(_like_template(a), dtype, order, shape=shape))


def zeros_like(a, dtype=None, order="K", subok=None, shape=None):
    stamp = _state.issue()
    return _made(_wrap(numpy.zeros_like(_like_template(a), dtype, order, shape=shape)), stamp)


def ones_like(a, dtype=None, order="K", subok=None, shape=None):
    stamp = _state.issue()
    return _made(_wrap(numpy.ones_like(_like_template(a), dtype, order, shape=shape)), stamp)


def full_like(a, fill_value, dtype=None, order="K", subok=None, shape=None):
    stamp = _state.issue()
    return _made(
        _wrap(numpy.full_like(_like_template(a), _core._operand(fill_value), dtype, order, shape=shape)),
        stamp,
    )


def arange(start, stop=None, step=1, dtype=None):
    return _call(numpy.arange, (start, stop, step), {"dtype": dtype})


def linspace(start, stop, num=50, endpoint=True, retstep=False, dtype=None, axis=0):
    return _call(numpy.linspace, (start, stop, num, endpoint, retstep, dtype, axis), {})


def eye(N, M=None, k=0, dtype=float, order="C"):
    stamp = _state.issue()
    return _made(_wrap(numpy.eye(N, M, k, dtype, order)), stamp)


def identity(n, dtype=float):
    stamp = _state.issue()
    return _made(_wrap(numpy.identity(n, dtype)), stamp)


def _host_tree(obj):
    if isinstance(obj, ndarray):
        return obj._a
    if isinstance(obj, (list, tuple)):
        return [_host_tree(v) for v in obj]
    return obj


def _from_cuda_array_interface(obj):
    """A view of the memory that ``obj`` describes by ``__cuda_array_interface__``.

    On a GPU that is device memory; the stand-in's producers give host addresses.
    The view holds ``obj``, so the memory outlives every array made from it.
    """
    from .cuda._memory import MemoryPointer, UnownedMemory

    iface = obj.__cuda_array_interface__
    if iface.get("mask") is not None:
        raise ValueError("CuPy currently does not support masked arrays.")
    shape = tuple(iface["shape"])
    dtype = numpy.dtype(iface["typestr"])
    strides = iface.get("strides")
    ptr = iface["data"][0]
    nbytes = dtype.itemsize * int(numpy.prod(shape, dtype=numpy.int64))
    # an empty array may come with a null pointer, which belongs to no device: it is taken as the current one's
    mem = UnownedMemory(ptr, nbytes, obj, -1 if nbytes else _state.current_device_id())
    return ndarray(shape, dtype, MemoryPointer(mem, 0), None if strides is None else tuple(strides))


def array(obj, dtype=None, copy=True, order="K", subok=False, ndmin=0, *, blocking=False):
    if not isinstance(obj, ndarray) and hasattr(obj, "__cuda_array_interface__"):
        # device memory of another library: shared, or copied when a copy is asked for
        obj = _from_cuda_array_interface(obj)
    if isinstance(obj, ndarray):
        if copy is False or copy is None:
            r = numpy.array(obj._a, dtype=dtype, copy=None, order=order, ndmin=ndmin)
            if r is obj._a:
                return obj
            return _made(_wrap(r, obj._dev), _launch(obj))
        stamp = _launch(obj)
        return _made(
            _wrap(numpy.array(obj._a, dtype=dtype, copy=True, order=order, ndmin=ndmin), obj._dev), stamp
        )
    # Anything else lives on the host and is copied to the device.
    stamp = _state.issue()
    return _made(_wrap(numpy.array(_host_tree(obj), dtype=dtype, copy=True, order=order, ndmin=ndmin)), stamp)


def asarray(a, dtype=None, order=None, *, blocking=False):
    # device arrays, and device memory offered through __cuda_array_interface__, are not copied
    shared = isinstance(a, ndarray) or hasattr(a, "__cuda_array_interface__")
    return array(a, dtype=dtype, copy=not shared, order=order or "K")


def asanyarray(a, dtype=None, order=None, *, blocking=False):
    return asarray(a, dtype, order)


def ascontiguousarray(a, dtype=None):
    if not isinstance(a, ndarray):
        raise TypeError(f"Argument 'a' has incorrect type (expected cupy.ndarray, got {type(a).__name__})")
    r = numpy.ascontiguousarray(a._a, dtype=dtype)
    return a if r is a._a else _made(_wrap(r, a._dev), _launch(a))


def copy(a, order="K"):
    if not isinstance(a, ndarray):
        raise _unsupported(a)
    stamp = _launch(a)
    return _made(_wrap(numpy.array(a._a, order=order, copy=True), a._dev), stamp)


def asnumpy(a, stream=None, order="C", out=None, *, blocking=True):
    if isinstance(a, ndarray):
        return a.get(stream=stream, order=order, out=out, blocking=blocking)
    host = numpy.asarray(a, order=order)
    if out is not None:
        out[...] = host
        return out
    return host


def from_dlpack(x, *, device=None, copy=None):
    """Import an array through DLPack.

    CuPy takes only CUDA producers. Here "device" memory is host memory, so the
    stand-in's own arrays and producers that report CPU memory are what it takes;
    anything that claims to live on a real GPU cannot exist on this machine.
    """
    if isinstance(x, ndarray):
        return _wrap(x._a.view(), x._dev)
    if not hasattr(x, "__dlpack_device__"):
        raise TypeError(f"{type(x)} does not support the DLPack protocol")
    device_type, _ = x.__dlpack_device__()
    if int(device_type) not in (1, 3):
        raise TypeError(f"the host stand-in cannot import DLPack device type {int(device_type)}")
    return _wrap(numpy.from_dlpack(x))


# -- files ----------------------------------------------------------------------------------


def save(file, arr, allow_pickle=None):
    numpy.save(file, asnumpy(arr), allow_pickle=True if allow_pickle is None else allow_pickle)


class NpzFile:
    """An .npz archive whose members come out as device arrays."""

    def __init__(self, npz_file):
        self.npz_file = npz_file
        self.files = npz_file.files

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __getitem__(self, key):
        return array(self.npz_file[key])

    def __contains__(self, key):
        return key in self.npz_file

    def __iter__(self):
        return iter(self.files)

    def close(self):
        self.npz_file.close()


def load(file, mmap_mode=None, allow_pickle=None):
    obj = numpy.load(file, mmap_mode=mmap_mode, allow_pickle=False if allow_pickle is None else allow_pickle)
    if isinstance(obj, numpy.ndarray):
        return array(obj)
    if isinstance(obj, numpy.lib.npyio.NpzFile):
        return NpzFile(obj)
    return obj


def _current_device():
    return _state.current_device_id()


__all__ = [n for n in list(globals()) if not n.startswith("_") and n not in ("numpy", "ndarray")]
