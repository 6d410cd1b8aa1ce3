// brimlet.face.facetrader: gives an aligned face crop the identity of another face record, through an
// identity-swap network run as a serialized TensorRT engine on device arrays.
#include <brimlet/face_swap.hpp>
#include <brimlet/native.hpp>
#include <brimlet/trt_holder.hpp>
#include <string>
#include <utility>

namespace {

namespace py = pybind11;
using bl::arg;
using bl::Call;
using bl::Rule;

py::object init(Call& c) {
    py::object self = c["self"];
    bl::holder::construct(c, self, "face swap engine loaded \u2714  tensors:", [&] {
        // The projection matrix lives on the engine's device, made current during construction.
        self.attr("emap") = c.global("load_emap")();
        self.attr("emap") = c.global("cp").attr("asarray")(self.attr("emap"));
    });
    return py::none();
}

py::list dims_of(const py::object& array) {
    py::list dims;
    for (py::handle d : py::iter(array.attr("shape"))) dims.append(py::int_(py::reinterpret_borrow<py::object>(d)));
    return dims;
}

// The face blob goes to the four-dimensional input and the identity latent to the two-dimensional one, whatever
// order the engine lists them in (TensorRT does not promise the model's).
void pick_inputs(const py::object& self, const py::list& inputs) {
    py::object d_inputs = self.attr("d_inputs");
    py::object image = py::none(), latent = py::none();
    int images = 0, latents = 0;
    std::string shapes;
    for (py::handle name : inputs) {
        py::tuple shape = bl::shape_of(d_inputs[name]);
        shapes += (shapes.empty() ? "" : ", ") + bl::repr_text(name) + ": " + bl::repr_text(shape);
        if (py::len(shape) == 4) image = py::reinterpret_borrow<py::object>(name), ++images;
        if (py::len(shape) == 2) latent = py::reinterpret_borrow<py::object>(name), ++latents;
    }
    if (py::len(inputs) != 2 || images != 1 || latents != 1)
        bl::raise(PyExc_ValueError,
                  "a face swap engine takes two inputs, a four-dimensional face blob and a "
                  "two-dimensional identity latent; this engine's inputs are {" +
                      shapes + "}");
    self.attr("_image_input") = image;
    self.attr("_latent_input") = latent;
}

py::object initialize(Call& c) {
    py::object self = c["self"];
    bl::holder::TensorNames names = bl::holder::make_tensors(c, self);
    self.attr("input_names") = names.inputs;
    self.attr("output_names") = names.outputs;
    bl::holder::bind_tensors(c, self);
    pick_inputs(self, names.inputs);

    py::list shape = dims_of(self.attr("d_inputs")[self.attr("_image_input")]);
    self.attr("input_shape") = shape;
    self.attr("input_size") = py::make_tuple(shape[3], shape[2]);  // (width, height)
    if (py::len(names.outputs)) self.attr("output_shape") = dims_of(self.attr("d_outputs")[names.outputs[0]]);
    self.attr("input_mean") = 0.0;
    self.attr("input_std") = 1.0;

    // An engine without outputs has no output shape to show: the missing attribute ends the construction.
    const std::pair<const char*, const char*> lines[] = {{"Input names: ", "input_names"},
                                                         {"Output names: ", "output_names"},
                                                         {"Input shape: ", "input_shape"},
                                                         {"Input size: ", "input_size"},
                                                         {"Output shape: ", "output_shape"}};
    for (const auto& [prefix, attribute] : lines) bl::print({py::str(prefix) + py::str(self.attr(attribute))});

    self.attr("input_buffer") = py::none();
    self.attr("latent_buffer") = py::none();
    return py::none();
}

py::object forward(Call& c) {
    py::object self = c["self"];
    py::object image = (c["img"] - self.attr("input_mean")) / self.attr("input_std");
    py::object latent = c["latent"];

    py::object d_inputs = self.attr("d_inputs");
    // The engine's tensor shapes are fixed: data of another shape would be read past its array. Both inputs are
    // checked before either is written, so a refused call leaves the bound arrays as they were.
    const std::pair<py::object, py::object> inputs[] = {{self.attr("_image_input"), image},
                                                        {self.attr("_latent_input"), latent}};
    for (const auto& [name, data] : inputs)
        if (!bl::shape_of(data).equal(bl::shape_of(d_inputs[name])))
            bl::holder::load_input(c, self, name, data, bl::holder::OnMismatch::Refuse);  // raises, naming both
    for (const auto& [name, data] : inputs) bl::holder::load_input(c, self, name, data, bl::holder::OnMismatch::Refuse);

    bl::holder::enqueue(c, self);
    bl::holder::synchronize(self);
    return c.global("cp").attr("copy")(self.attr("d_outputs")[self.attr("output_names")[py::int_(0)]]);
}

py::object get(Call& c) {
    bl::face::SwapVariant variant;
    variant.assert_both_first = true;
    // The engine runs on the device arrays as they are.
    variant.run = [&c](const py::object& blob, const py::object& latent) {
        return c["self"].attr("forward")(blob, latent);
    };
    return bl::face::swap_request(c, variant);
}

void body(py::module_ m) {
    bl::from_import(m, "typing", {"Optional"});
    bl::import_as(m, "cupy", "cp");
    bl::import_as(m, "numpy", "np");
    bl::import_as(m, "tensorrt", "trt");
    bl::face::import_siblings(m);
    bl::from_import(m, ".emap", {"load_emap"});
    bl::from_import(m, ".schema", {"BmFace"});

    bl::make_class(
        m, "TrtFaceSwap",
        "Face identity swap through a serialized TensorRT engine: a target record's crop takes the identity of a "
        "source record's normed embedding, with no copy through host memory.",
        {{"__init__", bl::holder::init_params(), "None", "", init},
         {"initialize", {arg("self")}, "", "", initialize},
         {"forward", {arg("self"), arg("img", "cp.ndarray"), arg("latent", "cp.ndarray")}, "cp.ndarray", "", forward},
         {"get", {arg("self"), arg("target_face", "BmFace"), arg("source_face", "BmFace")}, "cp.ndarray", "", get}});
}

}  // namespace

BRIMLET_MODULE(facetrader, body)
