// The face-swap request shared by the two face swappers.
#include "brimlet/face_swap.hpp"

#include <cmath>

namespace bl::face {

namespace {

// The square (kWorkingSide, kWorkingSide), used both as the resize target and as the blob size.
py::tuple working_size() { return py::make_tuple(kWorkingSide, kWorkingSide); }

// True only when the attribute exists and is not None; a missing attribute raises AttributeError.
bool has(const py::object& record, const char* field) { return !py::object(record.attr(field)).is_none(); }

}  // namespace

// Binds the helpers into the module's globals; swap_request reads them by name through c.global,
// so this must run first.
void import_siblings(py::module_ m) {
    bl::from_import(m, "..color.bgr", {"bgr_to_rgb", "rgb_to_bgr"});
    bl::from_import(m, "..transform.resize", {"INTER_AUTO", "resize"});
    bl::from_import(m, "..utils.blob", {"to_blob"});
    bl::from_import(m, "..utils.dlpack", {"to_cupy", "to_numpy"});
}

py::object swap_request(const Call& c, const SwapVariant& variant) {
    py::object self = c["self"];
    py::object target = c["target_face"];
    py::object source = c["source_face"];
    py::object cp = c.global("cp");

    py::object image, normed;
    // Both branches check the target first; this one runs both checks before reading either
    // attribute.
    if (variant.assert_both_first) {
        bl::check([&] { return has(target, "image"); });
        bl::check([&] { return has(source, "normed_embedding"); });
        image = target.attr("image");
        normed = source.attr("normed_embedding");
    } else {
        bl::check([&] { return has(target, "image"); });
        image = target.attr("image");
        bl::check([&] { return has(source, "normed_embedding"); });
        normed = source.attr("normed_embedding");
    }

    // (height, width) of the crop, before any change.
    py::tuple target_size(py::object(image.attr("shape"))[py::slice(0, 2, 1)]);
    // Channels are swapped to RGB before resizing to the working size.
    image = c.global("bgr_to_rgb")(image);
    py::object crop = c.global("resize")(image, working_size(), py::arg("interpolation") = c.global("INTER_AUTO"));

    py::object mean = self.attr("input_mean");
    // to_blob gets the reciprocal of input_std as its scale.
    py::object scale = py::float_(1.0) / self.attr("input_std");
    py::object blob = c.global("to_blob")(crop, scale, working_size(), py::make_tuple(mean, mean, mean));

    // A 1 x N row of the normed embedding, projected through emap.
    py::object latent = cp.attr("dot")(normed.attr("reshape")(py::make_tuple(1, -1)), self.attr("emap"));
    py::object norm = cp.attr("linalg").attr("norm")(latent);
    // An identity without a direction (zero, NaN or infinite, or so small that the float32 norm of its projection
    // underflows to 0) would be divided into NaNs, and the network would turn them into a NaN crop.
    const double length = py::float_(norm);
    // isfinite catches NaN and infinity, and <= 0 catches a zero norm.
    if (!std::isfinite(length) || length <= 0)
        bl::raise(PyExc_ValueError,
                  "the source face's identity is zero or not finite: its normed_embedding, projected through emap, "
                  "has the norm " +
                      bl::repr_text(py::float_(length)) +
                      "; embed a crop that shows a face (a blank or uniform crop gives no identity)");
    // Either divides the existing latent array or makes a new one; the check above rules out a
    // zero or non-finite divisor.
    if (variant.normalise_in_place)
        latent /= norm;
    else
        latent = latent / norm;

    py::object output = variant.run(blob, latent);

    // NCHW output to HWC, keeping the first image of the batch.
    py::object face = output.attr("transpose")(py::make_tuple(0, 2, 3, 1))[py::int_(0)];
    face = cp.attr("clip")(face, 0, 1).attr("astype")(cp.attr("float32"));
    face = c.global("rgb_to_bgr")(face);
    // resize takes (width, height), so the saved (height, width) is swapped to restore the crop's
    // size.
    return c.global("resize")(face, py::make_tuple(target_size[1], target_size[0]),
                              py::arg("interpolation") = c.global("INTER_AUTO"));
}

}  // namespace bl::face
