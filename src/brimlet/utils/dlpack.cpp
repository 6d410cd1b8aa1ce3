// brimlet.utils.dlpack: moving arrays between the host, the device, PyTorch and nvImageCodec, keeping shape,
// element type and values.
#include <brimlet/native.hpp>

namespace {

namespace py = pybind11;
using bl::arg;
using bl::Call;

// PyTorch is optional: a tensor can only exist once torch has been imported, so the module is looked up in
// sys.modules instead of being imported here.
bool is_tensor(const Call& c, const py::handle& obj) {
    py::object torch = c.global("sys").attr("modules").attr("get")("torch");
    return !torch.is_none() && py::isinstance(obj, torch.attr("Tensor"));
}

// Whether `obj` offers an array protocol. Libraries say no in two ways: AttributeError, or RuntimeError as
// nvImageCodec does for the interface of the memory an image is not in. Both mean no and are cleared here;
// PyObject_HasAttr would report the second through the unraisable hook on 3.13, and hasattr() would raise it.
bool has(const py::handle& obj, const char* name) {
    py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttrString(obj.ptr(), name));
    if (value) return true;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_RuntimeError))
        throw py::error_already_set();
    PyErr_Clear();
    return false;
}

py::object to_cupy(Call& c) {
    py::object obj = c["array"];
    py::object cp = c.global("cp");
    if (py::isinstance(obj, cp.attr("ndarray"))) return obj;
    if (py::isinstance(obj, c.global("np").attr("ndarray"))) return cp.attr("asarray")(obj);
    if (is_tensor(c, obj)) {
        py::object t = obj.attr("detach")();
        // a CUDA tensor is shared through DLPack without a copy; a host tensor is copied up through NumPy
        if (t.attr("is_cuda").cast<bool>()) return cp.attr("from_dlpack")(t);
        return cp.attr("asarray")(t.attr("cpu")().attr("numpy")());
    }
    // nvImageCodec images and other foreign arrays: device memory is shared through the CUDA array interface,
    // host memory comes up through NumPy's array protocols
    if (has(obj, "__cuda_array_interface__")) return cp.attr("asarray")(obj);
    if (has(obj, "__array_interface__") || has(obj, "__array__"))
        return cp.attr("asarray")(c.global("np").attr("asarray")(obj));
    bl::raise(PyExc_TypeError, "to_cupy cannot convert an object of type " + bl::type_name(obj));
}

py::object to_numpy(Call& c) {
    py::object obj = c["array"];
    py::object cp = c.global("cp");
    py::object np = c.global("np");
    if (py::isinstance(obj, np.attr("ndarray"))) return obj;
    if (py::isinstance(obj, cp.attr("ndarray"))) return obj.attr("get")();
    if (is_tensor(c, obj)) return obj.attr("detach")().attr("cpu")().attr("numpy")();
    if (has(obj, "__cuda_array_interface__")) return cp.attr("asarray")(obj).attr("get")();
    if (has(obj, "__array_interface__") || has(obj, "__array__")) return np.attr("asarray")(obj);
    bl::raise(PyExc_TypeError, "to_numpy cannot convert an object of type " + bl::type_name(obj));
}

void body(py::module_ m) {
    bl::import_as(m, "sys", "sys");
    bl::import_as(m, "cupy", "cp");
    bl::import_as(m, "numpy", "np");

    bl::def(m, {"to_cupy",
                {arg("array", "np.ndarray | cp.ndarray | torch.Tensor | nvimgcodec.Image")},
                "cp.ndarray",
                "Return a device array with the shape, element type and values of a host array, a PyTorch tensor\n"
                "or an nvImageCodec image; a device array is returned as it is.",
                to_cupy});
    bl::def(m, {"to_numpy",
                {arg("array", "cp.ndarray | np.ndarray | torch.Tensor")},
                "np.ndarray",
                "Return a host array with the shape, element type and values of a device array or a PyTorch\n"
                "tensor; a host array is returned as it is.",
                to_numpy});
}

}  // namespace

BRIMLET_MODULE(dlpack, body)
