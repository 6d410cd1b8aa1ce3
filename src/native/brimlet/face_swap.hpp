// The face-swap request shared by FaceSwap (ONNX Runtime, host arrays) and TrtFaceSwap (TensorRT, device arrays),
// and the sibling imports that the face swap and restoration modules share.
//
// A swap request takes a target record, whose aligned crop (`image`, B, G, R) is changed, and a source record,
// whose `normed_embedding` gives the identity. The crop is brought to the literal 128 x 128 working size, made a
// face blob with the object's current `input_mean` / `input_std`, the embedding is projected through the object's
// `emap` and renormalised, the network runs, and its 1 x C x H x W output becomes a new float32 B, G, R crop of the
// target crop's size, clipped to [0, 1] before the final resize. Neither record is changed.
//
// The functions take the Call of the method they serve, because every library and sibling function is reached
// through the calling module's globals at call time.
#pragma once

#include <functional>

#include "brimlet/native.hpp"

namespace bl::face {

namespace py = pybind11;

// The swap networks' working side, in pixels (the model's reported input shape is not consulted).
inline constexpr int kWorkingSide = 128;

// The sibling imports, in this order: bgr_to_rgb and rgb_to_bgr from ..color.bgr, INTER_AUTO and resize from
// ..transform.resize, to_blob from ..utils.blob, to_cupy and to_numpy from ..utils.dlpack (relative to the
// module's package, so the module must live in brimlet.face).
void import_siblings(py::module_ m);

// Where the two swappers differ.
struct SwapVariant {
    // true: both record assertions are made before either field is read; false: each field is read right after
    // its own assertion.
    bool assert_both_first = false;
    // true: the latent is divided by its norm in place; false: into a new array.
    bool normalise_in_place = false;
    // Runs the network on the device face blob (1 x 3 x 128 x 128, R, G, B) and the device latent (1 x D); returns
    // the first output as a device array 1 x C x H x W (R, G, B).
    std::function<py::object(const py::object& blob, const py::object& latent)> run;
};

// The request of get(self, target_face, source_face). The module body must have imported cupy as cp and the
// siblings above. Record fields that are None fail the assertions (AssertionError without a message) while
// __debug__ holds; without assertions they fail where they are first used. A source identity that is zero or not
// finite (its projection has a zero or non-finite float32 norm) is a ValueError, raised before the network runs.
py::object swap_request(const Call& c, const SwapVariant& variant);

}  // namespace bl::face
