// The TensorRT holder: the load, bind and run steps shared by every class that runs a serialized TensorRT engine
// (TrtUpscaler, TrtFaceDetection, TrtFaceEmbedding, TrtFaceSwap).
//
// A holder object keeps its state in plain attributes:
//   device_id, logger, runtime, engine, ctx          set while it is constructed (construct)
//   stream, d_inputs, d_outputs                      set by make_tensors
//   input_tensor, output_tensor                      set by pick_tensors
//   input_buffer, output_buffer                      set to None by initialize
// d_inputs / d_outputs map each engine tensor name to one device array of the shape the execution context reports
// and the element type the engine declares; the address bound on `ctx` for a name is always the `.data.ptr` of
// the array the maps hold under that name.
//
// Every function takes the Call of the method it serves, because the libraries are reached through the calling
// module's globals at call time: the module body must import `cupy` as `cp` and `tensorrt` as `trt`. `self` is
// the holder object. Python errors pass through as py::error_already_set.
//
// A typical class:
//
//   __init__(self, model_path=None, model_bytes=None, device_id=0):
//       bl::holder::construct(c, c["self"], "engine loaded \u2714  tensors:");     // calls self.initialize()
//   initialize(self):
//       bl::holder::initialize(c, c["self"]);     // or make_tensors + own name choice + bind_tensors
//   one run:
//       py::object data = ...;                    // the pre-processed input
//       bl::holder::load_input(c, self, self.attr("input_tensor"), data, bl::holder::OnMismatch::Refuse);
//       bl::holder::enqueue(c, self);
//       bl::holder::synchronize(self);            // at once, or once after several runs
//       ... read self.d_outputs[name] ...
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "brimlet/native.hpp"

namespace bl::holder {

namespace py = pybind11;

// Construction, inside the device context of `device_id`:
//  - self.device_id = c["device_id"]; `cp.cuda.Device(device_id)` is entered as a context manager;
//  - self.logger = trt.Logger(trt.Logger.WARNING); self.runtime = trt.Runtime(self.logger);
//  - the model bytes: the file at c["model_path"] read whole when it is not None (the path wins), else
//    c["model_bytes"]; with neither, ValueError "model_bytes must be provided if model_path is not specified";
//    a missing file raises the interpreter's FileNotFoundError;
//  - self.engine = runtime.deserialize_cuda_engine(bytes) (not tested: a failed load surfaces as the
//    AttributeError of the next step); self.ctx = engine.create_execution_context();
//  - prints one line: `load_text`, a blank, and the engine object's text form (print(load_text, engine));
//  - runs `before_initialize` when given (extra attributes that must exist before initialize);
//  - calls self.initialize() (the method, so a class's own initialize is used);
//  - leaves the context, also when any step fails (a Python exception is handed to __exit__ as a with statement
//    does, then re-raised unchanged; a C++ exception leaves it as a normal exit would, then propagates).
// The calling method needs the parameters model_path, model_bytes and device_id: `init_params()`.
void construct(const Call& c, const py::object& self, const std::string& load_text,
               const std::function<void()>& before_initialize = {});

// The constructor's parameters, shared by every TensorRT class: (self, model_path: Optional[str] = None,
// model_bytes: Optional[bytes] = None, device_id: int = 0), each an exact type.
std::vector<bl::Param> init_params();

// The constructor's help text: `summary` as its first line, then what the three parameters of init_params() are
// and the errors the construction raises; `raises` adds lines of the class's own ("    ValueError: ...").
std::string init_doc(const std::string& summary, const std::string& raises = {});

// Names of the engine's tensors in the engine's own order, split by mode.
struct TensorNames {
    py::list inputs;   // tensors whose mode is trt.TensorIOMode.INPUT
    py::list outputs;  // every other tensor
};

// The tensor arrays: self.stream = cp.cuda.Stream() (a blocking stream); self.d_inputs and self.d_outputs become
// new dicts; for each tensor name of the engine, an uninitialised cp.empty array of the shape
// ctx.get_tensor_shape(name) (each dimension made an int, -1 passed on so dynamic engines fail here) and the
// element type trt.nptype(engine.get_tensor_dtype(name)), stored in d_inputs for INPUT tensors, else d_outputs.
// Nothing is bound yet. Returns the two name lists.
TensorNames make_tensors(const Call& c, const py::object& self);

// self.input_tensor = the first input name, or "input" when there is none; self.output_tensor = the first output
// name, or "output" when there is none.
void pick_tensors(const py::object& self, const TensorNames& names);

// For each tensor name of the engine, in the engine's order: ctx.set_tensor_address(name, array.data.ptr) with
// the array from d_inputs (INPUT tensors) or d_outputs (every other tensor).
void bind_tensors(const Call& c, const py::object& self);

// The whole of a plain initialize(): make_tensors, pick_tensors, bind_tensors, then self.input_buffer = None and
// self.output_buffer = None. Returns the name lists for classes that keep them.
TensorNames initialize(const Call& c, const py::object& self);

// What load_input does when the data's shape differs from the array bound under the name.
enum class OnMismatch {
    // Replace the array by a new uninitialised one of the data's shape and element type and bind its address
    // (the engine keeps its own tensor shapes; no shape is set on the execution context).
    Rebind,
    // Raise ValueError naming both shapes, before anything is copied or replaced.
    Refuse,
};

// Copies one input into the engine: takes self.d_inputs[name] (KeyError when the engine has no such input),
// handles a shape difference as `on_mismatch` says, then assigns the data to the whole array (array[...] = data,
// on the current stream, converting to the array's element type). Returns the bound array.
py::object load_input(const Call& c, const py::object& self, const py::object& name, const py::object& data,
                      OnMismatch on_mismatch);

// Enqueues the network on the holder's own stream: self.ctx.execute_async_v3(self.stream.ptr), ordered after the
// work issued so far on the current stream (cp.cuda.get_current_stream(); the input copies) and before the work
// issued there later (reading the outputs), by an event recorded on each stream that the other waits for; the
// host does not wait. TensorRT returns False when it could not enqueue the work (its logger, on standard error,
// says why); the output arrays then hold nothing of this run, so that is a RuntimeError naming the engine's
// tensors with their shapes and element types.
void enqueue(const Call& c, const py::object& self);

// Waits for the holder's stream: self.stream.synchronize().
void synchronize(const py::object& self);

// An integer read the way the interpreter reads an index (operator.index): an int or anything with __index__.
// Anything else (a float) is a TypeError that names `what`; an int beyond a C long long is the interpreter's
// OverflowError.
long long as_int(const py::handle& value, const std::string& what);

}  // namespace bl::holder
