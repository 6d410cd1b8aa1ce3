// brimlet.color.filmgrade: Rec.709 to and from ACES2065-1 through a log shaper and two 3D LUTs, and ACES2065-1 to
// and from ACEScg and ACEScct through the AP0/AP1 matrices and the ACEScct curves. The LUTs and matrices are read
// once, at import, onto the device that is current then.
#include <brimlet/native.hpp>
#include <cmath>

namespace {

namespace py = pybind11;
using bl::arg;
using bl::Call;

const char* const kImage = "cp.ndarray | np.ndarray";

// Shaper curve of the Rec.709 pair.
const double kShaperA = 1.186 * 1e-3;
// The shaper and its inverse undo each other: forward maps x to ln((x - kShaperB) / kShaperA) /
// kShaperScale, so x = kShaperA + kShaperB (about 0.001186) maps to 0 and x = kShaperA *
// e^kShaperScale + kShaperB maps to 1; x at or below kShaperB has no real logarithm.
const double kShaperB = -1.5 * 1e-8;
const double kShaperScale = 12.144;

// ACEScct.
const double kCctA = 10.5402377416545;
const double kCctB = 0.0729055341958355;
const double kCctLinBreak = 0.0078125;
const double kCctLogBreak = 0.155251141552511;
const double kCctOffset = 9.72;
const double kCctScale = 17.52;
// Upper limit of the decoded linear value; acescct_to_aces2065_1 returns it for every encoded
// value from the one that maps to it upward.
const double kCctMax = 65504.0;

py::object f(double v) { return py::float_(v); }

// image @ M.T: each pixel's (R, G, B) multiplied by M from the left.
py::object times(Call& c, const py::object& image, const char* matrix) {
    // cp.dot contracts the image's last axis (R, G, B) with the first axis of M.T, so an H x W x 3
    // image yields H x W x 3 again.
    return c.global("cp").attr("dot")(image, c.global(matrix).attr("T"));
}

py::object shaper_forward(Call& c, const py::object& x) {
    return c.global("cp").attr("log")((x - f(kShaperB)) / f(kShaperA)) / f(kShaperScale);
}

py::object shaper_inverse(Call& c, const py::object& y) {
    return c.global("cp").attr("exp")(y * f(kShaperScale)) * f(kShaperA) + f(kShaperB);
}

// PyObject_IsTrue reports -1 when __bool__ raises; that is rethrown rather than read as false.
bool truth(const py::object& value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object rec709_to_aces2065_1(Call& c) {
    py::object image = c.global("to_float32")(c["image"]);
    // The shaper runs before the LUT here and after the inverse LUT in aces2065_1_to_rec709, so
    // the pair mirrors its steps; tonemap false skips it on both sides.
    if (truth(c["tonemap"])) image = shaper_forward(c, image);
    image = c.global("apply_lut")(image, c.global("rrt_lut"));
    return c.global("cp").attr("clip")(image, 0, 1);
}

py::object aces2065_1_to_rec709(Call& c) {
    py::object image = c.global("to_float32")(c["image"]);
    image = c.global("apply_lut")(image, c.global("inv_rrt_lut"));
    if (truth(c["tonemap"])) image = shaper_inverse(c, image);
    return c.global("cp").attr("clip")(image, 0, 1);
}

py::object aces2065_1_to_acescg(Call& c) { return times(c, c.global("to_float32")(c["image"]), "ap0_to_ap1_matrix"); }

py::object acescg_to_aces2065_1(Call& c) { return times(c, c.global("to_float32")(c["image"]), "ap1_to_ap0_matrix"); }

py::object aces2065_1_to_acescct(Call& c) {
    py::object cp = c.global("cp");
    py::object image = c.global("to_float32")(c["image"]);
    py::object ap1_image = times(c, image, "ap0_to_ap1_matrix");
    py::object toe = ap1_image * f(kCctA) + f(kCctB);
    // The log segment only counts above the break; clamping its argument there keeps log2 away from
    // non-positive values without changing any selected result.
    py::object above = cp.attr("maximum")(ap1_image, f(kCctLinBreak));
    py::object log = (cp.attr("log2")(above) + f(kCctOffset)) / f(kCctScale);
    // Both segments are computed for every pixel and cp.where picks per element; linear 1.0, for
    // example, takes the log side and encodes as (0 + 9.72) / 17.52, about 0.5548.
    py::object acescct_image = cp.attr("where")(ap1_image.attr("__le__")(f(kCctLinBreak)), toe, log);
    return acescct_image;
}

py::object acescct_to_aces2065_1(Call& c) {
    py::object cp = c.global("cp");
    py::object image = c.global("to_float32")(c["image"]);
    // The encoded value whose decode reaches kCctMax, about (15.9993 + 9.72) / 17.52, or 1.468,
    // computed once on the host in double precision.
    const double top = (std::log2(kCctMax) + kCctOffset) / kCctScale;
    py::object toe = (image - f(kCctB)) / f(kCctA);
    py::object log = cp.attr("exp2")(image * f(kCctScale) - f(kCctOffset));
    py::object largest = cp.attr("float32")(kCctMax);
    py::object upper = cp.attr("where")(image.attr("__lt__")(f(top)), log, largest);
    // The decode chooses in two steps: the toe line at or below kCctLogBreak, the exp2 curve below
    // top, and the constant kCctMax from top up, so no encoded value decodes past it.
    py::object ap1_image = cp.attr("where")(image.attr("__le__")(f(kCctLogBreak)), toe, upper);
    return times(c, ap1_image, "ap1_to_ap0_matrix");
}

// Each row becomes a list of Python floats, and cp.array turns the nested lists into a 2-D array
// on the current device.
py::object matrix(const py::object& cp, std::initializer_list<std::initializer_list<double>> rows) {
    py::list outer;
    for (const auto& row : rows) {
        py::list inner;
        for (double v : row) inner.append(py::float_(v));
        outer.append(inner);
    }
    return cp.attr("array")(outer);
}

// Runs once at import: the imported modules and helpers become module globals that the conversions
// reach through c.global, and the matrices and LUTs built here are shared by every call.
void body(py::module_ m) {
    py::object os = bl::import_as(m, "os", "os");
    py::object cp = bl::import_as(m, "cupy", "cp");
    bl::import_as(m, "numpy", "np");
    bl::from_import(m, "..utils.valuekinds", {"to_float32"});
    bl::from_import(m, ".apply_lut", {"apply_lut"});
    bl::from_import(m, ".cubeloader", {"cubeloader"});

    py::object path = os.attr("path");
    m.attr("current_dir") = path.attr("dirname")(path.attr("abspath")(m.attr("__file__")));

    m.attr("ap0_to_ap1_matrix") = matrix(cp, {{1.4514393161, -0.2365107469, -0.2149285693},
                                              {-0.0765537734, 1.1762296998, -0.0996759264},
                                              {0.0083161484, -0.0060324498, 0.9977163014}});
    m.attr("ap1_to_ap0_matrix") = matrix(cp, {{0.6954522414, 0.1406786965, 0.1638690622},
                                              {0.0447945634, 0.8596711185, 0.0955343182},
                                              {-0.0055258826, 0.0040252103, 1.0015006723}});
    m.attr("aces_to_xyz_matrix") = matrix(
        cp, {{0.9525523959, 0.0, 0.0000936786}, {0.3439664498, 0.7281660966, -0.0721325464}, {0.0, 0.0, 1.0088251844}});
    m.attr("xyz_to_709_matrix") =
        matrix(cp, {{3.2096, -1.55743, -0.495805}, {-0.970989, 1.88517, 0.0394894}, {0.0597193, -0.210104, 1.14312}});

    py::object cubeloader = m.attr("cubeloader");
    // Each cube file is read once here; rec709_to_aces2065_1 applies rrt_lut and
    // aces2065_1_to_rec709 applies inv_rrt_lut.
    m.attr("rrt_lut") =
        cubeloader(path.attr("join")(m.attr("current_dir"), "./lut/Log2_48_nits_Shaper.RRT.Rec.709.cube"));
    m.attr("inv_rrt_lut") =
        cubeloader(path.attr("join")(m.attr("current_dir"), "./lut/InvRRT.Rec.709.Log2_48_nits_Shaper.cube"));

    bl::def(m, {"rec709_to_aces2065_1",
                {arg("image", kImage), arg("tonemap", "bool").def(true)},
                kImage,
                "",
                rec709_to_aces2065_1});
    bl::def(m, {"aces2065_1_to_rec709",
                {arg("image", kImage), arg("tonemap", "bool").def(true)},
                kImage,
                "",
                aces2065_1_to_rec709});
    bl::def(m, {"aces2065_1_to_acescct", {arg("image", kImage)}, kImage, "", aces2065_1_to_acescct});
    bl::def(m, {"acescct_to_aces2065_1", {arg("image", kImage)}, kImage, "", acescct_to_aces2065_1});
    bl::def(m, {"aces2065_1_to_acescg", {arg("image", kImage)}, kImage, "", aces2065_1_to_acescg});
    bl::def(m, {"acescg_to_aces2065_1", {arg("image", kImage)}, kImage, "", acescg_to_aces2065_1});
}

}  // namespace

BRIMLET_MODULE(filmgrade, body)
