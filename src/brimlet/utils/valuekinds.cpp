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
py::object as(const py::object& image, const char* name) { return image.attr("astype")(name); }
py::object mul(const py::object& a, double k) { return a * py::float_(k); }
py::object div(const py::object& a, double k) { return a / py::float_(k); }
py::object clip(const py::object& a, double lo, double hi) { return a.attr("clip")(py::float_(lo), py::float_(hi)); }

bool is(const py::object& dtype, const char* name) { return dtype.equal(py::str(name)); }

[[noreturn]] void unsupported(const py::object& dtype) { bl::raise(PyExc_ValueError, "Unsupported dtype " + py::str(dtype).cast<std::string>()); }

py::object to_uint8(Call& c) {
    py::object image = c["image"];
    py::object dtype = image.attr("dtype");
    if (is(dtype, "uint8")) return image;
    if (is(dtype, "float32")) return as(clip(mul(as(image, "float32"), 255), 0, 255), "uint8");
    if (is(dtype, "uint16")) return as(clip(mul(div(as(image, "float32"), 65535), 255), 0, 255), "uint8");
    if (is(dtype, "float16")) return as(clip(mul(as(image, "float32"), 255), 0, 255), "uint8");
    if (is(dtype, "float64")) return as(clip(mul(as(image, "float64"), 255), 0, 255), "uint8");
    unsupported(dtype);
}

py::object to_uint16(Call& c) {
    py::object image = c["image"];
    py::object dtype = image.attr("dtype");
    if (is(dtype, "uint16")) return image;
    if (is(dtype, "float32")) return as(clip(mul(as(image, "float32"), 65535), 0, 65535), "uint16");
    if (is(dtype, "uint8")) return as(clip(mul(div(as(image, "float32"), 255), 65535), 0, 65535), "uint16");
    if (is(dtype, "float16")) return as(clip(mul(as(image, "float32"), 65535), 0, 65535), "uint16");
    if (is(dtype, "float64")) return as(clip(mul(as(image, "float64"), 65535), 0, 65535), "uint16");
    unsupported(dtype);
}

py::object to_float16(Call& c) {
    py::object image = c["image"];
    py::object dtype = image.attr("dtype");
    if (is(dtype, "float16")) return image;
    if (is(dtype, "float32")) return as(image, "float16");
    if (is(dtype, "uint8")) return as(div(as(image, "float32"), 255), "float16");
    if (is(dtype, "uint16")) return as(div(as(image, "float32"), 65535), "float16");
    if (is(dtype, "float64")) return as(image, "float16");
    unsupported(dtype);
}

py::object to_float32(Call& c) {
    py::object image = c["image"];
    py::object dtype = image.attr("dtype");
    py::object f;
    if (is(dtype, "float32")) f = image;
    else if (is(dtype, "uint8")) f = div(as(image, "float32"), 255);
    else if (is(dtype, "uint16")) f = div(as(image, "float32"), 65535);
    else if (is(dtype, "float16")) f = as(image, "float32");
    else if (is(dtype, "float64")) f = as(image, "float32");
    else unsupported(dtype);
    // clip always makes a new array, so a float32 argument never comes back as itself
    return clip(f, 0.0, 1.0);
}

py::object to_float64(Call& c) {
    py::object image = c["image"];
    py::object dtype = image.attr("dtype");
    if (is(dtype, "float64")) return image;
    if (is(dtype, "float32")) return as(image, "float64");
    if (is(dtype, "uint8")) return as(div(as(image, "float32"), 255), "float64");
    if (is(dtype, "uint16")) return as(div(as(image, "float32"), 65535), "float64");
    if (is(dtype, "float16")) return as(image, "float64");
    unsupported(dtype);
}

py::object to_dtype(Call& c) {
    const std::string dtype = c["dtype"].cast<std::string>();
    const char* target = nullptr;
    if (dtype == "uint8") target = "to_uint8";
    else if (dtype == "uint16") target = "to_uint16";
    else if (dtype == "float16") target = "to_float16";
    else if (dtype == "float32") target = "to_float32";
    else if (dtype == "float64") target = "to_float64";
    else bl::raise(PyExc_ValueError, "Unsupported dtype " + dtype);
    return c.global(target)(c["image"]);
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
