// The shape of an array as the interpreter's tuple, for comparing the shapes of device arrays and buffers.
#pragma once

#include "brimlet/native.hpp"

namespace bl {

namespace py = pybind11;

// The array's `shape` attribute made a tuple (CuPy and NumPy give one already; anything iterable is taken).
py::tuple shape_of(const py::handle& array);

}  // namespace bl
