// brimlet.utils.valuekinds: element-type conversion with the package's value ranges
// (uint8 0..255, uint16 0..65535, floats 0.0..1.0).
#include <brimlet/native.hpp>

namespace {

namespace py = pybind11;
using bl::arg;
using bl::Call;

const char* const kImage = "np.ndarray | cp.ndarray";

// Arithmetic on the array through its own operators, so host arrays stay on the host and device arrays on the
// device. Python floats do not widen float32 work.
py::object as(const py::object& image, py::handle name) { return image.attr(BL_NAME("astype"))(name); }
py::object mul(const py::object& a, double k) { return a * py::float_(k); }
py::object div(const py::object& a, double k) { return a / py::float_(k); }
py::object clip(const py::object& a, double lo, double hi) {
    return a.attr(BL_NAME("clip"))(py::float_(lo), py::float_(hi));
}

// The five element types: their names and NumPy's canonical dtype objects.
enum Kind { U8, U16, F16, F32, F64, kKinds };
py::handle name_of(Kind k) {
    switch (k) {
        case U8: return BL_NAME("uint8");
        case U16: return BL_NAME("uint16");
        case F16: return BL_NAME("float16");
        case F32: return BL_NAME("float32");
        default: return BL_NAME("float64");
    }
}

// The element type of an array, decided the way `dtype == "name"` decides it. NumPy's built-in dtypes (CuPy
// uses the same objects) are singletons, so an identical object is an equal one and skips parsing the name;
// anything else is compared with the names in the caller's order.
struct DType {
    py::object dtype;
    Kind fast = kKinds;
    explicit DType(const py::object& image) : dtype(image.attr(BL_NAME("dtype"))) {
        static PyObject* canonical[kKinds] = {};
        if (!canonical[0]) {
            py::object np_dtype = py::module_::import("numpy").attr("dtype");
            for (int k = 0; k < kKinds; ++k) canonical[k] = np_dtype(name_of(Kind(k))).release().ptr();
        }
        for (int k = 0; k < kKinds; ++k)
            if (dtype.ptr() == canonical[k]) fast = Kind(k);
    }
    bool is(Kind k) const { return fast != kKinds ? fast == k : dtype.equal(name_of(k)); }
};

[[noreturn]] void unsupported(const DType& d) {
    bl::raise(PyExc_ValueError, "Unsupported dtype " + py::str(d.dtype).cast<std::string>());
}

py::object to_uint8(Call& c) {
    py::object image = c[0];
    DType dtype(image);
    if (dtype.is(U8)) return image;
    if (dtype.is(F32)) return as(clip(mul(as(image, name_of(F32)), 255), 0, 255), name_of(U8));
    if (dtype.is(U16)) return as(clip(mul(div(as(image, name_of(F32)), 65535), 255), 0, 255), name_of(U8));
    if (dtype.is(F16)) return as(clip(mul(as(image, name_of(F32)), 255), 0, 255), name_of(U8));
    if (dtype.is(F64)) return as(clip(mul(as(image, name_of(F64)), 255), 0, 255), name_of(U8));
    unsupported(dtype);
}

py::object to_uint16(Call& c) {
    py::object image = c[0];
    DType dtype(image);
    if (dtype.is(U16)) return image;
    if (dtype.is(F32)) return as(clip(mul(as(image, name_of(F32)), 65535), 0, 65535), name_of(U16));
    if (dtype.is(U8)) return as(clip(mul(div(as(image, name_of(F32)), 255), 65535), 0, 65535), name_of(U16));
    if (dtype.is(F16)) return as(clip(mul(as(image, name_of(F32)), 65535), 0, 65535), name_of(U16));
    if (dtype.is(F64)) return as(clip(mul(as(image, name_of(F64)), 65535), 0, 65535), name_of(U16));
    unsupported(dtype);
}

py::object to_float16(Call& c) {
    py::object image = c[0];
    DType dtype(image);
    if (dtype.is(F16)) return image;
    if (dtype.is(F32)) return as(image, name_of(F16));
    if (dtype.is(U8)) return as(div(as(image, name_of(F32)), 255), name_of(F16));
    if (dtype.is(U16)) return as(div(as(image, name_of(F32)), 65535), name_of(F16));
    if (dtype.is(F64)) return as(image, name_of(F16));
    unsupported(dtype);
}

py::object to_float32(Call& c) {
    py::object image = c[0];
    DType dtype(image);
    py::object f;
    if (dtype.is(F32)) f = image;
    else if (dtype.is(U8)) f = div(as(image, name_of(F32)), 255);
    else if (dtype.is(U16)) f = div(as(image, name_of(F32)), 65535);
    else if (dtype.is(F16)) f = as(image, name_of(F32));
    else if (dtype.is(F64)) f = as(image, name_of(F32));
    else unsupported(dtype);
    // clip always makes a new array, so a float32 argument never comes back as itself
    return clip(f, 0.0, 1.0);
}

py::object to_float64(Call& c) {
    py::object image = c[0];
    DType dtype(image);
    if (dtype.is(F64)) return image;
    if (dtype.is(F32)) return as(image, name_of(F64));
    if (dtype.is(U8)) return as(div(as(image, name_of(F32)), 255), name_of(F64));
    if (dtype.is(U16)) return as(div(as(image, name_of(F32)), 65535), name_of(F64));
    if (dtype.is(F16)) return as(image, name_of(F64));
    unsupported(dtype);
}

py::object to_dtype(Call& c) {
    PyObject* dtype = c[1].ptr();
    auto named = [dtype](const char* text) { return PyUnicode_CompareWithASCIIString(dtype, text) == 0; };
    py::handle target;
    if (named("uint8")) target = BL_NAME("to_uint8");
    else if (named("uint16")) target = BL_NAME("to_uint16");
    else if (named("float16")) target = BL_NAME("to_float16");
    else if (named("float32")) target = BL_NAME("to_float32");
    else if (named("float64")) target = BL_NAME("to_float64");
    else bl::raise(PyExc_ValueError, py::reinterpret_steal<py::str>(PyUnicode_FromFormat("Unsupported dtype %U", dtype)));
    return bl::call(c.global(target), c[0]);
}

void body(py::module_ m) {
    bl::import_as(m, "cupy", "cp");
    bl::import_as(m, "numpy", "np");

    bl::def(m, {"to_uint8", {arg("image", kImage)}, kImage,
                "Convert an image to uint8 (0 to 255); a uint8 image is returned as it is.", to_uint8});
    bl::def(m, {"to_uint16", {arg("image", kImage)}, kImage,
                "Convert an image to uint16 (0 to 65535); a uint16 image is returned as it is.", to_uint16});
    bl::def(m, {"to_float16", {arg("image", kImage)}, kImage,
                "Convert an image to float16 (0.0 to 1.0, not clipped); a float16 image is returned as it is.",
                to_float16});
    bl::def(m, {"to_float32", {arg("image", kImage)}, kImage,
                "Convert an image to a new float32 array clipped to [0, 1].", to_float32});
    bl::def(m, {"to_float64", {arg("image", kImage)}, kImage,
                "Convert an image to float64 (0.0 to 1.0, not clipped); a float64 image is returned as it is.",
                to_float64});
    bl::def(m, {"to_dtype", {arg("image", kImage), arg("dtype", "str", bl::Rule::Str)}, kImage,
                "Convert an image to the element type named by dtype: \"uint8\", \"uint16\", \"float16\", "
                "\"float32\" or \"float64\".",
                to_dtype});
}

}  // namespace

BRIMLET_MODULE(valuekinds, body)
