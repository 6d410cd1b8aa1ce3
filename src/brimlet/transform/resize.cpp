// brimlet.transform.resize: image resizing with OpenCV's interpolation codes and sampling conventions, plus
// INTER_AUTO (area averaging along an axis that shrinks, bicubic along one that grows).
//
// Each output axis gets a table of source indices and weights, built here on the host (a few numbers per output
// row or column, with the borders replicated); one kernel then forms every output value as the weighted sum over
// the rows and columns its tables name. Host (NumPy) images go to the device and their result comes back, so
// both kinds give the same values.
#include <algorithm>
#include <brimlet/native.hpp>
#include <brimlet/pixelwork.hpp>
#include <cmath>
#include <numbers>

namespace {

namespace py = pybind11;
namespace px = bl::pixelwork;
using bl::arg;
using bl::Call;
using bl::Rule;

const char* const kImage = "cp.ndarray | np.ndarray";

// Auto is the lowest code and Lanczos4 the highest, so the range check in resize accepts exactly
// -1 to 4.
enum Mode { Nearest = 0, Linear = 1, Cubic = 2, Area = 3, Lanczos4 = 4, Auto = -1 };

// One thread per output element; i runs channel fastest, then column dx, then row dy. Output d of
// an axis owns table entries d * taps to d * taps + taps - 1, so each value is the sum over ytaps
// source rows of yw times that row's sum over xtaps columns of xw times the pixel.
const char* const kResize = R"(
extern "C" __global__ void @NAME@(const @T@* src, @T@* dst, const int* xofs, const @ACC@* xw, int xtaps,
                                  const int* yofs, const @ACC@* yw, int ytaps, int src_w, int dst_w, int dst_h,
                                  int channels) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= dst_h * dst_w * channels) return;
    int ch = i % channels;
    int p = i / channels;
    int dx = p % dst_w;
    int dy = p / dst_w;
    @ACC@ sum = 0;
    for (int ky = 0; ky < ytaps; ++ky) {
        const long long y = (long long)dy * ytaps + ky;  // the tables hold dst_h * ytaps entries, maybe past an int
        const @T@* row = src + (long long)yofs[y] * src_w * channels + ch;
        @ACC@ acc = 0;
        for (int kx = 0; kx < xtaps; ++kx) {
            const long long x = (long long)dx * xtaps + kx;
            acc += xw[x] * (@ACC@)row[xofs[x] * channels];
        }
        sum += yw[y] * acc;
    }
    @ACC@ v = sum;
    dst[i] = STORE(v);
}
)";

// Source indices and weights of one output axis: `taps` entries per output position.
struct Axis {
    // Entries per output position, the same for every position, so that the kernel can find them
    // by stride.
    int taps = 0;
    // dst * taps entries, each a source index the kernel reads without a bounds check.
    std::vector<int> index;
    std::vector<double> weight;
};

// Replicates the border: with n = 4, -1 becomes 0 and 5 becomes 3.
int clampi(long long v, int n) { return static_cast<int>(std::clamp<long long>(v, 0, n - 1)); }

// Positions and weights follow OpenCV's resize for float images: the source coordinate of output d is
// (d + 0.5) * scale - 0.5, taken in single precision, with replicated borders.
Axis kernel_axis(int mode, int src, int dst, double scale, double inv) {
    Axis a;
    // Area reaches this function only for an axis that is not averaged, and then blends two taps
    // like Linear.
    a.taps = mode == Nearest ? 1 : mode == Cubic ? 4 : mode == Lanczos4 ? 8 : 2;
    for (int d = 0; d < dst; ++d) {
        if (mode == Nearest) {
            // scale is src / dst: with src 4 and dst 8, output 3 takes source 1.
            a.index.push_back(clampi(static_cast<long long>(std::floor(d * scale)), src));
            a.weight.push_back(1.0);
            continue;
        }
        float f;
        long long s;
        // For src 2 and dst 3 (scale 2/3, inv 1.5), output 1 gets s = 0 and f = 2 - 1.5 = 0.5, an
        // even blend of sources 0 and 1; outputs 0 and 2 get f = 0 and copy sources 0 and 1.
        if (mode == Area) {  // an enlarging area resize: a sharper linear blend
            s = static_cast<long long>(std::floor(d * scale));
            f = static_cast<float>((d + 1) - (s + 1) * inv);
            f = f <= 0 ? 0.f : f - std::floor(f);
        } else {
            // Pixel centres line up: for src 4 and dst 2 (scale 2), output 0 samples 0.5, so s = 0
            // and f = 0.5.
            f = static_cast<float>((d + 0.5) * scale - 0.5);
            s = static_cast<long long>(std::floor(f));
            f -= static_cast<float>(s);
        }
        if (mode == Linear || mode == Area) {
            // Both edges put all weight on one border pixel: enlarging 2 to 4, output 0 samples
            // -0.25 (s = -1, f = 0.75) and becomes weight 1 on source 0.
            if (s < 0) f = 0, s = 0;
            if (s >= src - 1) f = 0, s = src - 1;
            a.index.push_back(clampi(s, src));
            a.index.push_back(clampi(s + 1, src));
            a.weight.push_back(1.f - f);
            a.weight.push_back(f);
        } else if (mode == Cubic) {
            // Cubic convolution with A = -0.75 over sources s - 1 to s + 2; the fourth weight is
            // one minus the others, so the four always sum to 1.
            const float A = -0.75f;
            float c[4];
            c[0] = ((A * (f + 1) - 5 * A) * (f + 1) + 8 * A) * (f + 1) - 4 * A;
            c[1] = ((A + 2) * f - (A + 3)) * f * f + 1;
            c[2] = ((A + 2) * (1 - f) - (A + 3)) * (1 - f) * (1 - f) + 1;
            c[3] = 1.f - c[0] - c[1] - c[2];
            for (int k = 0; k < 4; ++k) {
                a.index.push_back(clampi(s - 1 + k, src));
                a.weight.push_back(c[k]);
            }
        } else {  // Lanczos with a = 4, normalised
            // Taps s - 3 to s + 4, at distance t from the sample point. The weight is sinc(t) *
            // sinc(t / 4), written as one fraction, with its limit 1 near t = 0. Dividing by the
            // sum makes the eight weights add up to 1.
            double c[8], sum = 0;
            for (int k = 0; k < 8; ++k) {
                const double t = f + 3 - k;
                if (std::fabs(t) < 1e-6) {
                    c[k] = 1;
                } else {
                    const double pt = std::numbers::pi * t;
                    c[k] = 4 * std::sin(pt) * std::sin(pt / 4) / (pt * pt);
                }
                sum += c[k];
            }
            for (int k = 0; k < 8; ++k) {
                a.index.push_back(clampi(s - 3 + k, src));
                a.weight.push_back(static_cast<float>(c[k] / sum));
            }
        }
    }
    return a;
}

// Area averaging for a shrinking axis: each output covers [d * scale, (d + 1) * scale) of the source, and every
// source cell counts with the length it shares with that span.
Axis area_axis(int src, int dst, double scale) {
    // For src 5 and dst 2 (scale 2.5), output 0 takes sources 0 and 1 at 0.4 and a part of source
    // 2 at 0.2. Output 1 takes source 2 at 0.2 and sources 3 and 4 at 0.4, so each set sums to 1.
    std::vector<std::vector<std::pair<int, double>>> cells(dst);
    for (int d = 0; d < dst; ++d) {
        const double f1 = d * scale, f2 = f1 + scale;
        // Near the end the span is cut at src, and width shrinks with it, so the weights still sum
        // to 1.
        const double width = std::min(scale, src - f1);
        int s1 = static_cast<int>(std::ceil(f1)), s2 = static_cast<int>(std::floor(f2));
        // Keeps both ends on real source cells; overlaps under 1e-3 of a cell are dropped as
        // rounding slivers.
        s2 = std::min(s2, src - 1);
        s1 = std::min(s1, s2);
        if (s1 - f1 > 1e-3) cells[d].push_back({s1 - 1, (s1 - f1) / width});
        for (int s = s1; s < s2; ++s) cells[d].push_back({s, 1.0 / width});
        if (f2 - s2 > 1e-3) cells[d].push_back({s2, std::min(std::min(f2 - s2, 1.0), width) / width});
    }
    Axis a;
    // taps is the longest list; shorter lists are padded with index 0 and weight 0, which keeps
    // the kernel's fixed stride and adds nothing to the sum.
    for (const auto& c : cells) a.taps = std::max<int>(a.taps, static_cast<int>(c.size()));
    for (const auto& c : cells)
        for (int k = 0; k < a.taps; ++k) {
            const bool real = k < static_cast<int>(c.size());
            a.index.push_back(real ? c[k].first : 0);
            a.weight.push_back(real ? c[k].second : 0.0);
        }
    return a;
}

// INTER_AUTO chooses per axis; INTER_AREA averages only when both axes shrink (otherwise OpenCV blends both axes
// with its sharper linear weights, a shrinking one included).
Axis make_axis(int mode, int src, int dst, double inv, bool both_shrink) {
    // inv is dst / src, so scale above 1 means the axis shrinks; INTER_AUTO averages an unchanged
    // axis too.
    const double scale = 1.0 / inv;
    if ((mode == Auto && scale >= 1.0) || (mode == Area && both_shrink)) return area_axis(src, dst, scale);
    return kernel_axis(mode == Auto ? Cubic : mode, src, dst, scale, inv);
}

template <typename T>
py::object device_table(const Call& c, const std::vector<T>& values, const char* dtype) {
    // The byte count is the element count times sizeof(T); dtype must name the same element size.
    return px::device_copy(c, values.data(), values.size() * sizeof(T), dtype);
}

py::object weights(const Call& c, const Axis& a, bool dbl) {
    // The weight tables take the kernel's accumulator type: float64 where the element type
    // accumulates in double, float32 otherwise.
    if (dbl) return device_table(c, a.weight, "float64");
    std::vector<float> w(a.weight.begin(), a.weight.end());
    return device_table(c, w, "float32");
}

// A (width, height) pair of integers.
std::pair<long long, long long> parse_dsize(const py::object& dsize) {
    long long width = 0, height = 0;
    if (!px::int_pair(dsize, width, height))
        px::raise_with_repr(PyExc_TypeError, "resize: dsize must be a (width, height) pair of integers or None, got ",
                            dsize);
    return {width, height};
}

py::object resize(Call& c) {
    int overflow = 0;
    // Codes past long long report overflow and are rejected with the out-of-range ones.
    const long long code = PyLong_AsLongLongAndOverflow(c["interpolation"].ptr(), &overflow);
    if (overflow || code < Auto || code > Lanczos4)
        bl::raise(PyExc_ValueError, "resize: unknown interpolation " + bl::repr_text(c["interpolation"]));
    const int mode = static_cast<int>(code);

    // A host image is moved to the device here; unstage at the end returns the result in the
    // input's kind.
    px::Staged staged = px::stage(c, c["image"], "resize");
    py::object src = staged.array;
    const std::vector<long long> shape = px::shape_of(src);
    const auto [src_h, src_w, channels] = px::image_dims(shape, "resize");

    std::string dtype = px::dtype_of(src);
    const bool half = dtype == "float16";
    // float16 is resized as float32 and converted back once the kernel has run.
    if (half) src = src.attr("astype")("float32"), dtype = "float32";
    const px::ElementType* type = px::find_element_type(dtype);
    if (!type) bl::raise(PyExc_ValueError, "resize: unsupported dtype " + dtype);

    long long dst_w, dst_h;
    double inv_x, inv_y;
    // With dsize given, fx and fy are ignored: src_w 640 and dsize (320, 240) give inv_x = 0.5.
    if (!c["dsize"].is_none()) {
        std::tie(dst_w, dst_h) = parse_dsize(c["dsize"]);
        if (dst_w < 1 || dst_h < 1)
            bl::raise(PyExc_ValueError, "resize: the target size must be at least 1 x 1, got " + std::to_string(dst_w) +
                                            " x " + std::to_string(dst_h));
        inv_x = static_cast<double>(dst_w) / src_w;
        inv_y = static_cast<double>(dst_h) / src_h;
    } else {
        // fx and fy default to 0, so leaving out both dsize and the factors raises here.
        inv_x = c.real("fx");
        inv_y = c.real("fy");
        if (!(inv_x > 0 && inv_y > 0 && std::isfinite(inv_x) && std::isfinite(inv_y)))
            bl::raise(PyExc_ValueError, "resize: fx and fy must be positive and finite when dsize is None");
        // nearbyint rounds ties to even under the default rounding mode: 5 pixels at 0.5 give 2,
        // not 3.
        const double w = std::nearbyint(src_w * inv_x), h = std::nearbyint(src_h * inv_y);
        px::check_size(std::max(w, h), "resize");  // each side fits an int before it is printed or used
        if (w < 1 || h < 1)
            bl::raise(PyExc_ValueError, "resize: the target size must be at least 1 x 1, got " +
                                            std::to_string(static_cast<long long>(w)) + " x " +
                                            std::to_string(static_cast<long long>(h)));
        dst_w = static_cast<long long>(w);
        dst_h = static_cast<long long>(h);
    }
    // The element count is checked as a double, so the product itself cannot overflow.
    px::check_size(static_cast<double>(dst_w) * static_cast<double>(dst_h) * static_cast<double>(channels), "resize");

    // An axis that keeps its size counts as shrinking, so an INTER_AREA resize that enlarges
    // neither axis averages both.
    const bool both_shrink = inv_x <= 1.0 && inv_y <= 1.0;
    const Axis ax = make_axis(mode, static_cast<int>(src_w), static_cast<int>(dst_w), inv_x, both_shrink);
    const Axis ay = make_axis(mode, static_cast<int>(src_h), static_cast<int>(dst_h), inv_y, both_shrink);
    const bool dbl = type->acc == "double";

    // A 2-D image gives a 2-D result.
    py::tuple out_shape =
        shape.size() == 3 ? py::tuple(py::make_tuple(dst_h, dst_w, channels)) : py::tuple(py::make_tuple(dst_h, dst_w));
    py::object dst = c.global("cp").attr("empty")(out_shape, py::str(dtype));
    py::object kernel = c.global("_kernels")[py::str(dtype)];
    // One thread per output element, the same count the kernel checks i against.
    px::launch(kernel, dst_h * dst_w * channels,
               py::make_tuple(src, dst, device_table(c, ax.index, "int32"), weights(c, ax, dbl), px::i32(c, ax.taps),
                              device_table(c, ay.index, "int32"), weights(c, ay, dbl), px::i32(c, ay.taps),
                              px::i32(c, src_w), px::i32(c, dst_w), px::i32(c, dst_h), px::i32(c, channels)));
    if (half) dst = dst.attr("astype")("float16");
    return px::unstage(staged, dst);
}

void body(py::module_ m) {
    bl::import_as(m, "cupy", "cp");
    bl::import_as(m, "numpy", "np");

    // The codes are exported so that callers can pass them as interpolation.
    m.attr("INTER_NEAREST") = py::int_(static_cast<int>(Nearest));
    m.attr("INTER_LINEAR") = py::int_(static_cast<int>(Linear));
    m.attr("INTER_CUBIC") = py::int_(static_cast<int>(Cubic));
    m.attr("INTER_AREA") = py::int_(static_cast<int>(Area));
    m.attr("INTER_LANCZOS4") = py::int_(static_cast<int>(Lanczos4));
    m.attr("INTER_AUTO") = py::int_(static_cast<int>(Auto));
    // _kernels holds one compiled kernel per element type, looked up by dtype name in resize.
    m.attr("_kernels") = px::typed_kernels(m.attr("cp"), kResize, "resize");

    // dsize has no default and must be passed, as None to resize by fx and fy.
    bl::def(m, {"resize",
                {arg("image", kImage), arg("dsize", "tuple[int, int] | None"), arg("fx", "float", Rule::Real).def(0.0),
                 arg("fy", "float", Rule::Real).def(0.0),
                 arg("interpolation", "int", Rule::Int).def(static_cast<int>(Linear))},
                kImage,
                "Resize an image (height x width or height x width x channels) to dsize = (width, height), or, with\n"
                "dsize None, by the factors fx and fy (each side rounded to the nearest integer).\n"
                "\n"
                "interpolation: INTER_NEAREST, INTER_LINEAR (default), INTER_CUBIC, INTER_AREA, INTER_LANCZOS4, or\n"
                "INTER_AUTO: area averaging along an axis that shrinks, bicubic along one that grows.\n"
                "The result is a new array of the image's element type (uint8, uint16, float16, float32 or float64),\n"
                "on the host for a host image and on the device for a device image.",
                resize});
}

}  // namespace

BRIMLET_MODULE(resize, body)
