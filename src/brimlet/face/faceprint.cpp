// brimlet.face.faceprint: face identity vectors from a face-recognition network in a TensorRT engine, written
// into the face records that the detector made.
#include <brimlet/native.hpp>
#include <brimlet/trt_holder.hpp>
#include <string>

namespace {

namespace py = pybind11;
using bl::arg;
using bl::Call;
using bl::Rule;
namespace holder = bl::holder;

// Type annotation string shared by the `batch_data` parameter and the return type of both
// `forward` and `get_feat`.
const char* const kArray = "cp.ndarray";

py::object init(Call& c) {
    holder::construct(c, c["self"], "face embedding engine loaded \u2714  tensors:");
    return py::none();
}

// Converts each dimension to a Python int, so a shape such as `(1, 3, 112, 112)` becomes the plain
// list `[1, 3, 112, 112]` that is stored and printed below.
py::list int_list(const py::handle& shape) {
    py::list out;
    for (py::handle d : py::iter(shape)) out.append(py::int_(py::reinterpret_borrow<py::object>(d)));
    return out;
}

py::object initialize(Call& c) {
    py::object self = c["self"];
    holder::TensorNames names = holder::make_tensors(c, self);
    holder::pick_tensors(self, names);
    self.attr("output_names") = names.outputs;
    holder::bind_tensors(c, self);

    // The shapes are read from `d_inputs` and `d_outputs` only after the tensors have been made,
    // picked and bound just above, so these steps must stay in this order.
    py::list input_shape = int_list(self.attr("d_inputs")[self.attr("input_tensor")].attr("shape"));
    py::list output_shape = int_list(self.attr("d_outputs")[self.attr("output_tensor")].attr("shape"));
    self.attr("input_shape") = input_shape;
    self.attr("output_shape") = output_shape;
    // The input is laid out as N x C x H x W, so the size is taken as (width, height). For
    // example, `[1, 3, 112, 96]` gives `(96, 112)`, and a shape of fewer than four dimensions
    // falls back to `(112, 112)`.
    self.attr("input_size") = py::len(input_shape) >= 4 ? py::tuple(py::make_tuple(input_shape[3], input_shape[2]))
                                                        : py::tuple(py::make_tuple(112, 112));
    // With mean 0.5 and std 0.5, `get_feat` hands `to_blobs` a scale of 1 / 0.5 = 2.0 and the
    // per-channel mean triple `(0.5, 0.5, 0.5)`.
    self.attr("input_mean") = py::float_(0.5);
    self.attr("input_std") = py::float_(0.5);

    auto text = [](const py::handle& o) { return py::str(o).cast<std::string>(); };
    bl::print("Input shape: " + text(self.attr("input_shape")));
    bl::print("Output shape: " + text(self.attr("output_shape")));
    bl::print("Input size: " + text(self.attr("input_size")));
    bl::print("Normalization - mean: " + text(self.attr("input_mean")) + ", std: " + text(self.attr("input_std")));

    self.attr("input_buffer") = py::none();
    self.attr("output_buffer") = py::none();
    return py::none();
}

py::object forward(Call& c) {
    py::object self = c["self"];
    py::object cp = c.global("cp");
    py::object batch = c["batch_data"];
    // A host NumPy batch is moved to the device with `cp.asarray` before loading, while a batch
    // that is already on the device passes through unchanged.
    if (py::isinstance(batch, c.global("np").attr("ndarray"))) batch = cp.attr("asarray")(batch);
    holder::load_input(c, self, self.attr("input_tensor"), batch, holder::OnMismatch::Refuse);
    holder::enqueue(c, self);
    holder::synchronize(self);
    // The result is a copy because the bound output array is shared and will be overwritten by the
    // next `forward` call.
    return cp.attr("copy")(self.attr("d_outputs")[self.attr("output_tensor")]);
}

py::object get_feat(Call& c) {
    py::object self = c["self"];
    py::object imgs = c["imgs"];
    // Anything other than a list, such as a single image, is wrapped in a one-element list so that
    // `to_blobs` always receives a list.
    if (!PyList_Check(imgs.ptr())) {
        py::list one;
        one.append(imgs);
        imgs = one;
    }
    py::object m = self.attr("input_mean");
    py::object blob = c.global("to_blobs")(imgs, py::float_(1.0) / self.attr("input_std"), self.attr("input_size"),
                                           py::make_tuple(m, m, m));
    return self.attr("forward")(blob);
}

py::object get(Call& c) {
    py::object self = c["self"];
    py::object face = c["face"];
    // The face crop is turned from BGR to RGB and then to float32 before it reaches `get_feat`.
    py::object image = c.global("to_float32")(c.global("bgr_to_rgb")(face.attr("image")));
    // Flattening turns the network's batch output into a one-dimensional vector; for example, a
    // `(1, D)` output becomes length D.
    face.attr("embedding") = self.attr("get_feat")(image).attr("flatten")();
    bl::check([&] { return !face.attr("embedding").is_none(); });
    py::object embedding = face.attr("embedding");
    // Dividing by the vector's L2 norm scales it to unit length; for example, `[3, 4]` has norm 5
    // and becomes `[0.6, 0.8]`.
    face.attr("normed_embedding") = embedding / c.global("cp").attr("linalg").attr("norm")(embedding);
    return face;
}

void body(py::module_ m) {
    // These imports become the module globals that the methods above look up through `c.global`,
    // such as `cp`, `np`, `to_blobs`, `bgr_to_rgb` and `to_float32`.
    bl::from_import(m, "typing", {"Optional"});
    bl::import_as(m, "cupy", "cp");
    bl::import_as(m, "numpy", "np");
    bl::import_as(m, "tensorrt", "trt");
    bl::from_import(m, "..color.bgr", {"bgr_to_rgb"});
    bl::from_import(m, "..utils.blob", {"to_blobs"});
    bl::from_import(m, "..utils.dlpack", {"to_cupy"});
    bl::from_import(m, "..utils.valuekinds", {"to_float32"});
    bl::from_import(m, ".schema", {"BmFace"});

    // Registers `TrtFaceEmbedding`, with each entry linking a Python method name, its parameters,
    // return annotation and docstring to one of the C++ functions above.
    bl::make_class(
        m, "TrtFaceEmbedding", "Face identity vectors from a face-recognition network in a TensorRT engine.",
        {{"__init__", bl::holder::init_params(), "None",
          bl::holder::init_doc("Load a TensorRT face-recognition engine and bind its tensors."), init},
         {"initialize",
          {arg("self")},
          "",
          "Make and bind the tensor arrays and read the input size from the engine.",
          initialize},
         {"forward",
          {arg("self"), arg("batch_data", kArray)},
          kArray,
          "Run the network on an N x 3 x H x W batch (device or host); a new device array of its output.",
          forward},
         {"get",
          {arg("self"), arg("face", "BmFace")},
          "BmFace",
          "Write the identity vector of a face record's crop into it (embedding and normed_embedding); returns\n"
          "the same record.",
          get},
         {"get_feat",
          {arg("self"), arg("imgs", "list[cp.ndarray] | cp.ndarray")},
          kArray,
          "The network output for one R, G, B float image in [0, 1] or a list of them.",
          get_feat}});
}

}  // namespace

BRIMLET_MODULE(faceprint, body)
