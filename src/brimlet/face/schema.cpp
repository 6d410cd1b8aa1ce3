// brimlet.face.schema: the face record that the detector creates, the embedder completes and the swappers read.
#include <brimlet/native.hpp>

namespace {

namespace py = pybind11;
using bl::arg;
using bl::Call;

// Each of the five constructor arguments is given this type text, and each defaults to None.
const char* const kField = "cp.ndarray | None";

// The five detector values are copied onto self under their own names, so a record built with no
// arguments has all seven attributes set to None.
py::object init(Call& c) {
    py::object self = c["self"];
    for (const char* name : {"bbox", "score", "kps", "image", "matrix"}) self.attr(name) = c[name];
    // written later by the embedder
    self.attr("embedding") = py::none();
    self.attr("normed_embedding") = py::none();
    return py::none();
}

void body(py::module_ m) {
    // BmFace is given only an __init__, so any further attributes on a record are whatever its
    // users set later.
    bl::make_class(
        m, "BmFace",
        "A detected face: its box (x1, y1, x2, y2), score, landmarks, aligned crop and the matrix from image\n"
        "pixels to crop pixels; embedding and normed_embedding are None until the identity vector is computed.",
        {{"__init__",
          {arg("self"), arg("bbox", kField).def_none(), arg("score", kField).def_none(), arg("kps", kField).def_none(),
           arg("image", kField).def_none(), arg("matrix", kField).def_none()},
          "None",
          "Make a face record from the detector's values.",
          init}});
}

}  // namespace

BRIMLET_MODULE(schema, body)
