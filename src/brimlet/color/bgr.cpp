// brimlet.color.bgr: exchange of the first and third channels, B, G, R <-> R, G, B.
#include <brimlet/native.hpp>
#include <brimlet/pixelwork.hpp>

namespace {

namespace py = pybind11;
namespace px = bl::pixelwork;
using bl::arg;
using bl::Call;

const char* const kImage = "np.ndarray | cp.ndarray";

// A new array of the same kind, shape and element type with channels 0 and 2 exchanged and any further
// channels kept. A plane (height x width) or an image of fewer than three channels has no channel order, so it
// comes back as an unchanged copy.
py::object exchange(Call& c, const std::string& func) {
    py::object image = c["image"];
    if (!px::is_device(c, image) && !px::is_host(c, image))
        bl::raise(PyExc_TypeError, func + " expects a NumPy or CuPy array, got " + bl::type_name(image));
    const std::vector<long long> shape = px::shape_of(image);
    if (shape.size() < 2)
        bl::raise(PyExc_ValueError,
                  func + " expects an image of height x width x channels, got shape " + px::shape_text(shape));
    py::object out = image.attr("copy")();
    if (shape.size() >= 3 && shape.back() >= 3) {
        py::object first = py::make_tuple(py::ellipsis(), 0);
        py::object third = py::make_tuple(py::ellipsis(), 2);
        out[first] = image[third];
        out[third] = image[first];
    }
    return out;
}

void body(py::module_ m) {
    bl::import_as(m, "cupy", "cp");
    bl::import_as(m, "numpy", "np");

    bl::def(m, {"bgr_to_rgb",
                {arg("image", kImage)},
                kImage,
                "Return a new image with channels 0 and 2 exchanged (B, G, R to R, G, B), on the host for a host\n"
                "image and on the device for a device image; further channels are kept.",
                [](Call& c) { return exchange(c, "bgr_to_rgb"); }});
    bl::def(m, {"rgb_to_bgr",
                {arg("image", kImage)},
                kImage,
                "Return a new image with channels 0 and 2 exchanged (R, G, B to B, G, R), on the host for a host\n"
                "image and on the device for a device image; further channels are kept.",
                [](Call& c) { return exchange(c, "rgb_to_bgr"); }});
}

}  // namespace

BRIMLET_MODULE(bgr, body)
