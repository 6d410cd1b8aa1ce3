// brimlet.color.apply_lut: trilinear interpolation of R, G, B images through a 3D LUT of shape (N, N, N, 3) indexed
// [red, green, blue]. The LUT spans [0, 1] on each axis; values outside are clamped to it first. Host (NumPy)
// images go to the device and their result comes back.
#include <brimlet/native.hpp>
#include <brimlet/pixelwork.hpp>

namespace {

namespace py = pybind11;
namespace px = bl::pixelwork;
using bl::arg;
using bl::Call;

const char* const kImage = "cp.ndarray | np.ndarray";

// Each thread maps one pixel. Its position on each axis is v*(n-1), with the low corner kept
// within [0, n-2]. For n = 17 and v = 0.5 that gives l = 8 and f = 0. For v = 1 it gives l = 15,
// hi = 16 and f = 1, so the top entry is reached without reading past it. With n = 1 both corners
// are 0. The result blends along red first, then green, then blue.
const char* const kApply = R"(
extern "C" __global__ void apply_lut(const float* src, float* dst, const float* lut, int n, int pixels) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= pixels) return;
    int lo[3], hi[3];
    float f[3];
    for (int k = 0; k < 3; ++k) {
        float v = fminf(fmaxf(src[(long long)i * 3 + k], 0.0f), 1.0f);  // NaN becomes 0
        float p = v * (float)(n - 1);
        int l = (int)floorf(p);
        if (l > n - 2) l = n - 2;
        if (l < 0) l = 0;
        lo[k] = l;
        hi[k] = l + 1 < n ? l + 1 : l;
        f[k] = p - (float)l;
    }
    for (int ch = 0; ch < 3; ++ch) {
#define AT(r, g, b) lut[(((long long)(r) * n + (g)) * n + (b)) * 3 + ch]
        float c00 = AT(lo[0], lo[1], lo[2]) + (AT(hi[0], lo[1], lo[2]) - AT(lo[0], lo[1], lo[2])) * f[0];
        float c01 = AT(lo[0], lo[1], hi[2]) + (AT(hi[0], lo[1], hi[2]) - AT(lo[0], lo[1], hi[2])) * f[0];
        float c10 = AT(lo[0], hi[1], lo[2]) + (AT(hi[0], hi[1], lo[2]) - AT(lo[0], hi[1], lo[2])) * f[0];
        float c11 = AT(lo[0], hi[1], hi[2]) + (AT(hi[0], hi[1], hi[2]) - AT(lo[0], hi[1], hi[2])) * f[0];
#undef AT
        float c0 = c00 + (c10 - c00) * f[1];
        float c1 = c01 + (c11 - c01) * f[1];
        dst[(long long)i * 3 + ch] = c0 + (c1 - c0) * f[2];
    }
}
)";

py::object apply_lut(Call& c) {
    // Any conversion made here is undone by unstage at the end, so the result lands where the
    // input came from.
    px::Staged staged = px::stage(c, c["image"], "apply_lut");
    py::object image = staged.array;
    const std::vector<long long> shape = px::shape_of(image);
    if (shape.empty() || shape.back() != 3)
        bl::raise(PyExc_ValueError,
                  "apply_lut expects an image whose last axis holds 3 channels, got shape " + px::shape_text(shape));
    const std::string dtype = px::dtype_of(image);
    if (!px::is_float_image(image))
        bl::raise(PyExc_ValueError, "apply_lut expects a floating-point image, got dtype " + dtype);
    // The kernel reads raw float pointers, so any other float width is converted first.
    if (dtype != "float32") image = image.attr("astype")("float32");

    py::object lut = c["lut"];
    py::object cp = c.global("cp");
    if (!px::is_host(c, lut) && !px::is_device(c, lut))
        bl::raise(PyExc_TypeError, "apply_lut expects the LUT as a NumPy or CuPy array, got " + bl::type_name(lut));
    const std::vector<long long> lshape = px::shape_of(lut);
    // The N of the first axis must match the next two, and the last axis must hold 3 values,
    // because the kernel's AT indexing assumes a cube of side n.
    if (lshape.size() != 4 || lshape[0] < 1 || lshape[1] != lshape[0] || lshape[2] != lshape[0] || lshape[3] != 3)
        bl::raise(PyExc_ValueError,
                  "apply_lut expects a LUT of shape (N, N, N, 3), got shape " + px::shape_text(lshape));
    // The entry count is computed in double, so an oversized N cannot overflow an integer before
    // the size check sees it.
    px::check_size(static_cast<double>(lshape[0]) * lshape[0] * lshape[0] * 3, "apply_lut");
    if (!px::is_real_array(lut))
        bl::raise(PyExc_ValueError, "apply_lut expects a LUT of real numbers, got dtype " + px::dtype_of(lut));
    // A host LUT moves to the device here, and a C-contiguous float32 layout is forced to match
    // the flat indexing of AT.
    lut = cp.attr("ascontiguousarray")(cp.attr("asarray")(lut), py::str("float32"));

    // Every axis except the channel axis counts toward the pixel total. For example, (480, 640, 3)
    // gives 307200 pixels.
    long long pixels = 1;
    for (size_t i = 0; i + 1 < shape.size(); ++i) pixels *= shape[i];

    py::object out = cp.attr("empty")(image.attr("shape"), py::str("float32"));
    // The kernel's n and pixels parameters are int, so both are passed as 32-bit values.
    px::launch(c.global("_kernel"), pixels, py::make_tuple(image, out, lut, px::i32(c, lshape[0]), px::i32(c, pixels)));
    return px::unstage(staged, out);
}

void body(py::module_ m) {
    bl::import_as(m, "cupy", "cp");
    bl::import_as(m, "numpy", "np");

    // One RawKernel is built when the module is imported and is shared by every call through the
    // module's _kernel global.
    m.attr("_kernel") = m.attr("cp").attr("RawKernel")(kApply, "apply_lut");

    bl::def(m, {"apply_lut",
                {arg("image", kImage), arg("lut", "cp.ndarray")},
                kImage,
                "Map an R, G, B image (float, last axis 3) through a 3D LUT of shape (N, N, N, 3) indexed\n"
                "[red, green, blue] over [0, 1] on each axis, by trilinear interpolation; values outside [0, 1]\n"
                "are clamped to the LUT's domain. Returns a new float32 image of the same shape, on the host for a\n"
                "host image and on the device for a device image.",
                apply_lut});
}

}  // namespace

BRIMLET_MODULE(apply_lut, body)
