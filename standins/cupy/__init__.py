"""Host stand-in for CuPy.

Implements, on host memory, the parts of CuPy's public API that brimlet uses,
so the package and its tests run unchanged on machines without an NVIDIA GPU.
Never installed with the package; tests put ``standins/`` first on sys.path.
"""

import numpy as _numpy

from . import cuda, linalg
from ._core import ndarray
from ._functions import *  # noqa: F401,F403
from ._functions import (  # noqa: F401
    NpzFile,
    abs,
    all,
    any,
    around,
    max,
    min,
    round,
    sum,
)
from ._kernel import RawKernel

__version__ = "13.6.0"

dtype = _numpy.dtype
finfo = _numpy.finfo
iinfo = _numpy.iinfo
can_cast = _numpy.can_cast
promote_types = _numpy.promote_types

bool_ = _numpy.bool_
bool = _numpy.bool_  # noqa: A001
int8 = _numpy.int8
int16 = _numpy.int16
int32 = _numpy.int32
int64 = _numpy.int64
uint8 = _numpy.uint8
uint16 = _numpy.uint16
uint32 = _numpy.uint32
uint64 = _numpy.uint64
float16 = _numpy.float16
float32 = _numpy.float32
float64 = _numpy.float64
complex64 = _numpy.complex64
complex128 = _numpy.complex128
intp = _numpy.intp
uintp = _numpy.uintp
byte = _numpy.byte
ubyte = _numpy.ubyte
short = _numpy.short
ushort = _numpy.ushort
intc = _numpy.intc
uintc = _numpy.uintc
longlong = _numpy.longlong
ulonglong = _numpy.ulonglong
half = _numpy.half
single = _numpy.single
double = _numpy.double
csingle = _numpy.csingle
cdouble = _numpy.cdouble
generic = _numpy.generic
number = _numpy.number
integer = _numpy.integer
signedinteger = _numpy.signedinteger
unsignedinteger = _numpy.unsignedinteger
inexact = _numpy.inexact
floating = _numpy.floating
complexfloating = _numpy.complexfloating

newaxis = None
pi = _numpy.pi
e = _numpy.e
euler_gamma = _numpy.euler_gamma
inf = _numpy.inf
nan = _numpy.nan
