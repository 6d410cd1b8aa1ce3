// brimlet.face.enhancer: face-crop restoration with a GFPGAN network run by ONNX Runtime.
#include <brimlet/face_swap.hpp>
#include <brimlet/native.hpp>
#include <brimlet/onnx_runtime.hpp>
#include <string>

namespace {

namespace py = pybind11;
using bl::arg;
using bl::Call;
using bl::Rule;

// Every extra keyword goes to onnxruntime.InferenceSession unchanged; only when providers is among
// them does prepare_gpu_providers see it first. input_size is fixed at 512, the side every crop is
// resized to before the run.
py::object init(Call& c) {
    py::object self = c["self"];
    // The caller's keywords reach the session as they are; further positional arguments are not used.
    py::object ort = c.global("onnxruntime");
    py::dict keywords = c.extra();
    if (keywords.contains("providers")) bl::prepare_gpu_providers(ort, keywords["providers"]);
    self.attr("session") = ort.attr("InferenceSession")(c["model_file"], **keywords);
    self.attr("input_size") = 512;
    return py::none();
}

py::object get(Call& c) {
    py::object self = c["self"];
    py::object cp = c.global("cp");
    py::object density = c["density"];

    py::object image = c.global("to_float32")(c["image"]);
    py::object width = py::int_(py::object(image.attr("shape"))[py::int_(1)]);
    // density is compared as a Python object, so any int is accepted; 1 and below leave the crop
    // at its own size until the final resize.
    const bool shrink = density > py::int_(1);
    // Shrinking by more than the width would ask for an empty image.
    if (shrink && density > width)
        bl::raise(PyExc_ValueError, "density " + py::str(density).cast<std::string>() +
                                        " is larger than the crop width " + py::str(width).cast<std::string>());
    image = c.global("bgr_to_rgb")(image);

    py::object resize = c.global("resize");
    py::object interpolation = c.global("INTER_AUTO");
    if (shrink) {
        // Example: a 512-wide crop with density 4 becomes 128 x 128 and is then resized back up to
        // 512 x 512 below. Only the width sets the square's side.
        py::object side = width.attr("__floordiv__")(density);
        image = resize(image, py::make_tuple(side, side), py::arg("interpolation") = interpolation);
    }
    py::object size = self.attr("input_size");
    image = resize(image, py::make_tuple(size, size), py::arg("interpolation") = interpolation);
    // Maps [0, 1] to [-1, 1]: 0 becomes -1, 0.5 becomes 0 and 1 stays 1; the output is mapped back
    // by the inverse further down.
    image = (image - py::float_(0.5)) * py::int_(2);

    // Height x width x 3 becomes 1 x 3 x height x width, a batch of one in channel-first order,
    // and then a host array for ONNX Runtime.
    py::object blob = cp.attr("expand_dims")(image, py::arg("axis") = 0).attr("transpose")(py::make_tuple(0, 3, 1, 2));
    blob = c.global("to_numpy")(blob);

    py::object session = self.attr("session");
    py::dict feed;
    // The blob is fed to the session's first input by name; run with None returns every output,
    // and only the first is read.
    feed[py::object(session.attr("get_inputs")()[py::int_(0)]).attr("name")] = blob;
    py::object first = session.attr("run")(py::none(), feed)[py::int_(0)];
    bl::check([&] { return py::isinstance(first, c.global("np").attr("ndarray")); },
              "Output of the model is not a numpy array.");

    // Drops the batch axis and returns to height x width x 3; clipping to [-1, 1] before the
    // inverse mapping keeps the result in [0, 1].
    py::object out = c.global("to_cupy")(first[py::int_(0)]).attr("transpose")(py::make_tuple(1, 2, 0));
    out = cp.attr("clip")(out, -1, 1) / py::int_(2) + py::float_(0.5);
    out = c.global("rgb_to_bgr")(out);
    return c.global("to_float32")(out);
}

void body(py::module_ m) {
    bl::import_as(m, "cupy", "cp");
    bl::import_as(m, "numpy", "np");
    bl::import_as(m, "onnxruntime", "onnxruntime");
    bl::face::import_siblings(m);
    bl::from_import(m, "..utils.valuekinds", {"to_float32"});
    bl::from_import(m, ".schema", {"BmFace"});

    bl::make_class(
        m, "GFPGAN", "Face-crop restoration with a GFPGAN network run by ONNX Runtime.",
        {{"__init__",
          {arg("self"), arg("model_file"), bl::varargs("args"), bl::varkw("kwargs")},
          "",
          "Create the session from model_file and the keyword arguments, handed to onnxruntime.InferenceSession "
          "as they are; further positional arguments are ignored.",
          init},
         {"get",
          {arg("self"), arg("image", "cp.ndarray"), arg("density", "int", Rule::Int).def(1)},
          "cp.ndarray",
          "Restore a B, G, R device crop: a new 512 x 512 float32 B, G, R crop in [0, 1]. A density above 1 first "
          "shrinks the crop to a square of its width divided by density.",
          get}});
}

}  // namespace

BRIMLET_MODULE(enhancer, body)
