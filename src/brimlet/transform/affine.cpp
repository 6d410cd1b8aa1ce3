// brimlet.transform.affine: face alignment. Five landmarks (eyes, nose tip, mouth corners) are mapped onto the
// standard five-point face template by the least-squares similarity transform (Umeyama's estimate), and the image
// is warped with it into a square crop. Host (NumPy) images go to the device and their crop and matrix come back.
#include <algorithm>
#include <array>
#include <brimlet/native.hpp>
#include <brimlet/pixelwork.hpp>
#include <cfloat>
#include <cmath>

namespace {

namespace py = pybind11;
namespace px = bl::pixelwork;
using bl::arg;
using bl::Call;
using bl::Rule;

// Landmark positions of an aligned 112 x 112 face.
const double kTemplate[5][2] = {
    {38.2946, 51.6963}, {73.5318, 51.5014}, {56.0252, 71.7366}, {41.5493, 92.3655}, {70.7299, 92.2041}};

// Bilinear sampling at the position that the inverse matrix gives each crop pixel; neighbours outside the image
// count as 0.
const char* const kWarp = R"(
extern "C" __global__ void @NAME@(const @T@* src, @T@* dst, int src_h, int src_w, int size, int channels, float m00,
                                  float m01, float m02, float m10, float m11, float m12) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= size * size) return;
    int u = i % size;
    int v = i / size;
    float x = m00 * u + m01 * v + m02;
    float y = m10 * u + m11 * v + m12;
    @T@* out = dst + (long long)i * channels;
    if (!(x > -1.0f && x < (float)src_w && y > -1.0f && y < (float)src_h)) {  // NaN lands here too
        for (int ch = 0; ch < channels; ++ch) out[ch] = 0;
        return;
    }
    int x0 = (int)floorf(x);
    int y0 = (int)floorf(y);
    @ACC@ fx = x - x0;
    @ACC@ fy = y - y0;
    bool left = x0 >= 0, right = x0 + 1 < src_w, top = y0 >= 0, bottom = y0 + 1 < src_h;
    @ACC@ w00 = (1 - fx) * (1 - fy), w01 = fx * (1 - fy), w10 = (1 - fx) * fy, w11 = fx * fy;
    for (int ch = 0; ch < channels; ++ch) {
        @ACC@ v = 0;
        if (top && left) v += w00 * (@ACC@)src[((long long)y0 * src_w + x0) * channels + ch];
        if (top && right) v += w01 * (@ACC@)src[((long long)y0 * src_w + x0 + 1) * channels + ch];
        if (bottom && left) v += w10 * (@ACC@)src[((long long)(y0 + 1) * src_w + x0) * channels + ch];
        if (bottom && right) v += w11 * (@ACC@)src[((long long)(y0 + 1) * src_w + x0 + 1) * channels + ch];
        out[ch] = STORE(v);
    }
}
)";

// The landmarks as ten doubles (x0, y0, x1, y1, ...), from a device array, a host array or nested sequences.
std::vector<double> read_kps(const Call& c, const py::object& kps) {
    py::object np = c.global("np");
    py::object host = px::is_device(c, kps) ? kps.attr("get")() : kps;
    py::object a;
    try {
        a = np.attr("asarray")(host, py::str("float64"));
    } catch (py::error_already_set& e) {
        bl::raise_during(e, PyExc_ValueError, "crop_from_kps expects 5 landmarks as a 5 x 2 array of numbers");
    }
    const std::vector<long long> shape = px::shape_of(a);
    if (shape != std::vector<long long>{5, 2})
        bl::raise(PyExc_ValueError,
                  "crop_from_kps expects 5 landmarks as a 5 x 2 array, got shape " + px::shape_text(shape));
    std::vector<double> v;
    for (py::handle x : a.attr("ravel")().attr("tolist")()) v.push_back(x.cast<double>());
    for (double x : v)
        if (!std::isfinite(x)) bl::raise(PyExc_ValueError, "crop_from_kps: the landmarks must be finite numbers");
    return v;
}

bool finite(const std::array<double, 6>& m) {
    for (double v : m)
        if (!std::isfinite(v)) return false;
    return true;
}

// The similarity transform s * R * p + t minimising the squared distances from the mapped landmarks to the
// template. In the plane s * R is [[a, -b], [b, a]], so the least-squares optimum has a closed form, which is
// what Umeyama's SVD-based estimate yields for two-dimensional points.
//
// Landmarks that admit no invertible similarity (all at one point, as a detection clipped at the image's corner
// gives, or spread too little or too much for doubles) get the translation that puts their centroid on the
// template's centroid: a defined crop, so that one such face cannot sink a frame of good ones.
std::array<double, 6> estimate(const std::vector<double>& kps, double side) {
    double sx = 0, sy = 0, dx = 0, dy = 0;
    double dst[5][2];
    for (int i = 0; i < 5; ++i) {
        dst[i][0] = kTemplate[i][0] * side / 112.0;
        dst[i][1] = kTemplate[i][1] * side / 112.0;
        sx += kps[2 * i] / 5, sy += kps[2 * i + 1] / 5, dx += dst[i][0] / 5, dy += dst[i][1] / 5;
    }
    double norm = 0, dot = 0, cross = 0;
    for (int i = 0; i < 5; ++i) {
        const double px_ = kps[2 * i] - sx, py_ = kps[2 * i + 1] - sy;
        const double qx = dst[i][0] - dx, qy = dst[i][1] - dy;
        norm += px_ * px_ + py_ * py_;
        dot += px_ * qx + py_ * qy;
        cross += px_ * qy - py_ * qx;
    }
    if (norm > 0) {
        const double a = dot / norm, b = cross / norm, det = a * a + b * b;
        const std::array<double, 6> similarity = {a, -b, dx - (a * sx - b * sy), b, a, dy - (b * sx + a * sy)};
        if (det > 0 && std::isfinite(det) && finite(similarity)) return similarity;
    }
    return {1, 0, dx - sx, 0, 1, dy - sy};  // finite: the centroids are means of finite values
}

py::object crop_from_kps(Call& c) {
    int overflow = 0;
    const long long size = PyLong_AsLongLongAndOverflow(c["size"].ptr(), &overflow);
    if (overflow < 0 || (!overflow && size < 1))
        bl::raise(PyExc_ValueError, "crop_from_kps: size must be at least 1, got " + bl::repr_text(c["size"]));
    px::check_size(overflow ? HUGE_VAL : static_cast<double>(size) * static_cast<double>(size), "crop_from_kps");
    const std::vector<double> kps = read_kps(c, c["kps"]);

    px::Staged staged = px::stage(c, c["image"], "crop_from_kps");
    py::object src = staged.array;
    const std::vector<long long> shape = px::shape_of(src);
    const auto [height, width, channels] = px::image_dims(shape, "crop_from_kps");
    px::check_size(static_cast<double>(size * size * channels), "crop_from_kps");
    std::string dtype = px::dtype_of(src);
    const bool half = dtype == "float16";
    if (half) src = src.attr("astype")("float32"), dtype = "float32";
    const px::ElementType* type = px::find_element_type(dtype);
    if (!type) bl::raise(PyExc_ValueError, "crop_from_kps: unsupported dtype " + dtype);

    const std::array<double, 6> m = estimate(kps, static_cast<double>(size));
    // crop pixels -> image pixels
    const double det = m[0] * m[4] - m[1] * m[3];
    const double i00 = m[4] / det, i01 = -m[1] / det, i10 = -m[3] / det, i11 = m[0] / det;
    const double i02 = -(i00 * m[2] + i01 * m[5]), i12 = -(i10 * m[2] + i11 * m[5]);
    // The kernel takes floats; beyond their range every crop pixel but one maps far outside the image anyway.
    constexpr double kFloatMax = FLT_MAX;
    auto f32 = [&](double v) { return px::f32(c, std::clamp(v, -kFloatMax, kFloatMax)); };

    py::object cp = c.global("cp");
    py::tuple out_shape =
        shape.size() == 3 ? py::tuple(py::make_tuple(size, size, channels)) : py::tuple(py::make_tuple(size, size));
    py::object crop = cp.attr("empty")(out_shape, py::str(dtype));
    px::launch(c.global("_kernels")[py::str(dtype)], size * size,
               py::make_tuple(src, crop, px::i32(c, height), px::i32(c, width), px::i32(c, size), px::i32(c, channels),
                              f32(i00), f32(i01), f32(i02), f32(i10), f32(i11), f32(i12)));
    if (half) crop = crop.attr("astype")("float16");

    py::list rows;
    rows.append(py::make_tuple(m[0], m[1], m[2]));
    rows.append(py::make_tuple(m[3], m[4], m[5]));
    py::object matrix = c.global("np").attr("array")(rows, py::str("float64"));
    if (!staged.host) matrix = cp.attr("asarray")(matrix);
    return py::make_tuple(px::unstage(staged, crop), matrix);
}

void body(py::module_ m) {
    bl::import_as(m, "cupy", "cp");
    bl::import_as(m, "numpy", "np");

    m.attr("_kernels") = px::typed_kernels(m.attr("cp"), kWarp, "warp_affine");

    bl::def(m,
            {"crop_from_kps",
             {arg("image", "cp.ndarray | np.ndarray"), arg("kps", "cp.ndarray | np.ndarray"),
              arg("size", "int", Rule::Int)},
             "tuple[cp.ndarray, cp.ndarray]",
             "Cut a size x size face crop aligned on five landmarks (left eye, right eye, nose tip, left and right\n"
             "mouth corners; kps is 5 x 2, (x, y) in image pixels).\n"
             "\n"
             "The least-squares similarity transform (Umeyama's estimate) maps the landmarks onto the standard\n"
             "five-point face template scaled to size; the image is warped with it, bilinearly, with zeros outside\n"
             "the image. Landmarks that admit no such transform (all at one point, for instance) get the plain\n"
             "translation that puts their centroid on the template's centroid at that size. Returns (crop, matrix):\n"
             "the crop in the image's element type, and the 2 x 3 float64 matrix from image pixels to crop pixels,\n"
             "both on the host for a host image and on the device otherwise. Landmarks must be finite.",
             crop_from_kps});
}

}  // namespace

BRIMLET_MODULE(affine, body)
