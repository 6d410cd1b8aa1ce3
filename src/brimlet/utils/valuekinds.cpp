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
        case U8:
            return BL_NAME("uint8");
        case U16:
            return BL_NAME("uint16");
        case F16:
            return BL_NAME("float16");
        case F32:
            return BL_NAME("float32");
        default:
            return BL_NAME("float64");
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
        if (!canonical[kKinds - 1]) {
            // Made whole before any is kept, so a failure or a second thread midway leaves no partial table.
            py::object np_dtype = py::module_::import("numpy").attr("dtype");
            py::object made[kKinds];
            for (int k = 0; k < kKinds; ++k) made[k] = np_dtype(name_of(Kind(k)));
            for (int k = 0; k < kKinds; ++k)
                if (!canonical[k]) canonical[k] = made[k].release().ptr();
        }
        for (int k = 0; k < kKinds; ++k)
            if (dtype.ptr() == canonical[k]) fast = Kind(k);
    }
    bool is(Kind k) const { return fast != kKinds ? fast == k : dtype.equal(name_of(k)); }
};

// "Unsupported dtype " and the text of what was asked for, as str() gives it.
[[noreturn]] void unsupported(py::handle what) {
    PyObject* text = PyUnicode_FromFormat("Unsupported dtype %S", what.ptr());
    if (!text) throw py::error_already_set();
    bl::raise(PyExc_ValueError, py::reinterpret_steal<py::str>(text));
}

// To uint8 or uint16 (`kind`, whose top value is `top`): the unit range scaled up, clipped and cast. The other
// integer type (`other`, top `other_top`) is scaled to the unit range first. Tested in the order: the type itself,
// float32, the other integer type, float16, float64.
py::object to_integer(const py::object& image, Kind kind, double top, Kind other, double other_top) {
    DType dtype(image);
    if (dtype.is(kind)) return image;
    py::object scaled;
    if (dtype.is(F32))
        scaled = mul(as(image, name_of(F32)), top);
    else if (dtype.is(other))
        scaled = mul(div(as(image, name_of(F32)), other_top), top);
    else if (dtype.is(F16))
        scaled = mul(as(image, name_of(F32)), top);
    else if (dtype.is(F64))
        scaled = mul(as(image, name_of(F64)), top);
    else
        unsupported(dtype.dtype);
    return as(clip(scaled, 0, top), name_of(kind));
}

// To float16 or float64 (`kind`), not clipped: integers divided by their top value in float32, floats cast.
// Tested in the order: the type itself, float32, uint8, uint16, the other of float16 and float64 (`other`).
py::object to_wide_float(const py::object& image, Kind kind, Kind other) {
    DType dtype(image);
    if (dtype.is(kind)) return image;
    if (dtype.is(F32)) return as(image, name_of(kind));
    if (dtype.is(U8)) return as(div(as(image, name_of(F32)), 255), name_of(kind));
    if (dtype.is(U16)) return as(div(as(image, name_of(F32)), 65535), name_of(kind));
    if (dtype.is(other)) return as(image, name_of(kind));
    unsupported(dtype.dtype);
}

py::object to_uint8(Call& c) { return to_integer(c[0], U8, 255, U16, 65535); }
py::object to_uint16(Call& c) { return to_integer(c[0], U16, 65535, U8, 255); }
py::object to_float16(Call& c) { return to_wide_float(c[0], F16, F64); }
py::object to_float64(Call& c) { return to_wide_float(c[0], F64, F16); }

py::object to_float32(Call& c) {
    py::object image = c[0];
    DType dtype(image);
    py::object f;
    if (dtype.is(F32))
        f = image;
    else if (dtype.is(U8))
        f = div(as(image, name_of(F32)), 255);
    else if (dtype.is(U16))
        f = div(as(image, name_of(F32)), 65535);
    else if (dtype.is(F16))
        f = as(image, name_of(F32));
    else if (dtype.is(F64))
        f = as(image, name_of(F32));
    else
        unsupported(dtype.dtype);
    // clip always makes a new array, so a float32 argument never comes back as itself
    return clip(f, 0.0, 1.0);
}

py::object to_dtype(Call& c) {
    PyObject* dtype = c[1].ptr();
    auto named = [dtype](const char* text) { return PyUnicode_CompareWithASCIIString(dtype, text) == 0; };
    py::handle target;
    if (named("uint8"))
        target = BL_NAME("to_uint8");
    else if (named("uint16"))
        target = BL_NAME("to_uint16");
    else if (named("float16"))
        target = BL_NAME("to_float16");
    else if (named("float32"))
        target = BL_NAME("to_float32");
    else if (named("float64"))
        target = BL_NAME("to_float64");
    else
        unsupported(dtype);
    return bl::call(c.global(target), c[0]);
}

void body(py::module_ m) {
    bl::import_as(m, "cupy", "cp");
    bl::import_as(m, "numpy", "np");

    bl::def(m, {"to_uint8",
                {arg("image", kImage)},
                kImage,
                "Convert an image to uint8 (0 to 255); a uint8 image is returned as it is.",
                to_uint8});
    bl::def(m, {"to_uint16",
                {arg("image", kImage)},
                kImage,
                "Convert an image to uint16 (0 to 65535); a uint16 image is returned as it is.",
                to_uint16});
    bl::def(m, {"to_float16",
                {arg("image", kImage)},
                kImage,
                "Convert an image to float16 (0.0 to 1.0, not clipped); a float16 image is returned as it is.",
                to_float16});
    bl::def(m, {"to_float32",
                {arg("image", kImage)},
                kImage,
                "Convert an image to a new float32 array clipped to [0, 1].",
                to_float32});
    bl::def(m, {"to_float64",
                {arg("image", kImage)},
                kImage,
                "Convert an image to float64 (0.0 to 1.0, not clipped); a float64 image is returned as it is.",
                to_float64});
    bl::def(m, {"to_dtype",
                {arg("image", kImage), arg("dtype", "str", bl::Rule::Str)},
                kImage,
                "Convert an image to the element type named by dtype: \"uint8\", \"uint16\", \"float16\", "
                "\"float32\" or \"float64\".",
                to_dtype});
}

}  // namespace

BRIMLET_MODULE(valuekinds, body)
