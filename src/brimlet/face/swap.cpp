// brimlet.face.swap: gives an aligned face crop the identity of another face record, through an identity-swap
// network run by an ONNX Runtime session on host arrays.
#include <brimlet/face_swap.hpp>
#include <brimlet/native.hpp>
#include <brimlet/onnx_runtime.hpp>

namespace {

namespace py = pybind11;
using bl::arg;
using bl::Call;
using bl::Rule;

// These are parallel lists passed as providers and provider_options to InferenceSession;
// choose_provider puts exactly one entry in each.
struct ProviderChoice {
    py::list providers;
    py::list options;
};

// The execution provider for a device text: "…cuda:N" the CUDA provider on device N (the text after the last
// colon), "cuda" the CUDA provider with its defaults, "trt" the TensorRT provider, anything else the CPU provider.
ProviderChoice choose_provider(const py::str& device) {
    ProviderChoice choice;
    py::dict options;
    // This is a substring test checked before the exact "cuda" match: "cuda:1" gives rpartition
    // ("cuda", ":", "1"), so device_id is the text "1", and any text containing "cuda:" takes this
    // branch.
    if (device.contains(py::str("cuda:"))) {
        choice.providers.append("CUDAExecutionProvider");
        options["device_id"] = py::tuple(device.attr("rpartition")(":"))[2];
    } else if (device.equal(py::str("cuda"))) {
        choice.providers.append("CUDAExecutionProvider");
    } else if (device.equal(py::str("trt"))) {
        choice.providers.append("TensorrtExecutionProvider");
        options["trt_max_workspace_size"] = py::int_(2147483648LL);
        options["trt_fp16_enable"] = false;
        options["trt_engine_cache_enable"] = true;
        // The engine cache path is relative, so it is resolved against the process's working
        // directory.
        options["trt_engine_cache_path"] = "models/trt_engine_cache";
        options["trt_timing_cache_enable"] = true;
        options["trt_sparsity_enable"] = true;
    } else {
        choice.providers.append("CPUExecutionProvider");
    }
    // The options dict is appended even when empty, for the plain cuda and CPU choices, so both
    // lists keep the same length.
    choice.options.append(options);
    return choice;
}

// The name of each input or output description is collected in the session's own order, which feed
// and run rely on.
py::list names_of(const py::object& args) {
    py::list names;
    for (py::handle item : py::iter(args)) names.append(item.attr("name"));
    return names;
}

py::object init(Call& c) {
    py::object self = c["self"];
    py::object ort = c.global("onnxruntime");

    py::object options = ort.attr("SessionOptions")();
    options.attr("log_severity_level") = 4;
    options.attr("log_verbosity_level") = 4;

    ProviderChoice choice = choose_provider(c["device"]);

    py::object model = c["model_bytes"];
    // model_bytes wins when given; model_path is read whole only when model_bytes is None, and
    // ValueError is raised when both are None.
    if (model.is_none()) {
        if (c.is_none("model_path")) bl::raise(PyExc_ValueError, "model or model_path is required");
        model = bl::read_bytes(c["model_path"]);
    }

    // The provider list chosen above is handed over here before the session is built from it.
    bl::prepare_gpu_providers(ort, choice.providers);
    py::object session =
        ort.attr("InferenceSession")(model, py::arg("sess_options") = options, py::arg("providers") = choice.providers,
                                     py::arg("provider_options") = choice.options);
    self.attr("session") = session;
    self.attr("emap") = c.global("load_emap")();
    // A mean of 0 and a std of 1 leave forward's normalisation an identity until these attributes
    // are changed.
    self.attr("input_mean") = 0.0;
    self.attr("input_std") = 1.0;

    py::object inputs = session.attr("get_inputs")();
    self.attr("input_names") = names_of(inputs);
    self.attr("output_names") = names_of(session.attr("get_outputs")());
    // The session must have exactly one output, since run returns only the first element of its
    // result.
    bl::check([&] { return py::len(self.attr("output_names")) == 1; });

    py::object shape = py::object(inputs[py::int_(0)]).attr("shape");
    self.attr("input_shape") = shape;
    // (width, height) from the N x C x H x W shape; a shorter shape gives a shorter tuple.
    py::object tail = shape[py::slice(2, 4, 1)];
    // For an input shape of [1, 3, 256, 192], the tail is (256, 192) and input_size becomes (192,
    // 256).
    self.attr("input_size") = py::tuple(tail[py::slice(py::none(), py::none(), py::int_(-1))]);
    return py::none();
}

// The first input name takes the image and the second the latent, so a model with fewer than two
// inputs fails at the second index.
py::dict feed(const py::object& self, const py::object& image, const py::object& latent) {
    py::object names = self.attr("input_names");
    py::dict data;
    data[names[py::int_(0)]] = image;
    data[names[py::int_(1)]] = latent;
    return data;
}

// One session run on host arrays: the first output.
py::object run(const py::object& self, const py::object& image, const py::object& latent) {
    return self.attr("session").attr("run")(self.attr("output_names"), feed(self, image, latent))[py::int_(0)];
}

py::object forward(Call& c) {
    py::object self = c["self"];
    // Normalisation uses the instance's input_mean and input_std, and the network's first output
    // must be a numpy ndarray or the check fails.
    py::object img = (c["img"] - self.attr("input_mean")) / self.attr("input_std");
    py::object result = run(self, img, c["latent"]);
    bl::check([&] { return py::isinstance(result, c.global("np").attr("ndarray")); });
    return result;
}

py::object get(Call& c) {
    bl::face::SwapVariant variant;
    variant.normalise_in_place = true;
    // The session runs on the host: the blob, then the latent, go there, and the output comes back.
    variant.run = [&c](const py::object& blob, const py::object& latent) {
        py::object to_numpy = c.global("to_numpy");
        py::object host_blob = to_numpy(blob);
        py::object host_latent = to_numpy(latent);
        // The session output is host data and is returned to the device through to_cupy.
        return c.global("to_cupy")(run(c["self"], host_blob, host_latent));
    };
    return bl::face::swap_request(c, variant);
}

void body(py::module_ m) {
    // These imports become module globals, which init, forward and get reach through c.global.
    bl::import_as(m, "cupy", "cp");
    bl::import_as(m, "numpy", "np");
    bl::import_as(m, "onnxruntime", "onnxruntime");
    bl::face::import_siblings(m);
    bl::from_import(m, ".emap", {"load_emap"});
    bl::from_import(m, ".schema", {"BmFace"});

    bl::make_class(
        m, "FaceSwap",
        "Face identity swap through an ONNX Runtime session: a target record's crop takes the identity of a "
        "source record's normed embedding.",
        {{"__init__",
          {arg("self"), arg("model_path", "str | None", Rule::Str).def_none(),
           arg("model_bytes", "bytes | None", Rule::Bytes).def_none(), arg("device", "str", Rule::Str).def("cuda")},
          "",
          "Create the session from model_bytes, or else from the file at model_path read whole.\n"
          "\n"
          "device: \"cuda\", a text containing \"cuda:\" followed by a device number, \"trt\" for ONNX Runtime's\n"
          "    TensorRT provider, or anything else for the CPU provider.",
          init},
         {"forward",
          {arg("self"), arg("img"), arg("latent")},
          "np.ndarray",
          "Run the network once on a host blob and a host identity latent; the first output.",
          forward},
         {"get",
          {arg("self"), arg("target_face", "BmFace"), arg("source_face", "BmFace")},
          "cp.ndarray",
          "The target's crop with the source's identity: a new float32 B, G, R crop of the target crop's size.\n"
          "\n"
          "Raises ValueError when the source's identity is zero or not finite.",
          get}});
}

}  // namespace

BRIMLET_MODULE(swap, body)
