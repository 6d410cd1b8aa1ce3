// brimlet.upscale.core.onnx: super-resolution upscaling of device frames through an ONNX Runtime session bound to
// device memory.
#include <brimlet/native.hpp>
#include <brimlet/onnx_runtime.hpp>
#include <brimlet/upscale_frames.hpp>
#include <string>

namespace {

namespace py = pybind11;
using bl::arg;
using bl::Call;
using bl::Rule;

// Lower-cased as str.lower does it: the C library's tolower depends on the process locale (a Turkish one leaves
// "I" as it is) and sees UTF-8 bytes, not characters.
bool type_inconsistency(const std::string& text) {
    const py::str t = py::str(text).attr("lower")();
    return t.contains("type error") && (t.contains("layernormalization") || t.contains("bound to different types"));
}

py::object session_options(Call& c, bool relaxed) {
    py::object ort = c.global("onnxruntime");
    py::object options = ort.attr("SessionOptions")();
    options.attr("log_severity_level") = 4;
    if (relaxed) {
        options.attr("graph_optimization_level") = ort.attr("GraphOptimizationLevel").attr("ORT_DISABLE_ALL");
    } else {
        options.attr("enable_mem_pattern") = true;
        options.attr("enable_cpu_mem_arena") = true;
        options.attr("graph_optimization_level") = ort.attr("GraphOptimizationLevel").attr("ORT_ENABLE_ALL");
    }
    options.attr("add_session_config_entry")("session.disable_prepacking", "1");
    return options;
}

py::object new_session(Call& c, const py::object& model, const py::object& options, const py::object& providers,
                       const py::object& provider_options) {
    py::object ort = c.global("onnxruntime");
    bl::prepare_gpu_providers(ort, providers);
    return ort.attr("InferenceSession")(model, py::arg("sess_options") = options, py::arg("providers") = providers,
                                        py::arg("provider_options") = provider_options);
}

// Loads the model on the CPU provider alone, with graph optimisations off, after a type-inconsistency error.
void cpu_retry(Call& c, const py::object& self, const py::object& model, py::error_already_set& first) {
    const std::string first_text = bl::text_of(first);
    bl::print("\u26a0\ufe0f Type inconsistency detected in ONNX model: " + first_text);
    bl::print("\U0001f527 Attempting to fix with CPU provider and relaxed settings...");
    py::list providers;
    providers.append("CPUExecutionProvider");
    py::list options;
    options.append(py::dict());
    try {
        self.attr("session") = new_session(c, model, session_options(c, true), providers, options);
    } catch (py::error_already_set& retry) {
        if (!retry.matches(PyExc_Exception)) throw;
        // As in an except clause: the retry's error was raised while the first one was being handled.
        py::object context = py::reinterpret_steal<py::object>(PyException_GetContext(retry.value().ptr()));
        if (!context) PyException_SetContext(retry.value().ptr(), first.value().inc_ref().ptr());
        bl::print("\u274c CPU provider also failed: " + bl::text_of(retry));
        bl::print("\U0001f4a1 Suggestions:");
        bl::print("   1. Re-export ONNX model with consistent precision (all fp32 or all fp16)");
        bl::print("   2. Use PyTorch inference instead");
        bl::print("   3. Try ONNX simplifier: python -m onnxsim model.onnx model_simplified.onnx");
        bl::raise_during(retry, PyExc_RuntimeError,
                         "ONNX model type inconsistency cannot be resolved. Original error: " + first_text);
    }
    bl::print("\u2705 Successfully loaded model with CPU provider");
    self.attr("providers") = providers;
    py::list kept;
    kept.append(py::dict());
    self.attr("provider_options") = kept;
}

// ONNX Runtime keeps a device id in 16 bits, and a CUDA device id is not negative. A larger id would pass the
// session's provider options and fail only at the first run, where binding the input raises with ONNX Runtime's list
// of C++ signatures; it is refused here, before anything is read or loaded.
constexpr long long kMaxDeviceId = 32767;

void check_device_id(const py::handle& device_id) {
    int overflow = 0;
    const long long id = PyLong_AsLongLongAndOverflow(device_id.ptr(), &overflow);
    if (id == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || id < 0 || id > kMaxDeviceId)
        bl::raise(PyExc_ValueError, "device_id must be between 0 and " + std::to_string(kMaxDeviceId) + ", got " +
                                        py::str(device_id).cast<std::string>());
}

py::object init(Call& c) {
    py::object self = c["self"];
    check_device_id(c["device_id"]);
    self.attr("device_id") = c["device_id"];

    py::list providers;
    providers.append("CUDAExecutionProvider");
    providers.append("CPUExecutionProvider");
    if (!c.is_none("provider_options")) {
        self.attr("provider_options") = c["provider_options"];
    } else {
        py::dict cuda;
        cuda["device_id"] = py::str(self.attr("device_id"));
        py::list defaults;
        defaults.append(cuda);
        defaults.append(py::dict());
        self.attr("provider_options") = defaults;
    }
    py::object options = session_options(c, false);

    py::object model = c["model_bytes"];
    if (model.is_none()) {
        if (c.is_none("model_path")) bl::raise(PyExc_ValueError, "model_path or model_bytes is required");
        model = bl::read_bytes(c["model_path"]);
    }

    try {
        self.attr("session") = new_session(c, model, options, providers, self.attr("provider_options"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || !type_inconsistency(bl::text_of(e))) throw;
        cpu_retry(c, self, model, e);
    }

    py::object session = self.attr("session");
    self.attr("input_name") = session.attr("get_inputs")()[py::int_(0)].attr("name");
    self.attr("output_name") = session.attr("get_outputs")()[py::int_(0)].attr("name");
    self.attr("io") = session.attr("io_binding")();

    py::object cp = c.global("cp");
    py::dict dtype_map;
    dtype_map["tensor(float)"] = cp.attr("float32");
    dtype_map["tensor(float16)"] = cp.attr("float16");
    dtype_map["tensor(double)"] = cp.attr("float64");
    dtype_map["tensor(int32)"] = cp.attr("int32");
    dtype_map["tensor(int64)"] = cp.attr("int64");
    dtype_map["tensor(uint8)"] = cp.attr("uint8");
    self.attr("dtype_map") = dtype_map;

    self.attr("input_buffer") = py::none();
    self.attr("output_buffer") = py::none();
    self.attr("last_input_shape") = py::none();
    self.attr("binding_configured") = false;
    self.attr("host_input_buffer") = py::none();
    return py::none();
}

py::object ensure_buffers(Call& c) {
    py::object self = c["self"];
    py::tuple wanted = bl::frames::input_shape(c["input_shape"]);
    py::object buffer = self.attr("input_buffer");
    if (buffer.is_none() || !bl::shape_of(buffer).equal(wanted)) {
        py::object cp = c.global("cp");
        self.attr("input_buffer") = cp.attr("empty")(wanted, py::arg("dtype") = cp.attr("float32"));
        self.attr("binding_configured") = false;
    }
    return py::none();
}

py::object pre_process(Call& c) {
    py::object self = c["self"];
    py::object frame = c["input_frame"];
    self.attr("_ensure_buffers")(frame.attr("shape"));
    bl::check([&] { return !self.attr("input_buffer").is_none(); },
              "Input buffer must be initialized before preprocessing.");
    py::object buffer = self.attr("input_buffer");
    bl::frames::copy_in(buffer, frame);
    return buffer;
}

py::object post_process(Call& c) {
    py::object self = c["self"];
    py::object output = c["output_frame"];
    py::object result =
        c.global("cp").attr("empty")(bl::frames::result_shape(output), py::arg("dtype") = output.attr("dtype"));
    self.attr("output_buffer") = result;
    bl::frames::copy_out(result, output);
    return result;
}

// Host memory (plain or pinned), by the array's own DLPack report; anything else is device memory.
bool in_host_memory(const py::object& buffer) {
    const long long kind = py::tuple(buffer.attr("__dlpack_device__")())[0].cast<long long>();
    constexpr long long kDLCPU = 1, kDLCUDAHost = 3;
    return kind == kDLCPU || kind == kDLCUDAHost;
}

// ONNX Runtime reads and writes device memory only in a session that runs on the GPU. A session that lists the
// CUDA provider may still run on the CPU: a CPU-only package, or missing CUDA libraries, drop it with a warning.
bool runs_on_cuda(const py::object& session) {
    py::list providers = session.attr("get_providers")();
    if (providers.empty()) return false;
    const py::object first = providers[0];
    return first.equal(py::str("CUDAExecutionProvider")) || first.equal(py::str("TensorrtExecutionProvider"));
}

// Binds the input buffer where ONNX Runtime can read it, and asks for the output in the same place: the buffer
// itself where the session can read its memory (device memory on a GPU session, "cuda"; host memory, "cpu"),
// otherwise a host copy of it, `host_input_buffer`, which every run refreshes.
void bind(const py::object& self, const py::object& buffer, const py::tuple& shape) {
    py::object io = self.attr("io");
    const bool host = in_host_memory(buffer);
    const bool staged = !host && !runs_on_cuda(self.attr("session"));
    py::object device_id = self.attr("device_id");
    py::object address = buffer.attr("data").attr("ptr");
    const char* device = host || staged ? "cpu" : "cuda";
    py::object staging = py::none();
    if (staged) {
        staging = buffer.attr("get")();  // a host array of the buffer's shape and element type
        address = staging.attr("ctypes").attr("data");
    }
    io.attr("clear_binding_inputs")();
    io.attr("clear_binding_outputs")();
    self.attr("host_input_buffer") = staging;
    io.attr("bind_input")(py::arg("name") = self.attr("input_name"), py::arg("device_type") = device,
                          py::arg("device_id") = device_id, py::arg("element_type") = buffer.attr("dtype"),
                          py::arg("shape") = shape, py::arg("buffer_ptr") = address);
    io.attr("bind_output")(py::arg("name") = self.attr("output_name"), py::arg("device_type") = device,
                           py::arg("device_id") = device_id);
}

py::object run_one(Call& c) {
    py::object self = c["self"];
    py::object cp = c.global("cp");
    py::object buffer = self.attr("pre_process")(c["image"]);
    py::tuple shape = bl::shape_of(buffer);
    if (!py::bool_(self.attr("binding_configured")) || !py::object(self.attr("last_input_shape")).equal(shape)) {
        bind(self, buffer, shape);
        self.attr("last_input_shape") = shape;
        self.attr("binding_configured") = true;
    }

    // ONNX Runtime computes on streams of its own, which are not ordered with CuPy's: the copies into the input
    // buffer must be complete before it reads the buffer, which the copy to the host waits for too.
    py::object stream = cp.attr("cuda").attr("get_current_stream")();
    py::object staging = self.attr("host_input_buffer");
    if (staging.is_none())
        stream.attr("synchronize")();
    else
        buffer.attr("get")(py::arg("out") = staging);

    py::object io = self.attr("io");
    self.attr("session").attr("run_with_iobinding")(io);

    py::object value = io.attr("get_outputs")()[py::int_(0)];
    py::object out_shape = value.attr("shape")();
    py::object type_text = value.attr("data_type")();
    py::object dtype_map = self.attr("dtype_map");
    // A view of a wrongly sized element type would read past (or short of) what ONNX Runtime allocated.
    if (!dtype_map.contains(type_text))
        bl::raise(PyExc_ValueError, "unsupported output element type " + py::str(type_text).cast<std::string>());
    py::object dtype = dtype_map[type_text];

    if (!staging.is_none()) {
        // the output is in host memory that the array library does not take as its own: copied up
        py::object output = cp.attr("asarray")(value.attr("numpy")());
        return self.attr("post_process")(output);
    }
    // A view of ONNX Runtime's memory that holds the output value, so the memory stays allocated while the view
    // lives; an empty output has a null address, which belongs to no device unless the device is named.
    py::object nbytes = cp.attr("dtype")(dtype).attr("itemsize");
    for (py::handle n : py::iter(out_shape)) nbytes = nbytes * py::reinterpret_borrow<py::object>(n);
    py::object cuda = cp.attr("cuda");
    py::object memory = cuda.attr("UnownedMemory")(value.attr("data_ptr")(), nbytes, value, self.attr("device_id"));
    py::object view = cp.attr("ndarray")(py::arg("shape") = out_shape, py::arg("dtype") = dtype,
                                         py::arg("memptr") = cuda.attr("MemoryPointer")(memory, 0));
    py::object result = self.attr("post_process")(view);
    // The next run writes its output into the same memory: the copies out of it must be complete first, whichever
    // stream the caller makes current by then.
    stream.attr("synchronize")();
    return result;
}

py::object get(Call& c) {
    py::object self = c["self"];
    py::object image = c["image"];
    if (!PyList_Check(image.ptr())) return self.attr("_get")(image);
    py::list results;
    for (py::handle frame : py::iter(image)) results.append(self.attr("_get")(frame));
    return results;
}

const char* const kInitDoc =
    "Load an ONNX model into an ONNX Runtime session (CUDA provider first, CPU second) with an IO binding.\n"
    "\n"
    "model_path: path of an ONNX model file, read whole; used when model_bytes is not given.\n"
    "model_bytes: an ONNX model in memory.\n"
    "device_id: the CUDA device the session and the binding use, 0 to 32767.\n"
    "provider_options: one option map per provider, replacing the defaults whole.";

void body(py::module_ m) {
    bl::import_as(m, "cupy", "cp");
    bl::import_as(m, "onnxruntime", "onnxruntime");

    bl::make_class(
        m, "OnnxUpscaler", "Super-resolution upscaling of device frames through an ONNX Runtime session.",
        {{"__init__",
          {arg("self"), arg("model_path", "str | None", Rule::Str).def_none(),
           arg("model_bytes", "bytes | None", Rule::Bytes).def_none(), arg("device_id", "int", Rule::Int).def(0),
           arg("provider_options", "list | None", Rule::List).def_none()},
          "None",
          kInitDoc,
          init},
         {"_ensure_buffers",
          {arg("self"), arg("input_shape")},
          "",
          "Ensure necessary buffers are allocated (optimized version)",
          ensure_buffers},
         {"pre_process",
          {arg("self"), arg("input_frame", "cp.ndarray")},
          "cp.ndarray",
          "Optimized in-place preprocessing",
          pre_process},
         {"post_process",
          {arg("self"), arg("output_frame", "cp.ndarray")},
          "cp.ndarray",
          "Optimized post-processing",
          post_process},
         {"get",
          {arg("self"), arg("image", "cp.ndarray | list[cp.ndarray]")},
          "cp.ndarray | list[cp.ndarray]",
          "Upscale one frame, or each frame of a list; every result is a new array.",
          get},
         {"_get",
          {arg("self"), arg("image", "cp.ndarray")},
          "cp.ndarray",
          "Run one frame through the session.",
          run_one}});
}

}  // namespace

BRIMLET_MODULE(onnx, body)
