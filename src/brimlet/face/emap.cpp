// brimlet.face.emap: the identity projection matrix of the face swappers, shipped beside this module as emap.npy
// (see tools/make_emap.py).
#include <brimlet/native.hpp>

namespace {

namespace py = pybind11;
using bl::Call;

py::object load_emap(Call& c) {
    py::object path = c.global("os").attr("path");
    py::object file = path.attr("join")(path.attr("dirname")(path.attr("abspath")(c.global("__file__"))), "emap.npy");
    return c.global("cp").attr("asarray")(c.global("np").attr("load")(file));
}

void body(py::module_ m) {
    bl::import_as(m, "os", "os");
    bl::import_as(m, "cupy", "cp");
    bl::import_as(m, "numpy", "np");

    bl::def(m, {"load_emap",
                {},
                "cp.ndarray",
                "Return the identity projection matrix as a new device array: rows are the elements of the\n"
                "normalised embedding, columns the swap network's identity input.",
                load_emap});
}

}  // namespace

BRIMLET_MODULE(emap, body)
