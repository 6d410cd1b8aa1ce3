"""cupy.RawKernel on the host: CUDA C compiled by the host C++ compiler.

The kernel source is compiled as C++ behind a prelude that supplies what CUDA's
device compiler provides (execution-space qualifiers, the built-in index
variables, vector types, the math intrinsics kernels use), plus a generated
launcher that runs every thread of the grid in turn, x fastest. Shared memory
and __syncthreads are deliberately absent: a sequential launch cannot honour
them, so a kernel that needs them fails to compile instead of computing garbage.

Arguments are marshalled by CuPy's rules (array -> pointer to its first element,
None -> NULL, NumPy scalar -> its own C type, Python int -> long long, float ->
double, bool -> bool). A GPU launch takes whatever bytes it is given, so an
argument of the wrong C type silently corrupts it; here the declared parameter
types are read from the source and any mismatch is refused with a TypeError.
"""

import ctypes
import hashlib
import operator
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import threading

import numpy

from ._core import ndarray
from .cuda import _state, driver, runtime
from .cuda._memory import MemoryPointer
from .cuda.compiler import CompileException

_PRELUDE_VERSION = "1"


def _vector_types():
    # CUDA's vector types with its alignments; the 3-element ones are unaligned.
    bases = [
        ("char", "signed char", 1),
        ("uchar", "unsigned char", 1),
        ("short", "short", 2),
        ("ushort", "unsigned short", 2),
        ("int", "int", 4),
        ("uint", "unsigned int", 4),
        ("long", "long", 8),
        ("ulong", "unsigned long", 8),
        ("longlong", "long long", 8),
        ("ulonglong", "unsigned long long", 8),
        ("float", "float", 4),
        ("double", "double", 8),
    ]
    fields = "xyzw"
    out = []
    for short, ctype, size in bases:
        for n in (1, 2, 3, 4):
            if n in (1, 3):
                align = ""
            else:
                align = f" __attribute__((aligned({min(size * n, 16)})))"
            name = f"{short}{n}"
            members = ", ".join(fields[:n])
            params = ", ".join(f"{ctype} {f}" for f in fields[:n])
            values = ", ".join(fields[:n])
            out.append(f"struct{align} {name} {{ {ctype} {members}; }};")
            out.append(f"static inline {name} make_{name}({params}) {{ {name} v = {{{values}}}; return v; }}")
    return "\n".join(out)


_PRELUDE = (
    r"""// brimlet host stand-in prelude, version """
    + _PRELUDE_VERSION
    + r"""
#include <math.h>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <climits>
#include <tuple>
#include <type_traits>

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __restrict__ __restrict
#define __launch_bounds__(...)
#define __align__(n) __attribute__((aligned(n)))

"""
    + _vector_types()
    + r"""

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int x_ = 1, unsigned int y_ = 1, unsigned int z_ = 1)
        : x(x_), y(y_), z(z_) {}
};
static thread_local uint3 threadIdx;
static thread_local uint3 blockIdx;
static thread_local dim3 blockDim;
static thread_local dim3 gridDim;
static const int warpSize = 32;

template <class T> static inline T __ldg(const T* p) { return *p; }

static inline float min(float a, float b) { return fminf(a, b); }
static inline float max(float a, float b) { return fmaxf(a, b); }
static inline double min(double a, double b) { return fmin(a, b); }
static inline double max(double a, double b) { return fmax(a, b); }
template <class A, class B>
static inline typename std::enable_if<std::is_integral<A>::value && std::is_integral<B>::value,
                                      typename std::common_type<A, B>::type>::type
min(A a, B b) { typedef typename std::common_type<A, B>::type T; return (T)a < (T)b ? (T)a : (T)b; }
template <class A, class B>
static inline typename std::enable_if<std::is_integral<A>::value && std::is_integral<B>::value,
                                      typename std::common_type<A, B>::type>::type
max(A a, B b) { typedef typename std::common_type<A, B>::type T; return (T)a > (T)b ? (T)a : (T)b; }

static inline float __saturatef(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }
static inline float rsqrtf(float x) { return 1.0f / sqrtf(x); }
static inline double rsqrt(double x) { return 1.0 / sqrt(x); }
static inline float __fdividef(float a, float b) { return a / b; }
static inline float fdividef(float a, float b) { return a / b; }
// glibc declares these names without exporting them, so they are spelled as macros.
#define __expf expf
#define __exp10f exp10f
#define __logf logf
#define __log2f log2f
#define __log10f log10f
#define __powf powf
#define __sinf sinf
#define __cosf cosf
#define __tanf tanf
static inline float __fadd_rn(float a, float b) { return a + b; }
static inline float __fsub_rn(float a, float b) { return a - b; }
static inline float __fmul_rn(float a, float b) { return a * b; }
static inline float __fdiv_rn(float a, float b) { return a / b; }
static inline float __fmaf_rn(float a, float b, float c) { return fmaf(a, b, c); }
static inline float __frcp_rn(float x) { return 1.0f / x; }

// Float-to-integer conversions saturate and send NaN to 0, as the GPU does.
template <class I, class F> static inline I __brimlet_sat(F x) {
    if (x != x) return 0;
    if (x <= (F)std::numeric_limits<I>::min()) return std::numeric_limits<I>::min();
    if (x >= (F)std::numeric_limits<I>::max()) return std::numeric_limits<I>::max();
    return (I)x;
}
static inline int __float2int_rn(float x) { return __brimlet_sat<int>(rintf(x)); }
static inline int __float2int_rz(float x) { return __brimlet_sat<int>(truncf(x)); }
static inline int __float2int_rd(float x) { return __brimlet_sat<int>(floorf(x)); }
static inline int __float2int_ru(float x) { return __brimlet_sat<int>(ceilf(x)); }
static inline unsigned int __float2uint_rn(float x) { return __brimlet_sat<unsigned int>(rintf(x)); }
static inline unsigned int __float2uint_rz(float x) { return __brimlet_sat<unsigned int>(truncf(x)); }
static inline int __double2int_rn(double x) { return __brimlet_sat<int>(rint(x)); }
static inline float __int2float_rn(int x) { return (float)x; }
static inline float __uint2float_rn(unsigned int x) { return (float)x; }
static inline int __float_as_int(float x) { int i; std::memcpy(&i, &x, 4); return i; }
static inline unsigned int __float_as_uint(float x) { unsigned int i; std::memcpy(&i, &x, 4); return i; }
static inline float __int_as_float(int i) { float x; std::memcpy(&x, &i, 4); return x; }
static inline float __uint_as_float(unsigned int i) { float x; std::memcpy(&x, &i, 4); return x; }
static inline int __mul24(int a, int b) { return a * b; }
static inline unsigned int __umul24(unsigned int a, unsigned int b) { return a * b; }
static inline int __popc(unsigned int x) { return __builtin_popcount(x); }
static inline int __clz(int x) { return x ? __builtin_clz((unsigned int)x) : 32; }
static inline int __ffs(int x) { return __builtin_ffs(x); }

// A launch runs its threads one after another, so plain read-modify-write is atomic.
template <class T> static inline T atomicAdd(T* p, T v) { T old = *p; *p = old + v; return old; }
template <class T> static inline T atomicSub(T* p, T v) { T old = *p; *p = old - v; return old; }
template <class T> static inline T atomicMin(T* p, T v) { T old = *p; *p = v < old ? v : old; return old; }
template <class T> static inline T atomicMax(T* p, T v) { T old = *p; *p = v > old ? v : old; return old; }
template <class T> static inline T atomicExch(T* p, T v) { T old = *p; *p = v; return old; }
template <class T> static inline T atomicCAS(T* p, T cmp, T v) { T old = *p; if (old == cmp) *p = v; return old; }

namespace __brimlet {
template <class F> struct params;
template <class... A> struct params<void (*)(A...)> { typedef std::tuple<A...> type; };
template <class F, std::size_t I>
using param_t = typename std::tuple_element<I, typename params<F>::type>::type;
}
"""
)

_LAUNCHER = r"""
extern "C" __attribute__((visibility("default")))
void __brimlet_launch_{name}(const unsigned int* dims, void** args) {{
    typedef decltype(&{name}) F;
{unpack}
    gridDim = dim3(dims[0], dims[1], dims[2]);
    blockDim = dim3(dims[3], dims[4], dims[5]);
    for (unsigned int bz = 0; bz < dims[2]; ++bz)
    for (unsigned int by = 0; by < dims[1]; ++by)
    for (unsigned int bx = 0; bx < dims[0]; ++bx) {{
        blockIdx.x = bx; blockIdx.y = by; blockIdx.z = bz;
        for (unsigned int tz = 0; tz < dims[5]; ++tz)
        for (unsigned int ty = 0; ty < dims[4]; ++ty)
        for (unsigned int tx = 0; tx < dims[3]; ++tx) {{
            threadIdx.x = tx; threadIdx.y = ty; threadIdx.z = tz;
            {name}({call});
        }}
    }}
}}
"""

# -- the kernel's declared parameters ------------------------------------------------------

_COMMENTS = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
_QUALIFIERS = {"const", "volatile", "__restrict__", "__restrict", "restrict", "register"}
_KEYWORDS = {"unsigned", "signed", "char", "short", "int", "long", "float", "double", "bool", "void"}

# C type -> (kind, size): the representation an argument must have.
_REPRESENTATION = {
    "bool": ("b", 1),
    "char": ("i", 1),
    "signed char": ("i", 1),
    "unsigned char": ("u", 1),
    "short": ("i", 2),
    "unsigned short": ("u", 2),
    "int": ("i", 4),
    "unsigned int": ("u", 4),
    "long": ("i", 8),
    "unsigned long": ("u", 8),
    "long long": ("i", 8),
    "unsigned long long": ("u", 8),
    "float": ("f", 4),
    "double": ("f", 8),
    "size_t": ("u", 8),
    "ptrdiff_t": ("i", 8),
    "int8_t": ("i", 1),
    "uint8_t": ("u", 1),
    "int16_t": ("i", 2),
    "uint16_t": ("u", 2),
    "int32_t": ("i", 4),
    "uint32_t": ("u", 4),
    "int64_t": ("i", 8),
    "uint64_t": ("u", 8),
}
for _short, _ctype in (
    ("char", "signed char"),
    ("uchar", "unsigned char"),
    ("short", "short"),
    ("ushort", "unsigned short"),
    ("int", "int"),
    ("uint", "unsigned int"),
    ("long", "long"),
    ("ulong", "unsigned long"),
    ("longlong", "long long"),
    ("ulonglong", "unsigned long long"),
    ("float", "float"),
    ("double", "double"),
):
    for _n in (1, 2, 3, 4):
        _REPRESENTATION[f"{_short}{_n}"] = _REPRESENTATION[_ctype]  # as a pointee: the component
_VECTOR_TYPES = {k for k in _REPRESENTATION if k[-1] in "1234" and not k.endswith("_t")}

_CTYPES = {
    ("b", 1): ctypes.c_bool,
    ("i", 1): ctypes.c_int8,
    ("u", 1): ctypes.c_uint8,
    ("i", 2): ctypes.c_int16,
    ("u", 2): ctypes.c_uint16,
    ("i", 4): ctypes.c_int32,
    ("u", 4): ctypes.c_uint32,
    ("i", 8): ctypes.c_int64,
    ("u", 8): ctypes.c_uint64,
    ("f", 4): ctypes.c_float,
    ("f", 8): ctypes.c_double,
}

_DTYPE_CTYPE = {
    "bool": "bool",
    "int8": "signed char",
    "uint8": "unsigned char",
    "int16": "short",
    "uint16": "unsigned short",
    "int32": "int",
    "uint32": "unsigned int",
    "int64": "long long",
    "uint64": "unsigned long long",
    "float16": "__half",
    "float32": "float",
    "float64": "double",
    "complex64": "complex<float>",
    "complex128": "complex<double>",
}


class _Param:
    def __init__(self, index, name, base, pointer, read_only=False):
        self.index = index
        self.name = name
        self.base = base  # canonical C type of the value or of the pointee
        self.pointer = pointer  # levels of indirection
        self.read_only = read_only  # a pointer to const: the kernel only reads through it

    @property
    def ctype(self):
        return self.base + "*" * self.pointer

    def describe(self):
        return f"#{self.index}" + (f" '{self.name}'" if self.name else "")


def _canonical(words):
    if len(words) == 1 and words[0] not in _KEYWORDS:
        return words[0]
    unsigned = "unsigned" in words
    longs = words.count("long")
    if "char" in words:
        return "unsigned char" if unsigned else ("signed char" if "signed" in words else "char")
    if "short" in words:
        return "unsigned short" if unsigned else "short"
    if "double" in words:
        return "long double" if longs else "double"
    for word in ("float", "bool", "void"):
        if word in words:
            return word
    if longs >= 2:
        return "unsigned long long" if unsigned else "long long"
    if longs == 1:
        return "unsigned long" if unsigned else "long"
    return "unsigned int" if unsigned else "int"


def _split_params(text):
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "(<[":
            depth += 1
        elif ch in ")>]":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts]


def _parse_params(code, name):
    """The parameters of ``__global__ void name(...)`` in ``code``, or None if absent."""
    src = _COMMENTS.sub(" ", code)
    pattern = re.compile(
        r"\b__global__\b(?:\s+|\s*__launch_bounds__\s*\([^)]*\)\s*|[\w\s*])*?"
        r"\bvoid\b(?:\s+|\s*__launch_bounds__\s*\([^)]*\)\s*)*\b" + re.escape(name) + r"\s*\("
    )
    m = pattern.search(src)
    if m is None:
        return None
    depth, i = 1, m.end()
    while depth and i < len(src):
        depth += {"(": 1, ")": -1}.get(src[i], 0)
        i += 1
    text = src[m.end() : i - 1].strip()
    if not text or text == "void":
        return []
    params = []
    for index, part in enumerate(_split_params(text)):
        tokens = re.findall(r"[A-Za-z_]\w*|\*|\[", part.split("=")[0])
        pointer = tokens.count("*") + tokens.count("[")
        words = [t for t in tokens if t not in ("*", "[") and t not in _QUALIFIERS]
        pname = None
        if len(words) >= 2 and words[-1] not in _KEYWORDS:
            pname = words.pop()
        read_only = bool(pointer) and "const" in tokens[: tokens.index("*") if "*" in tokens else len(tokens)]
        params.append(_Param(index, pname, _canonical(words), pointer, read_only))
    return params


# -- compilation -----------------------------------------------------------------------------


def _cache_dir():
    return os.environ.get("CUPY_CACHE_DIR") or os.path.join(os.path.expanduser("~"), ".cupy", "kernel_cache")


def _compiler():
    cxx = os.environ.get("CXX")
    if cxx:
        return shlex.split(cxx)
    for candidate in ("c++", "g++", "clang++"):
        if shutil.which(candidate):
            return [candidate]
    raise RuntimeError("no C++ compiler found for the CuPy stand-in (set CXX)")


def _host_options(options):
    # Keep what means something to a host compiler; the GPU code-generation flags do not.
    out, take_next = [], False
    for opt in options:
        if take_next:
            out.append(opt)
            take_next = False
        elif opt in ("-D", "-U", "-I", "--define-macro", "--undefine-macro", "--include-path"):
            out.append(
                {"--define-macro": "-D", "--undefine-macro": "-U", "--include-path": "-I"}.get(opt, opt)
            )
            take_next = True
        elif opt.startswith(("-D", "-U", "-I")):
            out.append(opt)
        elif opt.startswith(("--define-macro=", "--undefine-macro=", "--include-path=")):
            flag = {"--define-macro": "-D", "--undefine-macro": "-U", "--include-path": "-I"}[
                opt.split("=", 1)[0]
            ]
            out.append(flag + opt.split("=", 1)[1])
    return out


def _source(code, name, params):
    parts = [_PRELUDE, '#line 1 "kernel.cu"\n', code, "\n"]
    if params is not None:
        unpack = "\n".join(
            f"    __brimlet::param_t<F, {i}> a{i} = *static_cast<__brimlet::param_t<F, {i}>*>(args[{i}]);"
            for i in range(len(params))
        )
        call = ", ".join(f"a{i}" for i in range(len(params)))
        parts += ['#line 1 "launcher"\n', _LAUNCHER.format(name=name, unpack=unpack, call=call)]
    return "".join(parts)


def _build(source, command, options, code, name):
    """Compile ``source`` into the cache (once per content) and return the library path."""
    key = hashlib.sha256(
        "\0".join([_PRELUDE_VERSION, source, name, repr(tuple(options)), repr(command)]).encode()
    ).hexdigest()
    directory = _cache_dir()
    path = os.path.join(directory, f"{key}.host.so")
    if os.path.exists(path):
        return path
    os.makedirs(directory, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="cupy-standin-") as tmp:
        src_path = os.path.join(tmp, "kernel.cpp")
        with open(src_path, "w") as f:
            f.write(source)
        fd, tmp_lib = tempfile.mkstemp(dir=directory, prefix=f".{key}.", suffix=".tmp")
        os.close(fd)
        try:
            proc = subprocess.run(
                command
                + [
                    "-O2",
                    "-shared",
                    "-fPIC",
                    "-fno-semantic-interposition",
                    "-std=c++17",
                    *_host_options(options),
                    src_path,
                    "-o",
                    tmp_lib,
                ],
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
            )
            if proc.returncode != 0:
                raise CompileException(proc.stdout, code, name, options, "host-c++")
            # Publish atomically: other processes see no file or a whole one.
            os.replace(tmp_lib, path)
        finally:
            if os.path.exists(tmp_lib):
                os.unlink(tmp_lib)
    return path


# -- argument marshalling ----------------------------------------------------------------------


def _arg_ctype(arg):
    """The C type CuPy would give ``arg``, or None if it cannot be passed at all."""
    if isinstance(arg, ndarray):
        return _DTYPE_CTYPE.get(arg.dtype.name, arg.dtype.name) + "*"
    if arg is None:
        return "NULL pointer"
    if isinstance(arg, numpy.generic):  # before float: numpy.float64 is a float
        return f"{_DTYPE_CTYPE.get(arg.dtype.name, arg.dtype.name)} (numpy.{arg.dtype.name})"
    if isinstance(arg, bool):
        return "bool (Python bool)"
    if isinstance(arg, int):
        return "long long (Python int)"
    if isinstance(arg, float):
        return "double (Python float)"
    if isinstance(arg, complex):
        return "complex<double> (Python complex)"
    if isinstance(arg, MemoryPointer):
        return "void* (MemoryPointer)"
    return None


def _arg_representation(arg):
    if isinstance(arg, numpy.generic):
        dt = arg.dtype
        return ("b", 1) if dt.kind == "b" else (dt.kind, dt.itemsize)
    if isinstance(arg, bool):
        return ("b", 1)
    if isinstance(arg, int):
        return ("i", 8)
    if isinstance(arg, float):
        return ("f", 8)
    return None


def _launch_dims(label, dims):
    """A launch shape as CuPy reads it: a tuple (an int is refused), padded with 1 or cut to three entries.

    An entry below 1 is refused as CUDA refuses a launch with an empty extent ("invalid configuration
    argument"). CuPy itself raises such entries to 1 before it launches, which hides the mistake and runs a block
    over data that is not there; here it fails, so that callers skip the launch for empty inputs."""
    if not isinstance(dims, tuple):
        raise TypeError(f"Argument '{label}' has incorrect type (expected tuple, got {type(dims).__name__})")
    dims = (dims + (1, 1))[:3]
    if len(dims) < 3:
        raise IndexError("tuple index out of range")
    dims = tuple(operator.index(d) for d in dims)
    if min(dims) < 1:
        raise runtime.CUDARuntimeError(runtime.errorInvalidConfiguration)
    return dims


class RawKernel:
    """User-defined kernel from raw CUDA C source; see the module docstring."""

    def __init__(
        self,
        code,
        name,
        options=(),
        backend="nvrtc",
        *,
        translate_cucomplex=False,
        enable_cooperative_groups=False,
        jitify=False,
    ):
        if not isinstance(code, str):
            raise TypeError(f"Argument 'code' has incorrect type (expected str, got {type(code).__name__})")
        if not isinstance(name, str):
            raise TypeError(f"Argument 'name' has incorrect type (expected str, got {type(name).__name__})")
        if not isinstance(options, tuple):
            raise TypeError(
                f"Argument 'options' has incorrect type (expected tuple, got {type(options).__name__})"
            )
        self.code = code
        self.name = name
        self.options = options
        self.backend = backend
        self.translate_cucomplex = translate_cucomplex
        self.enable_cooperative_groups = enable_cooperative_groups
        self.jitify = jitify
        self._lock = threading.Lock()
        self._launch = None
        self._params = None

    def __repr__(self):
        return f"<RawKernel {self.name!r}>"

    def compile(self, log_stream=None):
        """Compile now instead of at the first launch."""
        self._function()

    def _function(self):
        with self._lock:
            if self._launch is not None:
                return self._launch
            command = _compiler()
            params = _parse_params(self.code, self.name)
            if params is None:
                # Surface errors in the source first, as the device compiler would.
                _build(_source(self.code, self.name, None), command, self.options, self.code, self.name)
                raise driver.CUDADriverError(driver.CUDA_ERROR_NOT_FOUND)
            path = _build(_source(self.code, self.name, params), command, self.options, self.code, self.name)
            lib = ctypes.CDLL(path)
            try:
                getattr(lib, self.name)  # the launch needs an extern "C" symbol, as on CuPy
            except AttributeError:
                raise driver.CUDADriverError(driver.CUDA_ERROR_NOT_FOUND) from None
            launch = getattr(lib, f"__brimlet_launch_{self.name}")
            launch.argtypes = [ctypes.POINTER(ctypes.c_uint), ctypes.c_void_p]
            launch.restype = None
            self._lib = lib
            self._params = params
            self._launch = launch
            return launch

    def _refuse(self, param, declared, arg):
        given = _arg_ctype(arg) or f"unsupported {type(arg).__name__}"
        return TypeError(
            f"RawKernel '{self.name}' argument {param.describe()} is declared "
            f"'{declared}' but was given {given}; pass "
            + (
                "a cupy.ndarray of the pointee type or None"
                if param.pointer
                else "a NumPy scalar of the declared type"
            )
        )

    def _marshal(self, param, arg):
        if param.pointer:
            if arg is None:
                return ctypes.c_void_p(None)
            if isinstance(arg, MemoryPointer):
                return ctypes.c_void_p(arg.ptr)
            if not isinstance(arg, ndarray):
                raise self._refuse(param, param.ctype, arg)
            if param.pointer == 1 and param.base in _REPRESENTATION:
                dt = arg.dtype
                have = ("b", 1) if dt.kind == "b" else (dt.kind, dt.itemsize)
                if have != _REPRESENTATION[param.base]:
                    raise self._refuse(param, param.ctype, arg)
            return ctypes.c_void_p(arg.data.ptr)
        if isinstance(arg, ndarray) or arg is None or isinstance(arg, MemoryPointer):
            raise self._refuse(param, param.ctype, arg)
        if _arg_ctype(arg) is None:
            raise TypeError(f"Unsupported type {type(arg)}")
        want = _REPRESENTATION.get(param.base)
        if want is None or param.base in _VECTOR_TYPES:
            raise TypeError(
                f"RawKernel '{self.name}' argument {param.describe()} has type "
                f"'{param.ctype}', which the host stand-in cannot pass by value"
            )
        if _arg_representation(arg) != want:
            raise self._refuse(param, param.ctype, arg)
        value = arg.item() if isinstance(arg, numpy.generic) else arg
        if type(arg) is int and not (-(2**63) <= arg < 2**63):
            raise OverflowError(f"Python int too large to convert to long long: {arg}")
        return _CTYPES[want](value)

    def __call__(self, grid, block, args, *, shared_mem=0, stream=None, enable_cooperative_groups=False):
        grid = _launch_dims("grid", grid)
        block = _launch_dims("block", block)
        if not isinstance(args, (tuple, list)):
            raise TypeError(f"Unsupported type {type(args)}")
        if (
            grid[0] > 2**31 - 1
            or max(grid[1:]) > 65535
            or block[0] > 1024
            or block[1] > 1024
            or block[2] > 64
            or block[0] * block[1] * block[2] > 1024
        ):
            raise driver.CUDADriverError(driver.CUDA_ERROR_INVALID_VALUE)
        launch = self._function()
        params = self._params
        if len(args) != len(params):
            raise TypeError(
                f"RawKernel '{self.name}' takes {len(params)} argument"
                f"{'' if len(params) == 1 else 's'} ({len(args)} given)"
            )
        values = [self._marshal(p, a) for p, a in zip(params, args)]
        # the launch is device work on the stream: it reads what its pointers point to, and writes through those
        # not declared const
        reads, writes = [], []
        for p, a in zip(params, args):
            if not p.pointer or a is None:
                continue
            memory = a._a if isinstance(a, ndarray) else (a.ptr, a.ptr + 1)
            reads.append(memory)
            if not p.read_only:
                writes.append(memory)
        _state.access(reads=reads, writes=writes, stream=stream, what=f"RawKernel '{self.name}'")
        pointers = (ctypes.c_void_p * max(len(values), 1))(*[ctypes.addressof(v) for v in values])
        dims = (ctypes.c_uint * 6)(*grid, *block)
        launch(dims, ctypes.cast(pointers, ctypes.c_void_p))
