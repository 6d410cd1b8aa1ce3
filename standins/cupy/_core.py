"""The stand-in's ndarray: an array in "device" memory that is really host memory.

It wraps a NumPy array but is not one, so that code which mixes host and device
arrays by mistake fails here the way it fails on a GPU: implicit conversion to
NumPy is refused, host arrays are refused as operands, and results are always
device arrays (reductions give 0-d arrays, never Python or NumPy scalars).
"""

import ctypes
import numbers
import operator
import os

import numpy

from .cuda import _state
from .cuda._device import Device
from .cuda._memory import Memory, MemoryPointer, UnownedMemory

_IMPLICIT_CONVERSION = (
    "Implicit conversion to a NumPy array is not allowed. "
    "Please use `.get()` to construct a NumPy array explicitly."
)

# Values a device operation accepts next to device arrays: Python and NumPy scalars.
_SCALAR_TYPES = (numbers.Number, numpy.generic)


def _errstate():
    # A GPU computes 1/0 and sqrt(-1) silently; NumPy would warn.
    return numpy.errstate(all="ignore")


def _wrap(a, device_id=None):
    out = ndarray.__new__(ndarray)
    out._a = a
    out._dev = _state.current_device_id() if device_id is None else device_id
    out._memptr = None
    return out


def _result(r, device_id=None):
    """Turn what NumPy returned into what CuPy returns."""
    if isinstance(r, numpy.ndarray):
        return _wrap(r, device_id)
    if isinstance(r, (numpy.generic, bool, int, float, complex)):
        return _wrap(numpy.asarray(r), device_id)
    if isinstance(r, tuple):
        return tuple(_result(x, device_id) for x in r)
    if isinstance(r, list):
        return [_result(x, device_id) for x in r]
    return r


def _unsupported(x):
    return TypeError(f"Unsupported type {type(x)}")


def _fill_value(value):
    """A value that fills an array: a scalar, or a NumPy array holding one (CuPy's ``fill``)."""
    if isinstance(value, numpy.ndarray):
        if value.shape != ():
            raise ValueError("non-scalar numpy.ndarray cannot be used for fill")
        return value.item()
    if not isinstance(value, _SCALAR_TYPES):
        raise _unsupported(value)
    return value


def _operand(x):
    """An operand of an elementwise operation: a device array or a scalar."""
    if isinstance(x, ndarray):
        return x._a
    if isinstance(x, _SCALAR_TYPES) or x is None:
        return x
    raise _unsupported(x)


def _arg(x):
    """Any other argument: device arrays unwrapped, sequences walked, host arrays refused."""
    if isinstance(x, ndarray):
        return x._a
    if isinstance(x, numpy.ndarray):
        raise _unsupported(x)
    if isinstance(x, (list, tuple)):
        return type(x)(_arg(v) for v in x)
    return x


def _out(kwargs):
    out = kwargs.get("out")
    if out is None:
        return None
    if isinstance(out, tuple):
        for o in out:
            if not isinstance(o, ndarray):
                raise _unsupported(o)
        kwargs["out"] = tuple(o._a for o in out)
        return out if len(out) > 1 else out[0]
    if not isinstance(out, ndarray):
        raise TypeError(f"Output arrays must be cupy.ndarray, not {type(out)}")
    kwargs["out"] = out._a
    return out


def _arrays(*trees):
    """The device arrays among arguments, looking into lists, tuples and dicts."""
    found = []

    def walk(x):
        if isinstance(x, ndarray):
            found.append(x._a)
        elif isinstance(x, (list, tuple)):
            for v in x:
                walk(v)
        elif isinstance(x, dict):
            for v in x.values():
                walk(v)

    for tree in trees:
        walk(tree)
    return found


def _launch(reads=(), writes=()):
    """One piece of device work on the current stream; see cuda._state.access."""
    return _state.access(reads=_arrays(reads), writes=_arrays(writes))


def _made(result, stamp):
    """New arrays that work `stamp` wrote."""
    _state.produced(_arrays(result), stamp)
    return result


def _apply_ufunc(ufunc, inputs, kwargs, method="__call__"):
    stamp = _launch((inputs, kwargs.get("where")), kwargs.get("out"))
    inputs = [_operand(x) for x in inputs]
    out = _out(kwargs)
    if "where" in kwargs:
        kwargs["where"] = _operand(kwargs["where"])
    with _errstate():
        r = getattr(ufunc, method)(*inputs, **kwargs)
    if out is not None:
        return out
    return _made(_result(r), stamp)


def _call(func, args, kwargs, device_id=None, operand=None):
    reads = (operand, args, {k: v for k, v in kwargs.items() if k != "out"})
    if kwargs.get("out") is not None:
        _launch(reads, kwargs["out"])
    args = [_arg(a) for a in args]
    out = _out(kwargs)
    kwargs = {k: _arg(v) for k, v in kwargs.items()}
    with _errstate():
        r = func(*args, **kwargs)
    if out is not None:
        return out
    result = _result(r, device_id)
    roots = {id(_state._root(a)) for a in _arrays(reads)}
    if all(id(_state._root(a)) in roots for a in _arrays(result)):
        return result  # views of the operands (a reshape, a transpose): no device work
    return _made(result, _launch(reads))


def _normalize_shape(shape):
    if isinstance(shape, (int, numpy.integer)):
        shape = (shape,)
    shape = tuple(operator.index(n) for n in shape)
    for n in shape:
        if n < 0:
            raise ValueError("negative dimensions are not allowed")
    return shape


def _contiguous_strides(shape, itemsize, order):
    strides = [0] * len(shape)
    step = itemsize
    dims = range(len(shape) - 1, -1, -1) if order == "C" else range(len(shape))
    for i in dims:
        strides[i] = step
        step *= max(shape[i], 1)
    return tuple(strides)


def _index(key, shape):
    """Translate an index for NumPy; integer-array indices wrap around as on CuPy."""
    if not isinstance(key, tuple):
        key = (key,)
    items = []
    for k in key:
        if isinstance(k, ndarray):
            k = k._a
        elif isinstance(k, list):
            k = numpy.asarray(_arg(k))
        items.append(k)

    def width(k):
        if k is None or isinstance(k, (bool, numpy.bool_)):
            return 0
        if isinstance(k, numpy.ndarray) and k.dtype == numpy.bool_:
            return k.ndim
        return 1

    explicit = sum(width(k) for k in items if k is not Ellipsis)
    dim = 0
    for i, k in enumerate(items):
        if k is Ellipsis:
            dim += len(shape) - explicit
            continue
        if isinstance(k, numpy.ndarray) and k.dtype.kind in "iu" and dim < len(shape) and shape[dim] > 0:
            items[i] = numpy.mod(k, shape[dim])
        dim += width(k)
    return tuple(items)


class _Flags:
    __slots__ = ("c_contiguous", "f_contiguous", "owndata")

    def __init__(self, c, f, own):
        self.c_contiguous = c
        self.f_contiguous = f
        self.owndata = own

    def __getitem__(self, name):
        key = {
            "C_CONTIGUOUS": "c_contiguous",
            "C": "c_contiguous",
            "F_CONTIGUOUS": "f_contiguous",
            "F": "f_contiguous",
            "OWNDATA": "owndata",
        }[name]
        return getattr(self, key)

    def __repr__(self):
        return (
            f"  C_CONTIGUOUS : {self.c_contiguous}\n"
            f"  F_CONTIGUOUS : {self.f_contiguous}\n"
            f"  OWNDATA : {self.owndata}"
        )


def _binary(ufunc, reflected=False):
    def op(self, other):
        if not isinstance(other, (ndarray,) + _SCALAR_TYPES):
            return NotImplemented
        if reflected:
            return _apply_ufunc(ufunc, (other, self), {})
        return _apply_ufunc(ufunc, (self, other), {})

    return op


def _inplace(ufunc):
    def op(self, other):
        if not isinstance(other, (ndarray,) + _SCALAR_TYPES):
            return NotImplemented
        _apply_ufunc(ufunc, (self, other), {"out": self})
        return self

    return op


def _unary(ufunc):
    def op(self):
        return _apply_ufunc(ufunc, (self,), {})

    return op


def _method(name):
    def method(self, *args, **kwargs):
        return _call(getattr(self._a, name), args, kwargs, self._dev, self)

    method.__name__ = name
    return method


class ndarray:
    """Multi-dimensional array in the memory of a (stand-in) CUDA device."""

    __slots__ = ("_a", "_dev", "_memptr", "__weakref__")
    __array_priority__ = 100

    def __init__(self, shape, dtype=float, memptr=None, strides=None, order="C"):
        shape = _normalize_shape(shape)
        dtype = numpy.dtype(dtype)
        if order not in ("C", "F"):
            raise TypeError("order not understood")
        self._dev = _state.current_device_id()
        self._memptr = None
        if memptr is None and strides is None:
            self._a = numpy.empty(shape, dtype, order)
            return
        if strides is None:
            strides = _contiguous_strides(shape, dtype.itemsize, order)
        strides = tuple(int(s) for s in strides)
        if len(strides) != len(shape):
            raise ValueError("strides must have the same length as shape")
        if 0 in shape:
            lo = hi = 0
        else:
            lo = sum((n - 1) * s for n, s in zip(shape, strides) if s < 0)
            hi = sum((n - 1) * s for n, s in zip(shape, strides) if s > 0) + dtype.itemsize
        if memptr is None:
            memptr = MemoryPointer(Memory(hi - lo), -lo)
        # A view over memory someone else owns (no size check, as on CuPy): the
        # ctypes buffer carries the MemoryPointer, which holds the owner, and
        # every NumPy view made from this array keeps the buffer alive.
        buf = (ctypes.c_char * (hi - lo)).from_address(memptr.ptr + lo)
        buf._brimlet_memptr = memptr
        self._a = numpy.ndarray(shape, dtype, buffer=buf, offset=-lo, strides=strides)
        self._memptr = memptr
        self._dev = memptr.device_id

    # -- conversion to the host -------------------------------------------------

    def __array__(self, dtype=None, copy=None):
        raise TypeError(_IMPLICIT_CONVERSION)

    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        from . import _functions

        handled = getattr(_functions, ufunc.__name__, None)
        if handled is None or method not in ("__call__", "reduce", "accumulate", "outer", "at"):
            return NotImplemented
        return _apply_ufunc(ufunc, inputs, kwargs, method)

    def __array_function__(self, func, types, args, kwargs):
        import cupy

        module = cupy
        for part in func.__module__.split(".")[1:]:
            module = getattr(module, part, None)
            if module is None:
                return NotImplemented
        impl = getattr(module, func.__name__, None)
        if impl is None or impl is func:
            return NotImplemented
        for t in types:
            if not issubclass(t, (ndarray, numpy.ndarray)):
                return NotImplemented
        return impl(*args, **kwargs)

    def get(self, stream=None, order="C", out=None, blocking=True):
        with Device(self._dev):
            # the copy runs on the array's device, on the stream after everything already queued there
            _state.access(reads=[self._a], stream=stream, what="a copy to the host")
            if blocking:
                # and is waited for
                _state.complete(stream)
        if out is not None:
            if not isinstance(out, numpy.ndarray):
                raise TypeError("Only numpy.ndarray can be obtained from cupy.ndarray")
            if out.shape != self.shape:
                raise ValueError("Shape mismatch")
            numpy.copyto(out, self._a, casting="no")
            return out
        return numpy.array(self._a, order=order, copy=True)

    def set(self, arr, stream=None):
        if not isinstance(arr, numpy.ndarray):
            raise TypeError(f"Only numpy.ndarray can be set to cupy.ndarray, not {type(arr)}")
        if arr.shape != self.shape:
            raise ValueError(f"Shape mismatch. Old shape: {self.shape}, new shape: {arr.shape}")
        if arr.dtype != self.dtype:
            raise TypeError(f"{arr.dtype} array cannot be set to {self.dtype} array")
        _state.access(writes=[self._a], stream=stream, what="a copy from the host")
        numpy.copyto(self._a, arr)

    def tolist(self):
        return self.get().tolist()

    def item(self, *args):
        return self.get().item(*args)

    # -- attributes --------------------------------------------------------------

    shape = property(lambda self: self._a.shape)
    dtype = property(lambda self: self._a.dtype)
    ndim = property(lambda self: self._a.ndim)
    size = property(lambda self: self._a.size)
    nbytes = property(lambda self: self._a.nbytes)
    itemsize = property(lambda self: self._a.itemsize)
    strides = property(lambda self: self._a.strides)
    T = property(lambda self: _wrap(self._a.T, self._dev))
    real = property(lambda self: _wrap(self._a.real, self._dev))
    imag = property(lambda self: _wrap(self._a.imag, self._dev))

    @property
    def flags(self):
        f = self._a.flags
        return _Flags(f.c_contiguous, f.f_contiguous, self._memptr is None and self._a.base is None)

    @property
    def device(self):
        return Device(self._dev)

    @property
    def data(self):
        if self._memptr is not None:
            return self._memptr
        # the address may reach another library (TensorRT), whose work on this memory is then kept account of
        _state.track(self._a)
        mem = UnownedMemory(self._a.ctypes.data, self._a.nbytes, self._a, self._dev)
        return MemoryPointer(mem, 0)

    def __dlpack_device__(self):
        # This memory really is host memory, and consumers are told so, unless the process asks for arrays that
        # say what CuPy's say, (kDLCUDA, device): then a consumer that can only read host memory must refuse
        # them, or copy, as it has to on a GPU machine.
        if _reports_cuda():
            return (2, self._dev)
        return (1, 0)

    def __dlpack__(self, *, stream=None, max_version=None, dl_device=None, copy=None):
        if _reports_cuda():
            # a capsule of host memory labelled CUDA would fool its consumer either way
            raise BufferError(
                "arrays that report CUDA memory are not exported through DLPack by the stand-in"
            )
        # Work finishes before each call returns, so there is no stream to order with.
        kwargs = {}
        if max_version is not None:
            kwargs["max_version"] = max_version
        if dl_device is not None:
            kwargs["dl_device"] = dl_device
        if copy is not None:
            kwargs["copy"] = copy
        return self._a.__dlpack__(**kwargs)

    # -- shape and copies ------------------------------------------------------------

    def astype(self, dtype, order="K", casting=None, subok=None, copy=True):
        dtype = numpy.dtype(dtype)
        if not copy and dtype == self.dtype:
            return self
        stamp = _launch(self)
        return _made(_wrap(self._a.astype(dtype, order=order, casting=casting or "unsafe"), self._dev), stamp)

    def copy(self, order="C"):
        stamp = _launch(self)
        return _made(_wrap(self._a.copy(order=order), self._dev), stamp)

    def __copy__(self):
        return self.copy()

    def __deepcopy__(self, memo):
        return self.copy()

    def __reduce__(self):
        return (_rebuild, (self.get(),))

    def view(self, dtype=None, array_class=None):
        a = self._a.view() if dtype is None else self._a.view(dtype)
        return _wrap(a, self._dev)

    def reshape(self, *shape, order="C"):
        return _wrap(self._a.reshape(*shape, order=order), self._dev)

    def transpose(self, *axes):
        return _wrap(self._a.transpose(*axes), self._dev)

    def fill(self, value):
        _launch(value, self)
        if isinstance(value, ndarray):
            # a device value is broadcast over the array by a kernel
            with _errstate():
                self._a[...] = value._a
            return
        self._a.fill(_fill_value(value))

    def clip(self, min=None, max=None, out=None):
        from ._functions import clip

        return clip(self, min, max, out=out)

    def __len__(self):
        if not self._a.shape:
            raise TypeError("len() of unsized object")
        return self._a.shape[0]

    def __iter__(self):
        if not self._a.shape:
            raise TypeError("iteration over a 0-d array")
        return (self[i] for i in range(self._a.shape[0]))

    def __getitem__(self, key):
        key = _index(key, self._a.shape)
        r = self._a[key]
        if not isinstance(r, numpy.ndarray):
            # All-integer index: CuPy gives a 0-d view, not a scalar.
            r = self._a[key + (Ellipsis,)]
        if _state._root(r) is not _state._root(self._a):
            # an advanced index gathers into a new array: a kernel
            _made(r, _launch((self, key)))
        return _wrap(r, self._dev)

    def __setitem__(self, key, value):
        _launch((key, value), self)
        key = _index(key, self._a.shape)
        if isinstance(value, ndarray):
            value = value._a
        elif any(isinstance(k, numpy.ndarray) for k in key):
            # an integer or boolean array index scatters a value that CuPy first copies to the device
            value = numpy.asarray(_arg(value) if isinstance(value, (list, tuple)) else value, self.dtype)
        else:
            # any other index fills a view, which takes only scalars
            value = _fill_value(value)
        with _errstate():
            self._a[key] = value

    def __contains__(self, value):
        return bool((self == value).any())

    # -- scalars and text ---------------------------------------------------------------

    def __bool__(self):
        return bool(self.get())

    def __int__(self):
        return int(self.get())

    def __float__(self):
        return float(self.get())

    def __complex__(self):
        return complex(self.get())

    def __repr__(self):
        return repr(self._a)

    def __str__(self):
        return str(self._a)

    def __format__(self, fmt):
        return format(self._a, fmt)

    __hash__ = None

    # -- arithmetic ---------------------------------------------------------------------

    __add__ = _binary(numpy.add)
    __radd__ = _binary(numpy.add, True)
    __iadd__ = _inplace(numpy.add)
    __sub__ = _binary(numpy.subtract)
    __rsub__ = _binary(numpy.subtract, True)
    __isub__ = _inplace(numpy.subtract)
    __mul__ = _binary(numpy.multiply)
    __rmul__ = _binary(numpy.multiply, True)
    __imul__ = _inplace(numpy.multiply)
    __truediv__ = _binary(numpy.true_divide)
    __rtruediv__ = _binary(numpy.true_divide, True)
    __itruediv__ = _inplace(numpy.true_divide)
    __floordiv__ = _binary(numpy.floor_divide)
    __rfloordiv__ = _binary(numpy.floor_divide, True)
    __ifloordiv__ = _inplace(numpy.floor_divide)
    __mod__ = _binary(numpy.remainder)
    __rmod__ = _binary(numpy.remainder, True)
    __imod__ = _inplace(numpy.remainder)
    __pow__ = _binary(numpy.power)
    __rpow__ = _binary(numpy.power, True)
    __ipow__ = _inplace(numpy.power)
    __matmul__ = _binary(numpy.matmul)
    __rmatmul__ = _binary(numpy.matmul, True)
    __and__ = _binary(numpy.bitwise_and)
    __rand__ = _binary(numpy.bitwise_and, True)
    __iand__ = _inplace(numpy.bitwise_and)
    __or__ = _binary(numpy.bitwise_or)
    __ror__ = _binary(numpy.bitwise_or, True)
    __ior__ = _inplace(numpy.bitwise_or)
    __xor__ = _binary(numpy.bitwise_xor)
    __rxor__ = _binary(numpy.bitwise_xor, True)
    __ixor__ = _inplace(numpy.bitwise_xor)
    __lshift__ = _binary(numpy.left_shift)
    __rlshift__ = _binary(numpy.left_shift, True)
    __ilshift__ = _inplace(numpy.left_shift)
    __rshift__ = _binary(numpy.right_shift)
    __rrshift__ = _binary(numpy.right_shift, True)
    __irshift__ = _inplace(numpy.right_shift)
    __divmod__ = _binary(numpy.divmod)
    __rdivmod__ = _binary(numpy.divmod, True)
    __lt__ = _binary(numpy.less)
    __le__ = _binary(numpy.less_equal)
    __gt__ = _binary(numpy.greater)
    __ge__ = _binary(numpy.greater_equal)
    __eq__ = _binary(numpy.equal)
    __ne__ = _binary(numpy.not_equal)
    __neg__ = _unary(numpy.negative)
    __pos__ = _unary(numpy.positive)
    __abs__ = _unary(numpy.absolute)
    __invert__ = _unary(numpy.invert)

    # -- reductions and the rest, delegated --------------------------------------------------

    for _name in (
        "sum",
        "prod",
        "mean",
        "var",
        "std",
        "max",
        "min",
        "argmax",
        "argmin",
        "any",
        "all",
        "cumsum",
        "cumprod",
        "squeeze",
        "flatten",
        "ravel",
        "swapaxes",
        "nonzero",
        "round",
        "conj",
        "dot",
        "take",
        "repeat",
        "diagonal",
        "trace",
    ):
        locals()[_name] = _method(_name)
    del _name

    def argsort(self, axis=-1, kind=None):
        # CuPy's sort is stable whatever ``kind`` says.
        stamp = _launch(self)
        return _made(_wrap(numpy.argsort(self._a, axis=axis, kind="stable"), self._dev), stamp)

    def sort(self, axis=-1, kind=None):
        _launch(self, self)
        self._a.sort(axis=axis, kind="stable")


def _reports_cuda():
    """BRIMLET_STANDIN_DLPACK=cuda: arrays report CUDA memory through __dlpack_device__, as CuPy's do."""
    return os.environ.get("BRIMLET_STANDIN_DLPACK", "").lower() == "cuda"


def _rebuild(host):
    return _wrap(numpy.array(host))
