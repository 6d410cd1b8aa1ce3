"""cupy.linalg on the stand-in."""

import numpy

from ._core import _call


def norm(x, ord=None, axis=None, keepdims=False):
    return _call(numpy.linalg.norm, (x,), {"ord": ord, "axis": axis, "keepdims": keepdims})


def inv(a):
    return _call(numpy.linalg.inv, (a,), {})


def solve(a, b):
    return _call(numpy.linalg.solve, (a, b), {})


def det(a):
    return _call(numpy.linalg.det, (a,), {})
