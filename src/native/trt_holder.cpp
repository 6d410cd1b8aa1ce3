// The TensorRT holder's load, bind and run steps.
#include "brimlet/trt_holder.hpp"

namespace bl::holder {

namespace {

// Compares the tensor's mode with TensorIOMode.INPUT using Python equality; every other mode
// counts as an output.
bool is_input(const py::object& trt, const py::object& engine, const py::handle& name) {
    return engine.attr("get_tensor_mode")(name).equal(trt.attr("TensorIOMode").attr("INPUT"));
}

// Converts each dimension with int(), so a TensorRT shape object becomes a plain tuple that
// cp.empty accepts as a shape.
py::tuple int_tuple(const py::handle& dims) {
    py::list out;
    for (py::handle d : py::iter(dims)) out.append(py::int_(py::reinterpret_borrow<py::object>(d)));
    return py::tuple(out);
}

// Leaves a context manager as a with statement does when its body raised: __exit__ gets the exception; a true
// result would swallow it, which a device context never does, so the exception is always re-raised.
void exit_on_error(const py::object& manager, py::error_already_set& e) {
    // Parts of the error that are null, such as a missing traceback, are passed to __exit__ as
    // None. The return value of __exit__ is ignored.
    auto or_none = [](const py::object& o) { return o ? o : py::none(); };
    manager.attr("__exit__")(or_none(e.type()), or_none(e.value()), or_none(e.trace()));
}

}  // namespace

// The constructor signature shared by the holders is (self, model_path=None, model_bytes=None,
// device_id=0).
std::vector<bl::Param> init_params() {
    using bl::arg;
    using bl::Rule;
    return {arg("self"), arg("model_path", "Optional[str]", Rule::Str).def_none(),
            arg("model_bytes", "Optional[bytes]", Rule::Bytes).def_none(), arg("device_id", "int", Rule::Int).def(0)};
}

// The caller's extra Raises lines are appended on a line of their own, and only when they are
// non-empty.
std::string init_doc(const std::string& summary, const std::string& raises) {
    return summary +
           "\n"
           "\n"
           "Args:\n"
           "    model_path: path of the serialized TensorRT engine file; read whole, and used instead of model_bytes\n"
           "        when both are given.\n"
           "    model_bytes: the serialized engine bytes, used when model_path is None.\n"
           "    device_id: the CUDA device id, made current while the engine is loaded.\n"
           "\n"
           "Raises:\n"
           "    FileNotFoundError: model_path does not exist.\n"
           "    ValueError: neither model_path nor model_bytes is given." +
           (raises.empty() ? "" : "\n" + raises);
}

// Loads the engine with the device current, in this order: runtime, model, engine, execution
// context, load message, optional hook, and finally self.initialize(). Every path out leaves the
// device context exactly once.
void construct(const Call& c, const py::object& self, const std::string& load_text,
               const std::function<void()>& before_initialize) {
    py::object cp = c.global("cp");
    py::object trt = c.global("trt");

    self.attr("device_id") = c["device_id"];
    py::object device = cp.attr("cuda").attr("Device")(self.attr("device_id"));
    // The device context is entered by hand, not through a with block, so that the error paths
    // below can pass __exit__ the exception.
    device.attr("__enter__")();
    try {
        py::object logger = trt.attr("Logger")(trt.attr("Logger").attr("WARNING"));
        self.attr("logger") = logger;
        self.attr("runtime") = trt.attr("Runtime")(logger);

        py::object model = c["model_bytes"];
        py::object path = c["model_path"];
        // A given model_path wins over model_bytes, and its whole file is read. The ValueError
        // below is raised inside the try so that the device is still exited.
        if (!path.is_none()) model = bl::read_bytes(path);
        if (model.is_none()) bl::raise(PyExc_ValueError, "model_bytes must be provided if model_path is not specified");

        py::object engine = self.attr("runtime").attr("deserialize_cuda_engine")(model);
        self.attr("engine") = engine;
        self.attr("ctx") = engine.attr("create_execution_context")();
        bl::print({py::str(load_text), engine});

        // The hook runs after the context exists and before initialize(), so anything initialize()
        // needs from it is already in place.
        if (before_initialize) before_initialize();
        // Goes through the Python attribute, so an initialize overridden on the object's class is
        // the one that runs.
        self.attr("initialize")();
    } catch (py::error_already_set& e) {
        exit_on_error(device, e);
        throw;
    } catch (...) {
        device.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    device.attr("__exit__")(py::none(), py::none(), py::none());
}

// Creates the stream and stores fresh, empty input and output dicts on self, then fills those same
// dicts. Each tensor the engine yields gets an uninitialised device array with the context's shape
// and the dtype from nptype. Names are collected in the engine's order.
TensorNames make_tensors(const Call& c, const py::object& self) {
    py::object cp = c.global("cp");
    py::object trt = c.global("trt");

    self.attr("stream") = cp.attr("cuda").attr("Stream")();
    py::dict d_inputs, d_outputs;
    self.attr("d_inputs") = d_inputs;
    self.attr("d_outputs") = d_outputs;

    TensorNames names;
    py::object engine = self.attr("engine");
    py::object ctx = self.attr("ctx");
    for (py::handle name : py::iter(engine)) {
        py::tuple shape = int_tuple(ctx.attr("get_tensor_shape")(name));
        py::object dtype = trt.attr("nptype")(engine.attr("get_tensor_dtype")(name));
        py::object array = cp.attr("empty")(shape, py::arg("dtype") = dtype);
        if (is_input(trt, engine, name)) {
            d_inputs[name] = array;
            names.inputs.append(name);
        } else {
            d_outputs[name] = array;
            names.outputs.append(name);
        }
    }
    return names;
}

// The first input and first output become the defaults. An engine with no input or no output falls
// back to the names "input" or "output".
void pick_tensors(const py::object& self, const TensorNames& names) {
    self.attr("input_tensor") = py::len(names.inputs) ? py::object(names.inputs[0]) : py::str("input");
    self.attr("output_tensor") = py::len(names.outputs) ? py::object(names.outputs[0]) : py::str("output");
}

// Hands each array's device pointer to the context. It must follow make_tensors, and any array
// that is replaced later must be rebound, as load_input does.
void bind_tensors(const Call& c, const py::object& self) {
    py::object trt = c.global("trt");
    py::object engine = self.attr("engine");
    py::object ctx = self.attr("ctx");
    py::object d_inputs = self.attr("d_inputs");
    py::object d_outputs = self.attr("d_outputs");
    for (py::handle name : py::iter(engine)) {
        py::object array = is_input(trt, engine, name) ? d_inputs[name] : d_outputs[name];
        ctx.attr("set_tensor_address")(name, array.attr("data").attr("ptr"));
    }
}

// Runs in the order the steps need: the arrays must exist before the defaults are picked and
// before their addresses are bound. The host buffers start as None.
TensorNames initialize(const Call& c, const py::object& self) {
    TensorNames names = make_tensors(c, self);
    pick_tensors(self, names);
    bind_tensors(c, self);
    self.attr("input_buffer") = py::none();
    self.attr("output_buffer") = py::none();
    return names;
}

// If the shapes match, data is copied into the bound array. Otherwise Refuse raises ValueError,
// and any other choice replaces the array with one of data's shape and dtype. For example, bound
// (1, 3, 224, 224) and data (1, 3, 256, 256) give a new (1, 3, 256, 256) array.
py::object load_input(const Call& c, const py::object& self, const py::object& name, const py::object& data,
                      OnMismatch on_mismatch) {
    py::object d_inputs = self.attr("d_inputs");
    py::object array = d_inputs[name];
    py::tuple wanted = shape_of(data);
    py::tuple bound = shape_of(array);
    if (!wanted.equal(bound)) {
        if (on_mismatch == OnMismatch::Refuse)
            bl::raise(PyExc_ValueError, "input of shape " + repr_text(wanted) +
                                            " does not match the engine's input tensor " + repr_text(name) +
                                            " of shape " + repr_text(bound));
        d_inputs.attr("__delitem__")(name);
        array = c.global("cp").attr("empty")(wanted, py::arg("dtype") = data.attr("dtype"));
        d_inputs[name] = array;
        // The context gets the new pointer, because it still holds the address of the replaced
        // array.
        self.attr("ctx").attr("set_tensor_address")(name, array.attr("data").attr("ptr"));
    }
    // Element-wise assignment over the whole array copies data into the device array in place.
    array[py::ellipsis()] = data;
    return array;
}

void enqueue(const Call& c, const py::object& self) {
    py::object stream = self.attr("stream");
    py::object current = c.global("cp").attr("cuda").attr("get_current_stream")();
    // The inputs were copied on the current stream, which need not be ordered with ours (two blocking streams are
    // not): the engine waits for those copies, and the current stream, on which the outputs are read, waits for
    // the engine. Both waits stay on the device.
    stream.attr("wait_event")(current.attr("record")());
    // Passes the raw stream handle. The result is truthy when the work was queued.
    py::object queued = self.attr("ctx").attr("execute_async_v3")(stream.attr("ptr"));
    if (py::bool_(queued)) {
        current.attr("wait_event")(stream.attr("record")());
        return;
    }
    py::dict d_inputs = self.attr("d_inputs");
    py::dict d_outputs = self.attr("d_outputs");
    std::string tensors;
    for (py::handle name : py::iter(self.attr("engine"))) {
        // A tensor is labelled an input if it is in d_inputs; each part reads like "input 'x' (1,
        // 3, 224, 224) float32".
        const bool input = d_inputs.contains(name);
        py::object array = input ? d_inputs[name] : d_outputs[name];
        tensors += (tensors.empty() ? "" : ", ") + std::string(input ? "input " : "output ") + repr_text(name) + " " +
                   repr_text(shape_of(array)) + " " + py::str(array.attr("dtype")).cast<std::string>();
    }
    bl::raise(PyExc_RuntimeError,
              "TensorRT could not run the engine (execute_async_v3 returned False; TensorRT's "
              "log on standard error gives the reason); its tensors: " +
                  tensors);
}

// Only a TypeError is reworded; for example, as_int(2.5, "scale") raises "scale must be an int,
// not float". An OverflowError passes through unchanged.
long long as_int(const py::handle& value, const std::string& what) {
    try {
        return bl::index_value(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        bl::raise(PyExc_TypeError, what + " must be an int, not " + bl::type_name(value));
    }
}

// Blocks the host until everything queued on the holder's own stream has finished.
void synchronize(const py::object& self) { self.attr("stream").attr("synchronize")(); }

}  // namespace bl::holder
