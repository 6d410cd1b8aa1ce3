/*
 * Reads an array's shape attribute and returns it as a tuple.
 */
#include "brimlet/array_shape.hpp"

namespace bl {

py::tuple shape_of(const py::handle& array) { return py::tuple(py::object(array.attr("shape"))); }

}  // namespace bl
