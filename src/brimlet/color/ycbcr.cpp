// brimlet.color.ycbcr: R, G, B and B, G, R to and from full-range Y, Cb, Cr (Rec.709 luma), full to legal range
// and back, and Y, Cb, Cr to a three-channel grey image. The per-pixel work runs in four CUDA kernels.
#include <brimlet/native.hpp>
#include <brimlet/pixelwork.hpp>
#include <string>

namespace {

namespace px = bl::pixelwork;

namespace py = pybind11;
using bl::arg;
using bl::Call;

const char* const kArray = "cp.ndarray";

// One thread per pixel in 32 x 32 blocks. The grid's y extent stops at CUDA's limit of 65535 blocks, so each
// thread strides down its column over the rows beyond; the callers keep height * width * 3 within an int.
const char* const kRgbToYcbcr = R"(extern "C" __global__
void rgb_to_ycbcr_kernel(const float* rgb, float* ycbcr, int width, int height) {
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    if (x >= width) return;
    for (int y = blockIdx.y * blockDim.y + threadIdx.y; y < height; y += blockDim.y * gridDim.y) {
        int idx = (y * width + x) * 3;
        float r = rgb[idx];
        float g = rgb[idx + 1];
        float b = rgb[idx + 2];
        float Y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
        float Cb = (b - Y) / 1.8556f + 0.5f;
        float Cr = (r - Y) / 1.5748f + 0.5f;
        ycbcr[idx] = Y;
        ycbcr[idx + 1] = Cb;
        ycbcr[idx + 2] = Cr;
    }
}
)";

const char* const kYcbcrToRgb = R"(extern "C" __global__
void ycbcr_to_rgb_kernel(const float* ycbcr, float* rgb, int width, int height) {
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    if (x >= width) return;
    for (int y = blockIdx.y * blockDim.y + threadIdx.y; y < height; y += blockDim.y * gridDim.y) {
        int idx = (y * width + x) * 3;
        float Y = ycbcr[idx];
        float Cb = ycbcr[idx + 1] - 0.5f;
        float Cr = ycbcr[idx + 2] - 0.5f;
        rgb[idx] = Y + 1.5748f * Cr;
        rgb[idx + 1] = Y - 0.1873f * Cb - 0.4681f * Cr;
        rgb[idx + 2] = Y + 1.8556f * Cb;
    }
}
)";

// The range kernels get their constants written in at load time (see range_source), as double literals.
const char* const kFullToLegal = R"(extern "C" __global__
void ycbcr_full_to_legal(const float* in, float* out, int w, int h) {
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    if (x >= w) return;
    for (int y = blockIdx.y * blockDim.y + threadIdx.y; y < h; y += blockDim.y * gridDim.y) {
        int idx = (y * w + x) * 3;
        out[idx] = in[idx] * @SCALE_Y_F2L@ + @OFFS_Y_L@;
        out[idx + 1] = (in[idx + 1] - @OFFS_C_CENTER@) * @SCALE_C_F2L@ + @OFFS_C_CENTER@;
        out[idx + 2] = (in[idx + 2] - @OFFS_C_CENTER@) * @SCALE_C_F2L@ + @OFFS_C_CENTER@;
    }
}
)";

const char* const kLegalToFull = R"(extern "C" __global__
void ycbcr_legal_to_full(const float* in, float* out, int w, int h) {
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    if (x >= w) return;
    for (int y = blockIdx.y * blockDim.y + threadIdx.y; y < h; y += blockDim.y * gridDim.y) {
        int idx = (y * w + x) * 3;
        out[idx] = (in[idx] - @OFFS_Y_L@) * @SCALE_Y_L2F@;
        out[idx + 1] = (in[idx + 1] - @OFFS_C_CENTER@) * @SCALE_C_L2F@ + @OFFS_C_CENTER@;
        out[idx + 2] = (in[idx + 2] - @OFFS_C_CENTER@) * @SCALE_C_L2F@ + @OFFS_C_CENTER@;
    }
}
)";

// Replaces every @NAME@ with the module constant NAME in fixed notation with six decimals.
std::string range_source(py::module_ m, std::string code) {
    for (size_t at = code.find('@'); at != std::string::npos; at = code.find('@', at)) {
        size_t end = code.find('@', at + 1);
        std::string name = code.substr(at + 1, end - at - 1);
        std::string text = py::str("{:.6f}").format(m.attr(name.c_str())).cast<std::string>();
        code.replace(at, end - at + 1, text);
        at += text.size();
    }
    return code;
}

struct Dims {
    long long height, width;
};

// What the kernels read, checked before anything is copied or allocated: a device array of shape
// (height, width, 3) whose elements an int indexes, of float32 values (float16 and float64 are read by value). Any
// other element type is refused: an integer image holds 0..255 or 0..65535 and would be read as values far outside
// the range, a complex one would lose its imaginary part.
Dims checked_image(Call& c, const py::object& image) {
    if (!px::is_device(c, image))
        bl::raise(PyExc_TypeError, c.qualname() + " expects a CuPy array, got " + bl::type_name(image));
    if (!px::is_float_image(image))
        bl::raise(PyExc_ValueError, c.qualname() +
                                        " expects a floating-point image (float16, float32 or float64), got dtype " +
                                        px::dtype_of(image));
    const std::vector<long long> shape = px::shape_of(image);
    if (shape.size() < 3)
        bl::raise(PyExc_ValueError,
                  "not enough values to unpack (expected 3, got " + std::to_string(shape.size()) + ")");
    if (shape.size() > 3) bl::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    // Three floats per pixel at the arrays' data addresses: anything else would run past the end of the buffers.
    if (shape[2] != 3) bl::raise(PyExc_ValueError, "image must have 3 channels, got " + std::to_string(shape[2]));
    px::check_size(static_cast<double>(shape[0]) * static_cast<double>(shape[1]) * 3, c.qualname());
    return {shape[0], shape[1]};
}

// The launch shared by the four kernel functions: allocate the result, cover every pixel with 32 x 32 blocks and
// launch without waiting.
py::object launch(Call& c, py::object image, const Dims& dims, const char* kernel) {
    py::object cp = c.global("cp");
    py::object float32 = cp.attr("float32");
    py::object dtype = image.attr("dtype");
    if (!dtype.equal(cp.attr("dtype")(float32)) || !image.attr("flags").attr("c_contiguous").cast<bool>())
        image = cp.attr("ascontiguousarray")(image, py::arg("dtype") = float32);
    py::object result = cp.attr("empty_like")(image);
    // A grid with a zero extent is no valid launch; there is no pixel to write anyway.
    if (dims.height == 0 || dims.width == 0) return result;
    py::tuple grid = py::make_tuple((dims.width + 31) / 32, px::grid_rows(dims.height, 32));
    py::tuple block = py::make_tuple(32, 32);
    py::object int32 = cp.attr("int32");
    c.global(kernel)(grid, block, py::make_tuple(image, result, int32(dims.width), int32(dims.height)));
    return result;
}

py::object rgb_to_ycbcr(Call& c) {
    py::object image = c["image"];
    const Dims dims = checked_image(c, image);
    return launch(c, c.global("cp").attr("clip")(image, 0, 1.0), dims, "rgb_to_ycbcr_kernel");
}

py::object run(Call& c, const char* kernel) {
    py::object image = c["image"];
    const Dims dims = checked_image(c, image);
    return launch(c, image, dims, kernel);
}

py::object ycbcr_to_rgb(Call& c) { return run(c, "ycbcr_to_rgb_kernel"); }

py::object ycbcr_full_to_legal(Call& c) { return run(c, "ycbcr_full_to_legal_kernel"); }

py::object ycbcr_legal_to_full(Call& c) { return run(c, "ycbcr_legal_to_full_kernel"); }

// The B, G, R pair checks its image as its R, G, B partner does, before the channel swap copies it.
py::object bgr_to_ycbcr(Call& c) {
    checked_image(c, c["image"]);
    return c.global("rgb_to_ycbcr")(c.global("bgr_to_rgb")(c["image"]));
}

py::object ycbcr_to_bgr(Call& c) {
    checked_image(c, c["image"]);
    return c.global("rgb_to_bgr")(c.global("ycbcr_to_rgb")(c["image"]));
}

py::object ycbcr_to_grayscale(Call& c) {
    py::slice all{py::none(), py::none(), py::none()};
    py::object luma = c["image"][py::make_tuple(all, all, 0)];
    return c.global("cp").attr("dstack")(py::make_tuple(luma, luma, luma));
}

std::string doc(const char* summary, const char* input, const char* output) {
    return std::string(summary) +
           "\n\n"
           "Parameters\n"
           "----------\n"
           "image : cp.ndarray\n"
           "    " +
           input +
           ", shape (height, width, 3).\n"
           "\n"
           "Returns\n"
           "-------\n"
           "cp.ndarray\n"
           "    " +
           output + ", a new array of shape (height, width, 3).\n";
}

void body(py::module_ m) {
    py::object cp = bl::import_as(m, "cupy", "cp");
    bl::from_import(m, ".bgr", {"bgr_to_rgb", "rgb_to_bgr"});

    m.attr("SCALE_Y_F2L") = py::float_(876.0 / 1023.0);
    m.attr("SCALE_C_F2L") = py::float_(896.0 / 1023.0);
    m.attr("OFFS_Y_L") = py::float_(64.0 / 1023.0);
    m.attr("OFFS_C_CENTER") = py::float_(0.5);
    m.attr("SCALE_Y_L2F") = py::float_(1023.0 / 876.0);
    m.attr("SCALE_C_L2F") = py::float_(1023.0 / 896.0);

    m.attr("rgb_to_ycbcr_kernel_code") = py::str(kRgbToYcbcr);
    m.attr("ycbcr_to_rgb_kernel_code") = py::str(kYcbcrToRgb);
    m.attr("ycbcr_full_to_legal_kernel_code") = py::str(range_source(m, kFullToLegal));
    m.attr("ycbcr_legal_to_full_kernel_code") = py::str(range_source(m, kLegalToFull));

    auto kernel = [&](const char* object, const char* source, const char* entry) {
        m.attr(object) = cp.attr("RawKernel")(py::arg("code") = m.attr(source), py::arg("name") = entry);
    };
    kernel("rgb_to_ycbcr_kernel", "rgb_to_ycbcr_kernel_code", "rgb_to_ycbcr_kernel");
    kernel("ycbcr_to_rgb_kernel", "ycbcr_to_rgb_kernel_code", "ycbcr_to_rgb_kernel");
    kernel("ycbcr_full_to_legal_kernel", "ycbcr_full_to_legal_kernel_code", "ycbcr_full_to_legal");
    kernel("ycbcr_legal_to_full_kernel", "ycbcr_legal_to_full_kernel_code", "ycbcr_legal_to_full");

    bl::def(
        m,
        {"rgb_to_ycbcr",
         {arg("image", kArray)},
         kArray,
         doc("Convert RGB to YCbCr",
             "R, G, B image, float32 (float16 and float64 are read by value); values outside [0, 1] are clipped first",
             "Full-range Y, Cb, Cr image (Rec.709 luma)"),
         rgb_to_ycbcr});
    bl::def(m, {"bgr_to_ycbcr", {arg("image", kArray)}, kArray, "", bgr_to_ycbcr});
    bl::def(m,
            {"ycbcr_to_rgb",
             {arg("image", kArray)},
             kArray,
             doc("Convert YCbCr to RGB", "Full-range Y, Cb, Cr image, float32 (float16 and float64 are read by value)",
                 "R, G, B image, not clamped to [0, 1]"),
             ycbcr_to_rgb});
    bl::def(m, {"ycbcr_to_bgr", {arg("image", kArray)}, kArray, "", ycbcr_to_bgr});
    bl::def(m, {"ycbcr_full_to_legal",
                {arg("image", kArray)},
                kArray,
                doc("Convert YCbCr full-range to legal-range",
                    "Full-range Y, Cb, Cr image, float32 (float16 and float64 are read by value)",
                    "Legal-range Y, Cb, Cr image"),
                ycbcr_full_to_legal});
    bl::def(m, {"ycbcr_legal_to_full",
                {arg("image", kArray)},
                kArray,
                doc("Convert YCbCr legal-range to full-range",
                    "Legal-range Y, Cb, Cr image, float32 (float16 and float64 are read by value)",
                    "Full-range Y, Cb, Cr image"),
                ycbcr_legal_to_full});
    bl::def(m, {"ycbcr_to_grayscale",
                {arg("image", kArray)},
                kArray,
                doc("YCbCr to Grayscale conversion", "Y, Cb, Cr image (any element type)",
                    "Grey image whose three channels all hold Y, with the input's element type"),
                ycbcr_to_grayscale});
}

}  // namespace

BRIMLET_MODULE(ycbcr, body)
