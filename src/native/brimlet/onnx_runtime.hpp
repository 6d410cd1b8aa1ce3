// What ONNX Runtime needs before a session is made on the GPU.
#pragma once

#include "brimlet/native.hpp"

namespace bl {

namespace py = pybind11;

// Makes the CUDA libraries that ONNX Runtime's CUDA and TensorRT providers open at session creation loadable, when
// `providers` (a list of names or (name, options) pairs, as InferenceSession takes them) asks for either: pip
// installs those libraries inside site-packages, where the dynamic loader does not look, and a provider that cannot
// load them is dropped with one line on standard error, leaving the session on the CPU. ONNX Runtime's own
// `preload_dlls` (GPU builds; a no-op on the CPU build) loads CUDA and cuDNN, its lines sent to standard error
// (loading what is loaded already costs little beside making a session); the TensorRT provider's libraries come
// with `import tensorrt` where it is installed. `ort` is the onnxruntime module the caller reads its globals from.
void prepare_gpu_providers(const py::object& ort, const py::handle& providers);

}  // namespace bl
