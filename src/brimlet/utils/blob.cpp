// brimlet.utils.blob: network input blobs (N x C x H x W float32 on the device) from height x width x channels
// images: each image resized to the blob size, every value (value - mean) x scalefactor with one mean per channel,
// the channel order kept. Host images are moved to the device first.
#include <brimlet/native.hpp>
#include <brimlet/pixelwork.hpp>

namespace {

namespace py = pybind11;
namespace px = bl::pixelwork;
using bl::arg;
using bl::Call;
using bl::Rule;

// One thread handles each element of one image's C x H x W plane: ch = i / pixels and p = i %
// pixels, reading the interleaved source at p * channels + ch. With pixels 4 and channels 3, i = 5
// gives ch 1, p 1 and source index 4, and image index 2 writes at 2 * 12 + 5 = 29. Offsets are
// widened to long long before multiplying.
const char* const kPack = R"(
extern "C" __global__ void blob_pack(const float* src, float* dst, const float* mean, float scale, int pixels,
                                     int channels, int index) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= pixels * channels) return;
    int ch = i / pixels;
    int p = i % pixels;
    dst[(long long)index * channels * pixels + i] = (src[(long long)p * channels + ch] - mean[ch]) * scale;
}
)";

struct Size {
    long long width, height;
};

// Both members must be integers, as int_pair decides, and at least 1, so 0 x 5 is a ValueError.
Size parse_size(const std::string& func, const py::object& size) {
    Size r{0, 0};
    if (!px::int_pair(size, r.width, r.height))
        px::raise_with_repr(PyExc_TypeError, func + ": size must be a (width, height) pair of integers, got ", size);
    if (r.width < 1 || r.height < 1)
        bl::raise(PyExc_ValueError, func + ": the blob size must be at least 1 x 1, got " + std::to_string(r.width) +
                                        " x " + std::to_string(r.height));
    return r;
}

std::vector<float> parse_mean(const std::string& func, const py::object& mean) {
    std::vector<float> values;
    if (PySequence_Check(mean.ptr()) && !py::isinstance<py::str>(mean) && !py::isinstance<py::bytes>(mean)) {
        try {
            // real numbers only: PyFloat_AsDouble takes __float__ and __index__, never a text
            for (py::handle v : py::iter(mean)) {
                const double x = PyFloat_AsDouble(v.ptr());
                if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                values.push_back(static_cast<float>(x));
            }
            return values;
        } catch (py::error_already_set&) {
        }
    }
    // Reached for a non-sequence or for any failed item; the caught error is dropped, and this
    // TypeError names the whole value.
    px::raise_with_repr(PyExc_TypeError, func + ": mean must be a sequence of numbers, one per channel, got ", mean);
}

// An image made ready for packing: a C-contiguous float32 device array of the blob size, and its channel count.
struct Prepared {
    py::object array;
    long long channels;
};

// Stages the image on the device, then checks that it is real and 2- or 3-dimensional; the channel
// count comes from the shape before any resize.
Prepared prepare(const Call& c, const std::string& func, const py::object& image, const Size& size) {
    py::object dev = px::stage(c, image, func).array;
    if (!px::is_real_array(dev))
        bl::raise(PyExc_ValueError, func + " expects images of real numbers, got dtype " + px::dtype_of(dev));
    std::vector<long long> shape = px::shape_of(dev);
    if (shape.size() != 2 && shape.size() != 3)
        bl::raise(PyExc_ValueError, func +
                                        " expects images of height x width or height x width x channels, got shape " +
                                        px::shape_text(shape));
    // A height x width image counts as one channel.
    const long long channels = shape.size() == 3 ? shape[2] : 1;
    // The shape is height first and the size width first; resize takes (width, height).
    if (shape[0] != size.height || shape[1] != size.width)
        dev = c.global("resize")(dev, py::make_tuple(size.width, size.height),
                                 py::arg("interpolation") = c.global("INTER_AUTO"));
    // The cast comes after the resize, which therefore works on the staged dtype.
    if (px::dtype_of(dev) != "float32") dev = dev.attr("astype")("float32");
    // Contiguity is needed because the kernel indexes the source as a flat array.
    return {c.global("cp").attr("ascontiguousarray")(dev), channels};
}

// Validates size, mean and scale, prepares every image while checking its channels against image
// 0, then fills one uninitialised blob with one kernel launch per image.
py::object pack(const Call& c, const std::string& func, const std::vector<py::object>& images) {
    const Size size = parse_size(func, c["size"]);
    // The area is checked as a double before any long long product is formed.
    px::check_size(static_cast<double>(size.width) * static_cast<double>(size.height), func);
    const std::vector<float> mean = parse_mean(func, c["mean"]);
    const double scale = c.real("scalefactor");
    std::vector<Prepared> prepared;
    for (size_t i = 0; i < images.size(); ++i) {
        prepared.push_back(prepare(c, func, images[i], size));
        if (prepared[i].channels != prepared[0].channels)
            bl::raise(PyExc_ValueError, func + ": every image needs the same channel count; image " +
                                            std::to_string(i) + " has " + std::to_string(prepared[i].channels) +
                                            ", image 0 has " + std::to_string(prepared[0].channels));
    }
    // The prepared list is never empty: to_blob passes one image and to_blobs refuses an empty
    // list.
    const long long channels = prepared[0].channels;
    if (static_cast<long long>(mean.size()) != channels)
        bl::raise(PyExc_ValueError, func + ": mean needs one value per channel (" + std::to_string(channels) +
                                        "), got " + std::to_string(mean.size()));
    const long long pixels = size.width * size.height;
    px::check_size(static_cast<double>(pixels * channels), func);

    py::object cp = c.global("cp");
    // The blob is left uninitialised because the launches together write every element, image i
    // from offset i x C x H x W.
    py::object blob = cp.attr("empty")(
        py::make_tuple(static_cast<long long>(images.size()), channels, size.height, size.width), py::str("float32"));
    // The means are uploaded once and shared by every launch.
    py::object means = px::device_copy(c, mean.data(), mean.size() * sizeof(float), "float32");
    py::object kernel = c.global("_pack_kernel");
    // For example, two 640 x 480 three-channel images give two launches of 921600 threads each,
    // the second starting at blob offset 921600.
    for (size_t i = 0; i < prepared.size(); ++i)
        px::launch(kernel, pixels * channels,
                   py::make_tuple(prepared[i].array, blob, means, px::f32(c, scale), px::i32(c, pixels),
                                  px::i32(c, channels), px::i32(c, static_cast<long long>(i))));
    return blob;
}

py::object to_blob(Call& c) { return pack(c, "to_blob", {c["image"]}); }

py::object to_blobs(Call& c) {
    py::object images = c["images"];
    // Only list and tuple are accepted; any other iterable is refused.
    if (!py::isinstance<py::list>(images) && !py::isinstance<py::tuple>(images))
        bl::raise(PyExc_TypeError, "to_blobs expects a list of images, got " + bl::type_name(images));
    std::vector<py::object> list;
    for (py::handle image : images) list.push_back(py::reinterpret_borrow<py::object>(image));
    // Checked here because pack reads prepared[0].
    if (list.empty()) bl::raise(PyExc_ValueError, "to_blobs needs at least one image");
    return pack(c, "to_blobs", list);
}

void body(py::module_ m) {
    bl::import_as(m, "cupy", "cp");
    bl::import_as(m, "numpy", "np");
    bl::from_import(m, "..transform.resize", {"INTER_AUTO", "resize"});

    // The kernel object is kept as a module global, and pack finds it with c.global at call time.
    m.attr("_pack_kernel") = m.attr("cp").attr("RawKernel")(kPack, "blob_pack");

    const char* const summary =
        "size is (width, height); images of another size are resized to it (INTER_AUTO). Every value becomes\n"
        "(value - mean[c]) * scalefactor for its channel c, in float32; the channel order is kept. Host images\n"
        "are moved to the device; the blob is a device array.";
    bl::def(m, {"to_blob",
                {arg("image", "cp.ndarray | np.ndarray"), arg("scalefactor", "float", Rule::Real),
                 arg("size", "tuple[int, int]"), arg("mean", "tuple[float, ...]")},
                "cp.ndarray",
                std::string("Return the 1 x C x H x W network blob of a height x width x C image.\n\n") + summary,
                to_blob});
    bl::def(m, {"to_blobs",
                {arg("images", "list[cp.ndarray | np.ndarray]"), arg("scalefactor", "float", Rule::Real),
                 arg("size", "tuple[int, int]"), arg("mean", "tuple[float, ...]")},
                "cp.ndarray",
                std::string("Return the N x C x H x W network blob of a list of N images with C channels each.\n\n") +
                    summary,
                to_blobs});
}

}  // namespace

BRIMLET_MODULE(blob, body)
