// Frame <-> tensor copies shared by the two upscalers (TrtUpscaler, OnnxUpscaler).
//
// A frame is a device array height x width x 3 (B, G, R), height x width x 4 (the fourth channel is not read) or
// height x width (one plane fed to all three network channels). The network input is float32 1 x 3 x H x W in
// R, G, B order; the network output 1 x C x H' x W' in R, G, B order becomes an H' x W' x C frame in B, G, R
// order. Values are never scaled, only converted by assignment.
#pragma once

#include "brimlet/native.hpp"

namespace bl::frames {

namespace py = pybind11;

// The network input shape for a frame shape: (1, channels, H, W), channels 3 when the last dimension is at least
// 3, else the last dimension (a plane narrower than 3). A missing dimension raises the interpreter's IndexError.
// A frame of three or more dimensions whose last dimension is neither 3 nor 4 is refused with ValueError, since
// no channel rule would fill the buffer.
py::tuple input_shape(const py::handle& frame_shape);

// Fills `buffer` (1 x 3 x H x W) from `frame`: buffer[0, c] = frame[:, :, 2 - c] for a frame of 3 or 4 channels,
// the whole plane into each of the three buffer channels for a two-dimensional frame.
void copy_in(const py::handle& buffer, const py::handle& frame);

// The result shape for a 1 x C x H' x W' output: (H', W', C). A missing dimension raises IndexError.
py::tuple result_shape(const py::handle& output);

// Fills `result` (H' x W' x C) from `output`: result[:, :, c] = output[0, 2 - c] for c = 0, 1, 2, then the
// channels past the third in their own order. An output of fewer than three channels raises the array library's
// IndexError.
void copy_out(const py::handle& result, const py::handle& output);

}  // namespace bl::frames
