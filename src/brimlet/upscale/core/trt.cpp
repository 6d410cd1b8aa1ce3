// brimlet.upscale.core.trt: super-resolution upscaling of device frames through a serialized TensorRT engine.
#include <brimlet/native.hpp>
#include <brimlet/trt_holder.hpp>
#include <brimlet/upscale_frames.hpp>

namespace {

namespace py = pybind11;
using bl::arg;
using bl::Call;
using bl::Rule;

// Construction is left to the shared holder helpers; this class only adds the text it passes them.
py::object init(Call& c) {
    bl::holder::construct(c, c["self"], "engine loaded \u2714  tensors:");
    return py::none();
}

py::object initialize(Call& c) {
    bl::holder::initialize(c, c["self"]);
    return py::none();
}

// The frame is copied into a buffer kept on the object. The buffer is reused while its shape
// equals the one input_shape derives from the frame; otherwise a new float32 array replaces it.
// Frames of one size therefore allocate once, and the returned array is overwritten by the next
// call.
py::object pre_process(Call& c) {
    py::object self = c["self"];
    py::object frame = c["input_frame"];
    py::tuple wanted = bl::frames::input_shape(frame.attr("shape"));
    py::object buffer = self.attr("input_buffer");
    if (buffer.is_none() || !bl::shape_of(buffer).equal(wanted)) {
        buffer = c.global("cp").attr("empty")(wanted, py::arg("dtype") = c.global("cp").attr("float32"));
        self.attr("input_buffer") = buffer;
    }
    bl::frames::copy_in(buffer, frame);
    return buffer;
}

// Uses the same reuse rule as pre_process, but a new buffer takes the output's dtype. The returned
// array is the object's own, and the next call overwrites it.
py::object post_process(Call& c) {
    py::object self = c["self"];
    py::object output = c["output_frame"];
    py::tuple wanted = bl::frames::result_shape(output);
    py::object buffer = self.attr("output_buffer");
    if (buffer.is_none() || !bl::shape_of(buffer).equal(wanted)) {
        // Release the old buffer before the new one is allocated, so two result-sized arrays never coexist here.
        // The attribute holds None meanwhile: a failed allocation leaves an object that still runs.
        if (!buffer.is_none()) {
            buffer = py::none();
            self.attr("output_buffer") = buffer;
        }
        buffer = c.global("cp").attr("empty")(wanted, py::arg("dtype") = output.attr("dtype"));
        self.attr("output_buffer") = buffer;
    }
    bl::frames::copy_out(buffer, output);
    return buffer;
}

// Runs one frame through the engine in order: pre_process, load into the input tensor, enqueue,
// then post_process on the output tensor's device array. Each step is reached through self's
// attributes, so overrides take part; nothing waits for the device here.
py::object run_one(Call& c) {
    py::object self = c["self"];
    py::object data = self.attr("pre_process")(c["input_frame"]);
    // The engine's tensor shapes are fixed: an input of another shape would make it read past the array.
    bl::holder::load_input(c, self, self.attr("input_tensor"), data, bl::holder::OnMismatch::Refuse);
    bl::holder::enqueue(c, self);
    py::object output = self.attr("d_outputs")[self.attr("output_tensor")];
    return self.attr("post_process")(output);
}

// Only an exact list, checked by PyList_Check, is run frame by frame; a tuple goes the
// single-frame path.
py::object get(Call& c) {
    py::object self = c["self"];
    py::object frames = c["input_frame"];
    py::object result;
    if (PyList_Check(frames.ptr())) {
        py::list results;
        py::object copy = c.global("cp").attr("copy");
        // Each result is copied because _get returns the same output buffer every time; without
        // the copy every entry would show the last frame.
        for (py::handle frame : py::iter(frames)) results.append(copy(self.attr("_get")(frame)));
        result = results;
    } else {
        result = self.attr("_get")(frames);
    }
    // One wait follows all queued frames, so results are ready before they are returned.
    bl::holder::synchronize(self);
    return result;
}

void body(py::module_ m) {
    bl::from_import(m, "typing", {"Optional"});
    bl::import_as(m, "cupy", "cp");
    bl::import_as(m, "tensorrt", "trt");

    // The _get method is bound to run_one, and get calls it once per frame.
    bl::make_class(
        m, "TrtUpscaler", "Super-resolution upscaling of device frames through a serialized TensorRT engine.",
        {{"__init__", bl::holder::init_params(), "None",
          bl::holder::init_doc("Load a serialized TensorRT engine and bind one device array per engine tensor."), init},
         {"initialize", {arg("self")}, "", "Initialize processing", initialize},
         {"pre_process",
          {arg("self"), arg("input_frame", "cp.ndarray")},
          "cp.ndarray",
          "Execute preprocessing in-place",
          pre_process},
         {"post_process",
          {arg("self"), arg("output_frame", "cp.ndarray")},
          "cp.ndarray",
          "Optimized post-processing",
          post_process},
         {"get",
          {arg("self"), arg("input_frame", "cp.ndarray | list[cp.ndarray]")},
          "cp.ndarray | list[cp.ndarray]",
          "Upscale one frame, or each frame of a list; a single result is the object's own output buffer, "
          "list entries are copies.",
          get},
         {"_get",
          {arg("self"), arg("input_frame", "cp.ndarray")},
          "cp.ndarray",
          "Run one frame through the engine without waiting for it.",
          run_one}});
}

}  // namespace

BRIMLET_MODULE(trt, body)
