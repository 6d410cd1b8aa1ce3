// brimlet.filter.gaussian: separable Gaussian blur of device images with two CUDA kernel passes.
#include <brimlet/native.hpp>
#include <brimlet/pixelwork.hpp>
#include <climits>
#include <string>
#include <tuple>
#include <utility>

namespace {

namespace py = pybind11;
namespace px = bl::pixelwork;
using bl::arg;
using bl::Call;
using bl::Rule;

// Both passes come from one source: one thread per pixel, the window clamped to the image (the edge pixel
// repeats), the taps normalised by their sum when that sum is positive. They differ in the axis the window runs
// along (SOURCE gives the pixel k steps away) and in the vertical pass's clamp to [0, 1] (STORE; fminf first, so a
// NaN sum comes out as 1.0). The grid's y extent stops at CUDA's limit of 65535 blocks, so each thread strides down
// its column over the rows beyond. Coordinates and offsets are 64-bit: the image may hold more values than an int
// counts, and a window reaching past a row as wide as an int allows must not wrap.
const char* const kBlurCode = R"(
extern "C" __global__ void @NAME@(const float* input, float* output, const float* kernel, int height, int width,
                                  int kernel_size) {
    long long x = (long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (x >= width) return;
    int radius = kernel_size / 2;
    for (long long y = (long long)blockIdx.y * blockDim.y + threadIdx.y; y < height;
         y += (long long)blockDim.y * gridDim.y) {
        float sum_r = 0.0f, sum_g = 0.0f, sum_b = 0.0f, kernel_sum = 0.0f;
        for (int k = -radius; k <= radius; ++k) {
            long long i = SOURCE(x, y, k) * 3;
            float w = kernel[k + radius];
            kernel_sum += w;
            sum_r += input[i] * w;
            sum_g += input[i + 1] * w;
            sum_b += input[i + 2] * w;
        }
        if (kernel_sum > 0.0f) {
            sum_r /= kernel_sum;
            sum_g /= kernel_sum;
            sum_b /= kernel_sum;
        }
        long long o = (y * width + x) * 3;
        output[o] = STORE(sum_r);
        output[o + 1] = STORE(sum_g);
        output[o + 2] = STORE(sum_b);
    }
}
)";

std::string blur_code(const std::string& name, const std::string& source, const std::string& store) {
    std::string code = kBlurCode;
    const std::string placeholder = "@NAME@";
    code.replace(code.find(placeholder), placeholder.size(), name);
    return "#define SOURCE(x, y, k) (" + source + ")\n#define STORE(v) (" + store + ")\n" + code;
}

const std::string kHorizontalCode =
    blur_code("horizontal_blur_kernel", "(y) * width + min(max((x) + (k), 0LL), width - 1LL)", "v");
const std::string kVerticalCode = blur_code(
    "vertical_blur_kernel", "min(max((y) + (k), 0LL), height - 1LL) * width + (x)", "fmaxf(0.0f, fminf(1.0f, v))");

const char* const kGetDoc =
    "Generate 1D Gaussian kernel\n"
    "\n"
    "Args:\n"
    "    ksize: number of taps; an even size is raised to the next odd one.\n"
    "    sigma: standard deviation of the Gaussian; must be positive.\n"
    "\n"
    "Returns:\n"
    "    A float32 device array of ksize taps, exp(-x^2 / (2 sigma^2)) for x = -r .. r, so the centre tap is\n"
    "    1.0; the taps are not normalised.\n";

const char* const kBlurDoc =
    "Apply Gaussian blur to RGB image using CuPy's RawKernel\n"
    "\n"
    "Args:\n"
    "    image: device image of height x width x 3; converted to float32 in [0, 1] first.\n"
    "    ksize: window size for both passes, or a pair (horizontal size, vertical size).\n"
    "    sigma: standard deviation of the Gaussian; must be positive when the taps are computed.\n"
    "    kernel: optional pair (horizontal taps, vertical taps) of C-contiguous float32 device arrays with at\n"
    "        least 2 * (size // 2) + 1 taps each; when given, sigma plays no part.\n"
    "\n"
    "Returns:\n"
    "    A new float32 device image of the same shape with values in [0, 1].\n";

// `a, b = value` with the interpreter's own errors.
std::pair<py::object, py::object> unpack2(const py::object& value) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            bl::raise(PyExc_TypeError, "cannot unpack non-iterable " + bl::type_name(value) + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object items[2];
    for (int n = 0; n < 2; ++n) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            bl::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
        }
        items[n] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        bl::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {items[0], items[1]};
}

// A window size as the kernels take it: exactly an int, from 0 to INT_MAX, as when the taps are computed from it.
// Negative sizes are refused: -1 has a radius of 0 in C's division, so its pass would read one tap from the empty
// taps array made for it.
long long checked_size(const py::object& size, const char* pass) {
    if (!PyLong_CheckExact(size.ptr()))
        bl::raise(PyExc_TypeError,
                  std::string("The ") + pass + " window size must be an int, got " + bl::type_name(size));
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || value < 0)
        bl::raise(PyExc_ValueError, std::string("The ") + pass + " window size must not be negative, got " +
                                        py::str(size).cast<std::string>());
    if (overflow > 0 || value > INT_MAX)
        bl::raise(PyExc_ValueError,
                  std::string("The ") + pass + " window size is too large: " + py::str(size).cast<std::string>());
    return value;
}

// Taps the kernels can read safely: a C-contiguous float32 device array of at least 2 * (size / 2) + 1 values.
void check_taps(const Call& c, const py::object& taps, long long size, const char* pass) {
    py::object ndarray = c.global("cp").attr("ndarray");
    if (!py::isinstance(taps, ndarray))
        bl::raise(PyExc_TypeError,
                  std::string("The ") + pass + " taps must be a device array, got " + bl::type_name(taps));
    py::object dtype = taps.attr("dtype");
    if (!dtype.equal(py::str("float32")))
        bl::raise(PyExc_ValueError,
                  std::string("The ") + pass + " taps must be float32, got " + py::str(dtype).cast<std::string>());
    if (!taps.attr("flags")["C_CONTIGUOUS"].cast<bool>())
        bl::raise(PyExc_ValueError, std::string("The ") + pass + " taps must be C-contiguous");
    const long long needed = 2 * (size / 2) + 1;
    const long long have = taps.attr("size").cast<long long>();
    if (have < needed)
        bl::raise(PyExc_ValueError, std::string("The ") + pass + " window of size " + std::to_string(size) + " reads " +
                                        std::to_string(needed) + " taps, but only " + std::to_string(have) +
                                        " were given");
}

py::object get_gaussian_kernel(Call& c) {
    py::object cp = c.global("cp");
    py::object ksize = c["ksize"];
    const double sigma = c.real("sigma");

    py::object remainder = py::reinterpret_steal<py::object>(PyNumber_Remainder(ksize.ptr(), py::int_(2).ptr()));
    if (!remainder) throw py::error_already_set();
    if (remainder.equal(py::int_(0))) ksize = ksize + py::int_(1);

    if (sigma <= 0.0) bl::raise(PyExc_ValueError, "Sigma must be positive");

    // The offsets are an int64 range: past it the size would wrap round to no taps at all. A negative size gives
    // none, however far below zero.
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(ksize.ptr(), &overflow);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0)
        bl::raise(PyExc_ValueError, "The window size is too large: " + py::str(c["ksize"]).cast<std::string>());
    py::object half = (ksize - py::int_(1)) / py::int_(2);  // true division: a float
    py::dict int64;
    int64["dtype"] = py::str("int64");
    py::object offsets = cp.attr("arange")(overflow < 0 ? py::int_(0) : ksize, **int64) - half;
    const double d = sigma * sigma * 2.0;
    py::object weights = cp.attr("exp")(-(offsets * offsets) / py::float_(d));
    return weights.attr("astype")(cp.attr("float32"));
}

py::object gaussian_blur(Call& c) {
    py::object cp = c.global("cp");
    const double sigma = c.real("sigma");

    // Checked before the float32 copy: a broadcast view of a few bytes may stand for more than memory holds.
    py::object given = c["image"];
    if (!px::is_device(c, given))
        bl::raise(PyExc_TypeError, "gaussian_blur expects a CuPy array, got " + bl::type_name(given));
    const std::vector<long long> dims = px::shape_of(given);
    // The kernels address three interleaved floats per pixel; anything else would be read or written past its
    // end (one channel) or mixed across pixels (more channels).
    if (dims.size() != 3 || dims[2] != 3)
        bl::raise(PyExc_ValueError, "Expected an image of height x width x 3, got shape " + px::shape_text(dims));
    // The kernels take the height and width as int.
    if (dims[0] > INT_MAX || dims[1] > INT_MAX)
        bl::raise(PyExc_ValueError, "The image is too large: height and width must each be at most " +
                                        std::to_string(INT_MAX) + ", got shape " + px::shape_text(dims));
    const long long rows = dims[0], cols = dims[1];

    py::object image = c.global("to_float32")(given);
    py::tuple shape = image.attr("shape");

    py::object ksize = c["ksize"];
    py::object ksize_x, ksize_y;
    if (PyLong_Check(ksize.ptr())) {
        ksize_x = ksize_y = ksize;
    } else {
        std::tie(ksize_x, ksize_y) = unpack2(ksize);
    }

    py::object kernel_x, kernel_y;
    if (c.is_none("kernel")) {
        py::object taps = c.global("get_gaussian_kernel");
        kernel_x = taps(ksize_x, py::float_(sigma));
        kernel_y = taps(ksize_y, py::float_(sigma));
    } else {
        std::tie(kernel_x, kernel_y) = unpack2(c["kernel"]);
    }
    const long long size_x = checked_size(ksize_x, "horizontal");
    const long long size_y = checked_size(ksize_y, "vertical");
    check_taps(c, kernel_x, size_x, "horizontal");
    check_taps(c, kernel_y, size_y, "vertical");

    py::dict f32;
    f32["dtype"] = cp.attr("float32");
    py::object temp = cp.attr("empty")(shape, **f32);
    py::object output = cp.attr("empty")(shape, **f32);

    // CUDA refuses a launch with an empty grid: an image without pixels has nothing to blur.
    if (rows == 0 || cols == 0) return output;
    py::tuple block_size = py::make_tuple(16, 16);
    py::tuple grid_size = py::make_tuple((cols + 16 - 1) / 16, px::grid_rows(rows, 16));
    py::object image_cont = cp.attr("ascontiguousarray")(image);

    py::object int32 = cp.attr("int32");
    py::object h = int32(rows), w = int32(cols);
    c.global("horizontal_blur_kernel")(
        grid_size, block_size,
        py::make_tuple(image_cont.attr("ravel")(), temp.attr("ravel")(), kernel_x, h, w, int32(ksize_x)));
    c.global("vertical_blur_kernel")(
        grid_size, block_size,
        py::make_tuple(temp.attr("ravel")(), output.attr("ravel")(), kernel_y, h, w, int32(ksize_y)));
    return output;
}

py::object blur_init(Call& c) {
    py::object self = c["self"];
    self.attr("ksize") = py::none();
    self.attr("sigma") = py::none();
    self.attr("kernel") = py::none();
    return py::none();
}

py::object blur_get(Call& c) {
    py::object self = c["self"];
    py::object ksize = c["ksize"];
    py::float_ sigma(c.real("sigma"));
    py::object stored_ksize = self.attr("ksize"), stored_sigma = self.attr("sigma");
    if (stored_ksize.not_equal(ksize) || stored_sigma.not_equal(sigma)) {
        // Store only after the taps exist, so a failure never leaves taps paired with other values.
        py::object taps = c.global("get_gaussian_kernel")(ksize, sigma);
        self.attr("ksize") = ksize;
        self.attr("sigma") = sigma;
        self.attr("kernel") = py::make_tuple(taps, taps);
    }
    return c.global("gaussian_blur")(c["image"], py::make_tuple(ksize, ksize), sigma, self.attr("kernel"));
}

void body(py::module_ m) {
    py::object cp = bl::import_as(m, "cupy", "cp");
    bl::from_import(m, "..utils.valuekinds", {"to_float32"});

    m.attr("horizontal_blur_kernel_code") = py::str(kHorizontalCode);
    m.attr("horizontal_blur_kernel") =
        cp.attr("RawKernel")(m.attr("horizontal_blur_kernel_code"), py::str("horizontal_blur_kernel"));
    m.attr("vertical_blur_kernel_code") = py::str(kVerticalCode);
    m.attr("vertical_blur_kernel") =
        cp.attr("RawKernel")(m.attr("vertical_blur_kernel_code"), py::str("vertical_blur_kernel"));

    bl::def(m, {"get_gaussian_kernel",
                {arg("ksize", "int", Rule::Int), arg("sigma", "float", Rule::Real)},
                "cp.ndarray",
                kGetDoc,
                get_gaussian_kernel});
    bl::def(m, {"gaussian_blur",
                {arg("image", "cp.ndarray"), arg("ksize", "int | tuple[int, int]"), arg("sigma", "float", Rule::Real),
                 arg("kernel", "tuple[cp.ndarray, cp.ndarray] | None", Rule::Tuple).def_none()},
                "cp.ndarray",
                kBlurDoc,
                gaussian_blur});
    bl::make_class(
        m, "GaussianBlur", "",
        {{"__init__", {arg("self")}, "", "", blur_init},
         {"get",
          {arg("self"), arg("image", "cp.ndarray"), arg("ksize", "int", Rule::Int), arg("sigma", "float", Rule::Real)},
          "cp.ndarray",
          "",
          blur_get}});
}

}  // namespace

BRIMLET_MODULE(gaussian, body)
