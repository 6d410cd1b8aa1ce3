#include "brimlet/onnx_runtime.hpp"

namespace bl {

namespace {

// The provider name of one entry of a providers list: the text itself or the first item of a pair.
py::object provider_name(const py::handle& entry) {
    if (PyUnicode_Check(entry.ptr())) return py::reinterpret_borrow<py::object>(entry);
    if (PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) > 0)
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 0));
    return py::none();
}

}  // namespace

void prepare_gpu_providers(const py::object& ort, const py::handle& providers) {
    if (providers.is_none()) return;
    bool cuda = false, tensorrt = false;
    // A providers value that is no iterable is InferenceSession's to refuse.
    py::object items = py::reinterpret_steal<py::object>(PyObject_GetIter(providers.ptr()));
    if (!items) {
        PyErr_Clear();
        return;
    }
    for (py::handle entry : items) {
        py::object name = provider_name(entry);
        if (name.equal(py::str("CUDAExecutionProvider"))) cuda = true;
        if (name.equal(py::str("TensorrtExecutionProvider"))) tensorrt = cuda = true;
    }
    if (tensorrt) {
        try {
            py::module_::import("tensorrt");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
        }
    }
    if (!cuda) return;
    py::object preload = py::getattr(ort, "preload_dlls", py::none());
    if (preload.is_none()) return;
    py::object sys = py::module_::import("sys");
    py::object redirect = py::module_::import("contextlib").attr("redirect_stdout")(sys.attr("stderr"));
    redirect.attr("__enter__")();
    try {
        preload();
    } catch (py::error_already_set& e) {
        redirect.attr("__exit__")(e.type(), e.value(), e.trace());
        throw;
    }
    redirect.attr("__exit__")(py::none(), py::none(), py::none());
}

}  // namespace bl
