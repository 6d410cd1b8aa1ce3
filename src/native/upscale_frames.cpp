// Frame <-> tensor copies of the upscalers.
#include "brimlet/upscale_frames.hpp"

#include <string>

namespace bl::frames {

namespace {

// shape[i] with the interpreter's indexing (negative indices, IndexError past the end).
py::object dim(const py::handle& shape, Py_ssize_t i) {
    PyObject* item = PySequence_GetItem(shape.ptr(), i);
    if (!item) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

// A float in a shape is the interpreter's TypeError, as when it indexes with it.
using bl::index_value;

// The ":" slice, which selects a whole axis.
py::object all() { return py::slice(py::none(), py::none(), py::none()); }

// tuple() copies any sequence, such as a list shape, so dim() indexes a tuple.
py::tuple as_tuple(const py::handle& seq) { return py::tuple(py::reinterpret_borrow<py::object>(seq)); }

}  // namespace

// Maps a (H, W, C) or (H, W) frame shape to a (1, channels, H, W) input shape. (480, 640, 4) gives
// (1, 3, 480, 640). For (480, 640), the last item is the width 640, and since there are only two
// dimensions no check is made, so the result is (1, 3, 480, 640).
py::tuple input_shape(const py::handle& frame_shape) {
    py::tuple shape = as_tuple(frame_shape);
    py::object last = dim(shape, -1);
    py::object height = dim(shape, 0);
    py::object width = dim(shape, 1);
    const long long channels = index_value(last);
    if (py::len(shape) >= 3 && channels != 3 && channels != 4)
        bl::raise(PyExc_ValueError, "frame shape " + bl::repr_text(shape) + " has neither 3 nor 4 channels");
    return py::make_tuple(1, channels >= 3 ? 3 : channels, height, width);
}

void copy_in(const py::handle& buffer, const py::handle& frame) {
    py::tuple shape = as_tuple(frame.attr("shape"));
    const long long last = index_value(dim(shape, -1));
    if (last == 3 || last == 4) {
        // Reverses the channel order: buffer channel c takes frame channel 2 - c, and a fourth
        // frame channel is dropped.
        for (int c = 0; c < 3; ++c) buffer[py::make_tuple(0, c)] = frame[py::make_tuple(all(), all(), 2 - c)];
    } else if (py::len(shape) == 2) {
        // A two-dimensional frame fills all three channels. Any other shape copies nothing.
        for (int c = 0; c < 3; ++c) buffer[py::make_tuple(0, c)] = frame;
    }
}

// Maps (1, C, H, W) to (H, W, C).
py::tuple result_shape(const py::handle& output) {
    py::tuple shape = as_tuple(output.attr("shape"));
    return py::make_tuple(dim(shape, 2), dim(shape, 3), dim(shape, 1));
}

void copy_out(const py::handle& result, const py::handle& output) {
    // Reverses the first three channels back. Any channels beyond three keep their order and are
    // moved from CHW to HWC; for example, output (1, 4, 960, 1280) fills result[:, :, 3:4].
    for (int c = 0; c < 3; ++c) result[py::make_tuple(all(), all(), c)] = output[py::make_tuple(0, 2 - c)];
    const long long channels = index_value(dim(as_tuple(output.attr("shape")), 1));
    if (channels > 3)
        result[py::make_tuple(all(), all(), py::slice(3, channels, 1))] =
            output[py::make_tuple(0, py::slice(3, channels, 1))].attr("transpose")(1, 2, 0);
}

}  // namespace bl::frames
