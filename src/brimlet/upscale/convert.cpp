// brimlet.upscale.convert: the model-conversion tool. Checks PyTorch upscaling-model files and ONNX files,
// exports PyTorch models to ONNX and builds serialized TensorRT engines from ONNX files, reporting each step
// with a printed line.
#include <array>
#include <brimlet/native.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace {

namespace py = pybind11;
using bl::arg;
using bl::Call;
using bl::Rule;

// ---------------------------------------------------------------------------------------------------------------
// Texts

// The text a report line shows for a value: a str as it is, anything else as format(value, "").
py::str text(py::handle value) {
    // PyUnicode_Check also accepts str subclasses. These are returned as the same object with a
    // new reference, not converted, so a path that does not encode stays untouched.
    if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    py::str empty("");
    // PyObject_Format with an empty spec calls the value's __format__. For the default object
    // behaviour this gives str(value), so an int 64 becomes "64" and a tuple becomes "(1, 3, 512,
    // 512)".
    PyObject* formatted = PyObject_Format(value.ptr(), empty.ptr());
    // A null result means a Python exception is pending, such as one raised inside a custom
    // __format__. Throwing error_already_set carries it up unchanged.
    if (!formatted) throw py::error_already_set();
    // PyObject_Format returns a new reference, so it is stolen rather than borrowed. Borrowing it
    // would leave one extra reference per call.
    return py::reinterpret_steal<py::str>(formatted);
}

// Literals and values joined with no separator. The pieces stay Python texts, so paths that do not encode as
// UTF-8 still print and raise the way the interpreter would.
py::str cat(std::initializer_list<py::object> parts) {
    // Every part goes through text(), so lit() pieces and attribute values mix freely. For example
    // ("Scale: ", 4, "x") becomes ["Scale: ", "4", "x"] and then "Scale: 4x".
    py::list texts;
    for (const py::object& part : parts) texts.append(text(part));
    // Python's str.join keeps the result a Python str, with no round trip through std::string.
    return py::str("").attr("join")(texts);
}

// Wraps a C literal as a py::object so it can sit in cat()'s initializer list beside attribute
// values.
py::object lit(const char* s) { return py::str(s); }

// Each report line is handed to bl::print as its only item. The const char* overload spares call
// sites with fixed text from building a py::str.
void say(const py::str& line) { bl::print({line}); }
void say(const char* line) { bl::print({py::str(line)}); }

using bl::truth;

// Python's a == b, a > b, a >= b, a // b.
bool compare(py::handle a, py::handle b, int op) {
    // RichCompareBool returns -1 on error and otherwise 0 or 1. For Py_EQ it returns 1 for the
    // identical object without calling __eq__.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
// The const char* overload compares against an exact str, so "FP16" does not equal "fp16".
bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
bool eq(py::handle a, const char* b) { return eq(a, py::str(b)); }
// greater and at_least are Python's > and >=, so they work on any comparable values, including the
// ints of a size requirement.
bool greater(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
bool at_least(py::handle a, py::handle b) { return compare(a, b, Py_GE); }
py::object floordiv(py::handle a, py::handle b) {
    // Floor division rounds toward negative infinity as in Python: 511 // 48 is 10, and -1 // 8 is
    // -1. A null result, such as a ZeroDivisionError, becomes a thrown error.
    PyObject* r = PyNumber_FloorDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// ---------------------------------------------------------------------------------------------------------------
// Errors

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// ---------------------------------------------------------------------------------------------------------------
// Model inspection

// The extra architectures register themselves in spandrel's global registry; a second plain install() in one
// process raises DuplicateArchitectureError, so every call tolerates what an earlier one registered.
void install_extra_architectures(Call& c) {
    // The flag is passed as a keyword through a dict expanded with **. install is looked up
    // through the module alias ex_arch on each call.
    py::dict kw;
    kw["ignore_duplicates"] = true;
    c.global("ex_arch").attr("install")(**kw);
}

// The existence check sits outside the try below. A missing file therefore raises
// FileNotFoundError as it is, not wrapped as a RuntimeError.
py::object check_torch_model(Call& c) {
    py::object model_path = c["model_path"];
    if (!truth(c.global("os").attr("path").attr("exists")(model_path)))
        bl::raise(PyExc_FileNotFoundError, cat({lit("Model file not found: "), model_path}));

    // Loading and every report line share one try, so any Exception raised while loading or while
    // reading a descriptor attribute stops the report at that point. The handler at the end
    // rethrows it as a RuntimeError.
    try {
        install_extra_architectures(c);
        // A fresh ModelLoader is built for each call. load_from_file returns the descriptor whose
        // attributes every following line reads.
        py::object model_desc = c.global("ModelLoader")().attr("load_from_file")(model_path);
        // The check and cross marks used for each yes-or-no property below.
        const char* yes = "\u2705";
        const char* no = "\u274C";

        say(cat({lit("\u2705 Valid PyTorch model found at: "), model_path}));
        say(cat({lit("\n\U0001F3D7\uFE0F Architecture: "), model_desc.attr("architecture").attr("name")}));
        say(cat({lit("   ID: "), model_desc.attr("architecture").attr("id")}));
        say(cat({lit("   Purpose: "), model_desc.attr("purpose")}));

        say("\n\U0001F4CA Model Properties:");
        say(cat({lit("   Scale: "), model_desc.attr("scale"), lit("x")}));
        say(cat({lit("   Input channels: "), model_desc.attr("input_channels")}));
        say(cat({lit("   Output channels: "), model_desc.attr("output_channels")}));
        say(cat({lit("   Tiling support: "), model_desc.attr("tiling").attr("name")}));

        say("\n\U0001F3AF Precision Support:");
        // supports_half and supports_bfloat16 are read through truth(), so any truthy value prints
        // the check mark.
        say(cat({lit("   FP16: "), lit(truth(model_desc.attr("supports_half")) ? yes : no)}));
        say(cat({lit("   BF16: "), lit(truth(model_desc.attr("supports_bfloat16")) ? yes : no)}));
        // FP32 is printed as supported without asking the descriptor.
        say("   FP32: \u2705");

        say("\n\U0001F4CF Size Requirements:");
        py::object size_req = model_desc.attr("size_requirements");
        py::object minimum = size_req.attr("minimum");
        say(cat({lit("   Minimum size: "), minimum, lit(" pixels")}));
        py::object multiple_of = size_req.attr("multiple_of");
        say(cat({lit("   Multiple of: "), multiple_of}));
        const bool square = truth(size_req.attr("square"));
        say(cat({lit("   Square required: "), lit(square ? yes : no)}));
        // Only the none attribute chooses between these two lines. minimum, multiple_of and square
        // have already been printed either way.
        if (truth(size_req.attr("none")))
            say("   \U0001F504 No specific size constraints");
        else
            say("   \u26A0\uFE0F Has size constraints");

        say("\n\U0001F3AF Recommended Input Size Ranges:");
        py::int_ one(1);
        // Rounding applies only when multiple_of exceeds 1. With 1 or 0, every size passes through
        // as it is, and the floor divisions by multiple_of below never run.
        const bool stepped = greater(multiple_of, one);
        // The smallest multiple of multiple_of that is not below n.
        auto round_up = [&](py::object n) -> py::object {
            // Ceiling by floor division. For multiple_of 48 and n 512: (511 // 48 + 1) * 48 = 11 *
            // 48 = 528. For multiple_of 8, n 64 stays 64.
            return (floordiv(n - one, multiple_of) + one) * multiple_of;
        };
        // The larger of the model's minimum and 64. A minimum of 32 yields 64, and a minimum of 96
        // stays 96 before rounding.
        py::object min_size = greater(minimum, py::int_(64)) ? minimum : py::object(py::int_(64));
        if (stepped) min_size = round_up(min_size);
        py::list valid_optimal;
        // Each fixed candidate is rounded up first. With minimum 600 and multiple_of 1 the list
        // becomes [768, 1024]; with minimum 2000 it is empty.
        for (int candidate : {512, 768, 1024}) {
            py::object adjusted = py::int_(candidate);
            if (stepped) adjusted = round_up(adjusted);
            // Compared with the model's own minimum, not with min_size.
            if (at_least(adjusted, minimum)) valid_optimal.append(adjusted);
        }
        py::object max_size = py::int_(4096);
        // The maximum is rounded down, not up, so it never exceeds 4096. For multiple_of 48: 4096
        // // 48 * 48 = 85 * 48 = 4080.
        if (stepped) max_size = floordiv(max_size, multiple_of) * multiple_of;

        // Each size prints as a square, side x side, since the recommendation gives one length for
        // both.
        say(cat({lit("   Minimum: "), min_size, lit("x"), min_size}));
        py::list sizes;
        // An empty valid_optimal prints "Optimal: " followed by nothing.
        for (py::handle s : valid_optimal)
            sizes.append(cat({py::reinterpret_borrow<py::object>(s), lit("x"), py::reinterpret_borrow<py::object>(s)}));
        say(cat({lit("   Optimal: "), py::str(", ").attr("join")(sizes)}));
        say(cat({lit("   Maximum: "), max_size, lit("x"), max_size, lit(" (practical limit)")}));
        if (square) say("   \u26A0\uFE0F Model requires square input (width == height)");

        say("\n\U0001F9E9 Tiling Recommendations:");
        // The tiling name is compared by its text each time. A value other than the three names
        // prints only the heading.
        auto tiling_is = [&](const char* name) { return eq(model_desc.attr("tiling").attr("name"), name); };
        if (tiling_is("SUPPORTED")) {
            say("   \u2705 Tiling supported - safe for large images");
            say("   \U0001F4A1 Recommended tile size: 512x512 to 1024x1024");
        } else if (tiling_is("DISCOURAGED")) {
            say("   \u26A0\uFE0F Tiling discouraged - may cause artifacts");
            say("   \U0001F4A1 Use smaller images or full-size processing");
        } else if (tiling_is("INTERNAL")) {
            say("   \U0001F504 Model handles tiling internally");
            say("   \U0001F4A1 Do not tile externally - process full images");
        }

        say("\n\U0001F680 ONNX Export Recommendations:");
        // Uses the first surviving optimal size, else min_size. For minimum 16 and multiple_of 1,
        // side is 512, so a three-channel model prints (1, 3, 512, 512).
        py::object side = py::len(valid_optimal) > 0 ? py::object(valid_optimal[0]) : min_size;
        py::tuple recommended_shape = py::make_tuple(1, model_desc.attr("input_channels"), side, side);
        say(cat({lit("   Recommended input_shape: "), recommended_shape}));
        say("   Dynamic axes suggested for flexible sizing");

        py::object tags = model_desc.attr("tags");
        // Tags print only when truthy. str.join needs every tag to be a str; a non-str tag raises
        // TypeError, which the handler below reports as a load failure.
        if (truth(tags)) say(cat({lit("\n\U0001F3F7\uFE0F Model Tags: "), py::str(", ").attr("join")(tags)}));
    } catch (py::error_already_set& e) {
        // Only Exception subclasses are wrapped. KeyboardInterrupt, SystemExit and other
        // BaseException kinds pass through unchanged.
        if (!is_exception(e)) throw;
        bl::raise_during(e, PyExc_RuntimeError, cat({lit("Failed to load PyTorch model: "), e.value()}));
    }
    // Returns None on success; the report is the printed output.
    return py::none();
}

// Same layout as check_torch_model. The missing-file check is outside the try; loading, checking
// and printing are inside it, where any Exception becomes a RuntimeError.
py::object check_onnx_model(Call& c) {
    py::object model_path = c["model_path"];
    if (!truth(c.global("os").attr("path").attr("exists")(model_path)))
        bl::raise(PyExc_FileNotFoundError, cat({lit("ONNX model file not found: "), model_path}));

    try {
        py::object onnx = c.global("onnx");
        py::object model = onnx.attr("load")(model_path);
        // check_model raises on a model that fails onnx's checks. Such a file prints nothing but
        // the wrapped error.
        onnx.attr("checker").attr("check_model")(model);
        say(cat({lit("\u2705 Valid ONNX model found at: "), model_path}));

        auto type_name = [&](py::handle value_info) {
            // elem_type is the numeric TensorProto data-type code, and DataType.Name maps it to
            // its enum name. An unknown code raises inside the try.
            py::object code = value_info.attr("type").attr("tensor_type").attr("elem_type");
            return c.global("onnx").attr("TensorProto").attr("DataType").attr("Name")(code);
        };
        // The text of each dimension, and the open ones as (index, name) pairs.
        auto walk = [](py::handle value_info, py::list& shape_str, py::list& dynamic_dims) {
            py::object dims = value_info.attr("type").attr("tensor_type").attr("shape").attr("dim");
            size_t dim_idx = 0;
            for (py::handle dim : dims) {
                // Each dimension is one of three kinds: a fixed length, a named symbolic length,
                // or neither, which prints "?" and is recorded as "unconstrained". For dims
                // [batch_size, 3, height, width], shape_str is ["batch_size", "3", "height",
                // "width"] and dynamic_dims is [(0, "batch_size"), (2, "height"), (3, "width")].
                if (truth(dim.attr("HasField")("dim_value"))) {
                    shape_str.append(text(dim.attr("dim_value")));
                } else if (truth(dim.attr("HasField")("dim_param"))) {
                    py::object param = dim.attr("dim_param");
                    shape_str.append(text(param));
                    dynamic_dims.append(py::make_tuple(dim_idx, param));
                } else {
                    shape_str.append(py::str("?"));
                    dynamic_dims.append(py::make_tuple(dim_idx, "unconstrained"));
                }
                // The index also advances for fixed dimensions, so each recorded axis is the
                // dimension's position in the shape.
                ++dim_idx;
            }
        };
        auto shape_line = [](const py::list& shape_str) {
            return cat({lit("   Shape: ["), py::str(", ").attr("join")(shape_str), lit("]")});
        };

        py::object graph = model.attr("graph");
        size_t i = 0;
        // i numbers the inputs from 0 for the printed label, in the order the graph lists them.
        for (py::handle input_info : graph.attr("input")) {
            say(cat({lit("\n\U0001F4E5 Input "), py::int_(i), lit(": "), input_info.attr("name")}));
            say(cat({lit("   Data Type: "), type_name(input_info)}));
            py::list shape_str, dynamic_dims;
            walk(input_info, shape_str, dynamic_dims);
            say(shape_line(shape_str));
            if (py::len(dynamic_dims) > 0) {
                say(cat({lit("   \U0001F504 Dynamic dimensions: "), py::int_(py::len(dynamic_dims)), lit(" found")}));
                for (py::handle pair : dynamic_dims) {
                    py::object dim_idx = pair[py::int_(0)];
                    say(cat({lit("      Axis "), dim_idx, lit(": "), pair[py::int_(1)]}));
                    // The guess uses only the position: 0 is called batch, 1 channel, and every
                    // later axis spatial, whatever the dimension's name says.
                    const size_t axis = dim_idx.cast<size_t>();
                    if (axis == 0) {
                        say("         \U0001F4A1 Likely batch dimension (typical range: 1-16)");
                    } else if (axis == 1) {
                        say("         \U0001F4A1 Likely channel dimension (typically fixed)");
                    } else {
                        say("         \U0001F4A1 Likely spatial dimension (height/width)");
                        say("            \U0001F50D Common ranges for upscaling models:");
                        say("               Min: 64-128 pixels");
                        say("               Max: 2048-8192 pixels");
                        say("               Optimal: 512-1024 pixels");
                    }
                }
            } else {
                say("   \U0001F4CF Static shape (no dynamic dimensions)");
            }
            ++i;
        }
        // The counter restarts, so outputs are also numbered from 0.
        i = 0;
        for (py::handle output_info : graph.attr("output")) {
            say(cat({lit("\n\U0001F4E4 Output "), py::int_(i), lit(": "), output_info.attr("name")}));
            say(cat({lit("   Data Type: "), type_name(output_info)}));
            // Outputs reuse walk only for the shape text. Their open axes are collected into
            // unused and never reported.
            py::list shape_str, unused;
            walk(output_info, shape_str, unused);
            say(shape_line(shape_str));
            ++i;
        }

        // These recommendations are fixed text, printed the same for every model that loads and
        // passes the check.
        say("\n\U0001F680 TensorRT optimization profile recommendations:");
        say("   For dynamic models, consider using these typical ranges:");
        say("   - Batch size: min=1, opt=1, max=4");
        say("   - Height/Width: min=256, opt=512, max=2048");
        say("   - Use onnx_to_trt_dynamic_shape() for dynamic input handling");
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        bl::raise_during(e, PyExc_RuntimeError, cat({lit("Failed to load ONNX model: "), e.value()}));
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------------------------
// PyTorch to ONNX

// Whether an int fits a signed C integer of 32 or 64 bits, the widths PyTorch's bindings convert to.
bool fits(py::handle value, int bits) {
    // AsLongLongAndOverflow sets overflow to 1 or -1 instead of raising when the int exceeds long
    // long. It returns -1 with overflow 0 when an actual error is set.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // A genuine value of -1 leaves no error set, so PyErr_Occurred tells it apart from a failure
    // such as a TypeError for a non-int.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) return false;
    // For 32 bits the range is checked by value: 2**31 - 1 fits and 2**31 does not. 2**40 fits
    // only 64 bits, and 2**63 overflows both.
    return bits == 64 || (v >= INT32_MIN && v <= INT32_MAX);
}

// PyTorch's exporter hands what it gets to a C++ side that trusts it: a negative axis of the input crashes the
// process, and a value its bindings cannot convert (a lone surrogate, an int too large, a tuple of axes) fails
// with a message that dumps the whole traced graph. Such arguments are refused here first.
void check_export_arguments(const py::object& onnx_path, const py::object& dynamic_axes,
                            const py::object& opset_version) {
    // A str path crosses as UTF-8; a name holding lone surrogates (bytes the file system's encoding could not
    // decode) has no such form, and encoding it gives the interpreter's own error.
    onnx_path.attr("encode")("utf-8");
    // An opset beyond 32 bits, such as 2**31, is refused here with a RuntimeError that names it.
    if (!fits(opset_version, 32))
        bl::raise(PyExc_RuntimeError, cat({lit("Unsupported onnx_opset_version: "), opset_version}));
    // None means a static export, so there are no axes to check.
    if (dynamic_axes.is_none()) return;
    // A non-int raises TypeError first; then a negative value or one beyond 64 bits raises
    // ValueError. An axis past the tensor's rank is not checked here.
    auto check_axis = [](const py::object& tensor, py::handle axis) {
        if (!PyLong_Check(axis.ptr()))
            bl::raise(PyExc_TypeError, cat({lit("dynamic_axes: the axes of "), tensor, lit(" must be ints, not "),
                                            py::str(bl::type_name(axis))}));
        if (compare(axis, py::int_(0), Py_LT) || !fits(axis, 64))
            bl::raise(PyExc_ValueError, cat({lit("dynamic_axes: "), py::reinterpret_borrow<py::object>(axis),
                                             lit(" is no axis of "), tensor}));
    };
    // Each key is a tensor name and each value its axes. Checks run in dict order and stop at the
    // first bad entry.
    for (auto item : py::reinterpret_borrow<py::dict>(dynamic_axes)) {
        py::object tensor = py::reinterpret_borrow<py::object>(item.first);
        py::handle axes = item.second;
        // A non-str key is refused before encode is tried, so encode only ever runs on a str.
        if (!PyUnicode_Check(tensor.ptr()))
            bl::raise(PyExc_TypeError,
                      cat({lit("dynamic_axes: tensor names must be str, not "), py::str(bl::type_name(tensor))}));
        // The name is encoded only to raise on lone surrogates; the encoded bytes are discarded.
        tensor.attr("encode")("utf-8");
        // Two forms are accepted. {"input": {0: "batch", 2: "height"}} checks keys as axes and
        // values as str names, while {"input": [0, 2, 3]} checks each item as an axis. A tuple
        // such as (0, 2) reaches the TypeError below.
        if (PyDict_Check(axes.ptr())) {
            for (auto axis : py::reinterpret_borrow<py::dict>(axes)) {
                check_axis(tensor, axis.first);
                if (!PyUnicode_Check(axis.second.ptr()))
                    bl::raise(PyExc_TypeError, cat({lit("dynamic_axes: the axis names of "), tensor,
                                                    lit(" must be str, not "), py::str(bl::type_name(axis.second))}));
                axis.second.attr("encode")("utf-8");
            }
        } else if (PyList_Check(axes.ptr())) {
            for (py::handle axis : axes) check_axis(tensor, axis);
        } else {
            bl::raise(PyExc_TypeError, cat({lit("dynamic_axes: the axes of "), tensor,
                                            lit(" must be a dict of axis names or a list of axes, not "),
                                            py::str(bl::type_name(axes))}));
        }
    }
}

// Loads the model, picks an autocast dtype, fills in default axes and shape, then exports under
// autocast. Autocast is left on every path, with the exception's details when one is thrown.
py::object torch_to_onnx(Call& c) {
    py::object model_path = c["model_path"], onnx_path = c["onnx_path"];
    py::object input_shape = c["input_shape"], dynamic_axes = c["dynamic_axes"];
    py::object opset_version = c["opset_version"], precision = c["precision"], device = c["device"];

    say(cat({lit("Exporting PyTorch model to ONNX: "), model_path, lit(" \u2192 "), onnx_path}));
    say(cat({lit("Precision: "), precision, lit(", Device: "), device}));

    // Registered before loading, so the loader's registry already holds the extra architectures.
    install_extra_architectures(c);
    py::object torch = c.global("torch");
    // .model takes the network out of the descriptor; the descriptor itself is not kept.
    py::object model = c.global("ModelLoader")().attr("load_from_file")(model_path).attr("model");
    device.attr("encode")("utf-8");  // the device text crosses into PyTorch's C++ side as UTF-8 too
    // Moved to the device first, then switched to eval mode, which in PyTorch turns off
    // training-only behaviour such as dropout.
    model = model.attr("to")(torch.attr("device")(device));
    model = model.attr("eval")();

    py::object dtype;
    // precision only selects the autocast dtype; the weights are not cast here. Matching is exact,
    // so "fp32", "FP16" and any other text all give float32.
    if (eq(precision, "fp16"))
        dtype = torch.attr("float16");
    else if (eq(precision, "bf16"))
        dtype = torch.attr("bfloat16");
    else
        dtype = torch.attr("float32");

    // Defaults apply only when both are None, opening batch, height and width on "input" and
    // "output". A given input_shape with no dynamic_axes exports a fully static graph.
    if (dynamic_axes.is_none() && input_shape.is_none()) {
        // A function builds a separate dict for each tensor: {0: "batch_size", 2: "height", 3:
        // "width"}, leaving axis 1, the channels, fixed.
        auto open_axes = [] {
            py::dict axes;
            axes[py::int_(0)] = "batch_size";
            axes[py::int_(2)] = "height";
            axes[py::int_(3)] = "width";
            return axes;
        };
        py::dict axes;
        axes["input"] = open_axes();
        axes["output"] = open_axes();
        dynamic_axes = axes;
    }
    // The default trace shape is one three-channel 128x128 image. Under the default axes, only its
    // channel count stays fixed in the export.
    if (input_shape.is_none()) input_shape = py::make_tuple(1, 3, 128, 128);

    say(cat({lit("Input shape: "), input_shape}));
    say(cat({lit("Dynamic axes: "), dynamic_axes}));

    // autocast is entered by hand. __exit__ is bound before __enter__, and every path out of the
    // try below reaches exactly one call to it.
    py::dict autocast_kw;
    autocast_kw["dtype"] = dtype;
    py::object autocast = torch.attr("autocast")(device, **autocast_kw);
    py::object leave = autocast.attr("__exit__");
    autocast.attr("__enter__")();
    try {
        // PyTorch unpacks the lengths as 64-bit ints and reports one that does not fit with its C++ stack
        for (py::handle length : input_shape)
            if (PyLong_Check(length.ptr()) && !fits(length, 64))
                bl::raise(PyExc_OverflowError, cat({lit("input_shape: "), py::reinterpret_borrow<py::object>(length),
                                                    lit(" is too large for a tensor length")}));
        // The dummy tensor takes torch's default dtype on the chosen device. A bad length raises
        // here, still inside the try that leaves autocast.
        py::dict randn_kw;
        randn_kw["device"] = device;
        py::object dummy_input = torch.attr("randn")(input_shape, **randn_kw);
        // The inner handler prints the failure and any hint, then rethrows so the outer handler
        // still leaves autocast.
        try {
            py::dict kw;
            kw["opset_version"] = opset_version;
            kw["export_params"] = true;
            kw["do_constant_folding"] = true;
            py::list input_names, output_names;
            // "input" and "output" are the keys the default dynamic_axes uses. A caller's
            // dynamic_axes refers to the tensors through these same names.
            input_names.append("input");
            output_names.append("output");
            kw["input_names"] = input_names;
            kw["output_names"] = output_names;
            kw["dynamic_axes"] = dynamic_axes;
            kw["optimize"] = true;
            // The TorchScript exporter writes what the upscalers rely on: one self-contained file (the
            // torch.export path puts the weights in a side file by default), the axis names of dynamic_axes on
            // both tensors, and a batch axis that stays open when traced at 1.
            kw["dynamo"] = false;
            // Checked once all keywords are assembled but inside this try. A refused argument
            // therefore also prints the failure line and leaves autocast through the outer
            // handler.
            check_export_arguments(onnx_path, dynamic_axes, opset_version);
            torch.attr("onnx").attr("export")(model, py::make_tuple(dummy_input), onnx_path, **kw);
            say(cat({lit("\u2705 ONNX model exported to: "), onnx_path}));
        } catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            // The text of the exception value serves both the printed line and the hint test.
            py::str message = text(e.value());
            say(cat({lit("\u274C ONNX export failed: "), message}));
            // The test is case-insensitive: precision "FP16", or a message mentioning "Half",
            // triggers the hint. The original exception is rethrown either way.
            if (precision.attr("lower")().contains("fp16") || message.attr("lower")().contains("half")) {
                say("\U0001F4A1 Suggestion: Try exporting with fp32 precision to avoid type issues");
                say("   Use precision='fp32' parameter");
            }
            throw;
        }
    } catch (py::error_already_set& e) {
        // A null traceback is passed to __exit__ as None.
        py::object tb = e.trace() ? e.trace() : py::none();
        // __exit__ receives type, value and traceback as a with statement would supply them. Its
        // return value is ignored, so the exception is always rethrown.
        leave(e.type(), e.value(), tb);
        throw;
    }
    // The success path leaves autocast with three Nones.
    leave(py::none(), py::none(), py::none());
    return py::none();
}

// ---------------------------------------------------------------------------------------------------------------
// TensorRT engines

py::object megabytes(const py::object& workspace) {
    // Two floor divisions by 1024 turn bytes into whole MiB: 1073741824 gives 1024, 536870912
    // gives 512, and anything under 1048576 gives 0.
    py::int_ k(1024);
    return floordiv(floordiv(workspace, k), k);
}

// The builders use the explicit-batch flag, the builder's fast-FP16 and fast-INT8 queries and the FP16, BF16 and INT8
// builder flags, which release 11 removed; releases 11 and later (and one that names no version) are refused before
// anything is printed, read or built. Loading and running engines needs none of that and is not checked.
// Returns the refusal's text for the TensorRT that the module holds, nothing when that release can build.
std::optional<py::str> builder_refusal(Call& c) {
    // version stays None when the module has no __version__. Only AttributeError is absorbed; any
    // other lookup error propagates.
    py::object version = py::none();
    try {
        version = c.global("trt").attr("__version__");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    // A version that is not a str, including the None kept above, falls through to the refusal.
    if (PyUnicode_Check(version.ptr())) {
        // The major release: the decimal digits before the first dot.
        py::str major = version.attr("partition")(".")[py::int_(0)];
        // isascii together with isdecimal accepts only ASCII digits, so py::int_ always gets text
        // it can parse. "10.3.0" gives 10 and passes; "11.0" gives 11 and is refused; an empty or
        // non-digit major is refused.
        if (truth(major.attr("isascii")()) && truth(major.attr("isdecimal")()) && py::int_(major) < py::int_(11))
            return std::nullopt;
    }
    // The refusal names the version found, as in "found TensorRT 11.0", or says none is named.
    py::object found = version.is_none() ? lit("a release that names no version") : cat({lit("TensorRT "), version});
    return cat({lit("Building TensorRT engines needs TensorRT 10 or earlier; found "), found});
}

// Called first in both builders, so a refused release raises before any line is printed, any file
// is read or any parser is created.
void require_builder_api(Call& c) {
    if (auto refusal = builder_refusal(c)) bl::raise(PyExc_RuntimeError, *refusal);
}

// Both builders refuse a release alike, so a failure that is that refusal gets no advice to switch modes.
bool is_release_refusal(Call& c, const py::error_already_set& e) {
    // The refusal is always raised as RuntimeError, so no other type can be it.
    if (!e.matches(PyExc_RuntimeError)) return false;
    try {
        // The refusal text is rebuilt and compared for exact equality with the error's text. A
        // RuntimeError with other text, or any error on a release that can build, does not match.
        auto refusal = builder_refusal(c);
        return refusal && text(e.value()).equal(*refusal);
    } catch (py::error_already_set& asking) {
        // Only Exception kinds raised while rebuilding the refusal are absorbed.
        if (!is_exception(asking)) throw;
        return false;  // the builder's own failure is the one to report, not this one
    }
}

// Holds the four objects of one parse together. Each is a held reference, so all four live as long
// as the Parsing value.
struct Parsing {
    py::object logger, builder, network, parser;
};

Parsing start_parsing(Call& c) {
    py::object trt = c.global("trt");
    Parsing p;
    // One logger at WARNING severity is shared by the builder and the parser.
    p.logger = trt.attr("Logger")(trt.attr("Logger").attr("WARNING"));
    p.builder = trt.attr("Builder")(p.logger);
    // The enum member is converted to its int value n and shifted to one bit, 1 << n, the mask
    // create_network takes.
    py::int_ flag(trt.attr("NetworkDefinitionCreationFlag").attr("EXPLICIT_BATCH"));
    py::object explicit_batch = py::int_(1) << flag;
    p.network = p.builder.attr("create_network")(explicit_batch);
    // The parser is bound to p.network, so a successful parse fills that network in place.
    p.parser = trt.attr("OnnxParser")(p.network, p.logger);
    return p;
}

[[noreturn]] void parse_failed(Call& c, const py::object& parser, const char* message) {
    // sys.stderr is read through the module alias at call time, so a stream the caller has
    // replaced receives the errors.
    py::object stderr_ = c.global("sys").attr("stderr");
    py::object print = py::module_::import("builtins").attr("print");
    py::dict kw;
    kw["file"] = stderr_;
    // Each of the parser's num_errors errors is printed on its own line first, since the raised
    // message is fixed text that names none of them.
    py::object count = parser.attr("num_errors");
    for (py::handle index : py::module_::import("builtins").attr("range")(count))
        print(parser.attr("get_error")(index), **kw);
    bl::raise(PyExc_RuntimeError, py::str(message));
}

void set_flag(Call& c, const py::object& config, const char* flag) {
    // The flag is looked up by name on BuilderFlag. A name the installed release lacks raises
    // AttributeError.
    config.attr("set_flag")(c.global("trt").attr("BuilderFlag").attr(flag));
}

void write_engine(Call& c, const py::object& engine_path, const py::object& serialized) {
    // After bl::write_bytes, only the path's existence is checked, not its size or content.
    bl::write_bytes(engine_path, serialized);
    if (!truth(c.global("os").attr("path").attr("exists")(engine_path)))
        bl::raise(PyExc_RuntimeError, cat({lit("Failed to save TensorRT engine to "), engine_path}));
}

// (minimum, optimum, maximum) of a requirement triple, unpacked as exactly three items.
std::array<py::object, 3> triple(const py::tuple& t) {
    // Mirrors Python's unpacking errors. (16, 512) gives "not enough values to unpack (expected 3,
    // got 2)", and four items give "too many values to unpack (expected 3)".
    const size_t n = py::len(t);
    if (n > 3) bl::raise(PyExc_ValueError, py::str("too many values to unpack (expected 3)"));
    if (n < 3)
        bl::raise(PyExc_ValueError, py::str("not enough values to unpack (expected 3, got " + std::to_string(n) + ")"));
    return {t[0], t[1], t[2]};
}

void build_failure_advice(const py::object& workspace, const py::str& message) {
    // Lowered once, so the keyword search is case-insensitive: "Gather" and "ForeignNode" both
    // match.
    py::object lowered = message.attr("lower")();
    say(cat({lit("\u274C TensorRT engine build failed: "), message}));
    say("\n\U0001F4A1 Troubleshooting suggestions:");
    bool transformer = false;
    // Any one of the five keywords selects the transformer advice; otherwise the general list
    // prints.
    for (const char* keyword : {"transpose", "reshape", "gather", "attention", "foreignnode"})
        if (lowered.contains(keyword)) transformer = true;
    if (transformer) {
        say("\n\U0001F50D DETECTED: Transformer/Attention model incompatibility");
        say("   Your model appears to use Transformer operations (DAT, SwinIR, etc.)");
        say("   that are not well supported by TensorRT.");
        say("\n\u2705 RECOMMENDED SOLUTIONS:");
        say("   1. \U0001F680 Use PyTorch inference instead (fastest option):");
        say("      - Load model with spandrel and use model_desc(image)");
        say("   2. \U0001F4E6 Try ONNX Runtime for inference:");
        say("      - onnxruntime-gpu provides good performance");
        say("   3. \U0001F504 Convert to simpler architecture:");
        say("      - Try ESRGAN, RealESRGAN, or EDSR models");
        say("      - These CNN-based models work better with TensorRT");
    } else {
        say("   1. Try using onnx_to_trt_fixed_shape() with a fixed input size");
        // Shows the workspace this build used, in whole MiB via megabytes().
        say(cat({lit("   2. Reduce workspace size further (current: "), megabytes(workspace), lit("MB)")}));
        say("   3. Try FP32 precision instead of FP16");
        say("   4. Check if model operations are supported by TensorRT");
        say("   5. Consider using smaller size_requirements:");
        say("      - size_requirements=(64, 128, 256)");
        say("      - Or fixed shape like (1, 3, 256, 256)");
    }
}

// Refuses unbuildable releases, parses the file, picks one precision flag and adds a profile when
// the first input has open dimensions. It then builds and writes the engine; build failures print
// advice and become RuntimeError.
py::object onnx_to_trt_dynamic_shape(Call& c) {
    py::object onnx_path = c["onnx_path"], engine_path = c["engine_path"], precision = c["precision"];
    py::object workspace = c["workspace"];
    py::tuple size_requirements = c["size_requirements"], batch_requirements = c["batch_requirements"];
    require_builder_api(c);

    say(cat({lit("Building TensorRT engine for upscale model from ONNX model: "), onnx_path}));
    say("\u26A0\uFE0F  WARNING: Transformer-based upscale models may not be compatible with TensorRT");
    {
        // These reads take the first three items by position, before triple() checks the count, so
        // they already need at least three.
        py::object a = size_requirements[0], b = size_requirements[1], d = size_requirements[2];
        say(cat({lit("Size requirements: min="), a, lit(", opt="), b, lit(", max="), d}));
    }
    {
        py::object a = batch_requirements[0], b = batch_requirements[1], d = batch_requirements[2];
        say(cat({lit("Batch requirements: min="), a, lit(", opt="), b, lit(", max="), d}));
    }

    Parsing p = start_parsing(c);
    // The whole ONNX file is read into bytes and handed to parse, which returns a truthy value on
    // success.
    const bool parsed = truth(p.parser.attr("parse")(bl::read_bytes(onnx_path)));
    if (!parsed) parse_failed(c, p.parser, "Failed to parse the ONNX model");

    py::object trt = c.global("trt");
    py::object config = p.builder.attr("create_builder_config")();
    // workspace caps the WORKSPACE pool in bytes; the default 2**30 is 1 GiB.
    config.attr("set_memory_pool_limit")(trt.attr("MemoryPoolType").attr("WORKSPACE"), workspace);
    // One chain: a precision whose capability is missing ends in TF32, and bf16 goes by the FP16 capability.
    if (eq(precision, "fp16") && truth(p.builder.attr("platform_has_fast_fp16")))
        set_flag(c, config, "FP16");
    else if (eq(precision, "bf16") && truth(p.builder.attr("platform_has_fast_fp16")))
        set_flag(c, config, "BF16");
    else if (eq(precision, "int8") && truth(p.builder.attr("platform_has_fast_int8")))
        set_flag(c, config, "INT8");
    else
        set_flag(c, config, "TF32");

    // A profile is always created but added to the config only when the input has an open
    // dimension.
    py::object profile = p.builder.attr("create_optimization_profile")();

    // Only the network's first input is inspected and given a profile.
    py::object input_tensor = p.network.attr("get_input")(0);
    py::object input_name = input_tensor.attr("name");
    py::object input_shape = input_tensor.attr("shape");
    say(cat({lit("Input tensor name: "), input_name}));
    say(cat({lit("Input tensor shape: "), input_shape}));

    py::list shape_list, dynamic_axes;
    // TensorRT reports a dimension left open in the ONNX file as -1.
    py::int_ open_axis(-1);
    const size_t rank = py::len(input_shape);
    // For an input shape of (-1, 3, -1, -1), shape_list is [-1, 3, -1, -1] and the open axes are
    // [0, 2, 3].
    for (size_t i = 0; i < rank; ++i) {
        py::object dim = input_shape[py::int_(i)];
        shape_list.append(dim);
        if (eq(dim, open_axis)) dynamic_axes.append(py::int_(i));
    }
    say(cat({lit("Shape list: "), shape_list}));
    say(cat({lit("Dynamic dimensions detected at axes: "), dynamic_axes}));

    if (py::len(dynamic_axes) == 0) {
        say("No dynamic dimensions found - no optimization profile needed");
    } else {
        // The requirement tuples are unpacked only here, so a fully static network never checks
        // their length.
        auto size = triple(size_requirements);
        auto batch = triple(batch_requirements);
        py::list shapes[3];
        // Each axis gets a min, opt and max length. A fixed length is copied; an open axis 0 takes
        // the batch triple; an open axis 1 takes 1, 3 and 4; any later open axis takes the size
        // triple.
        for (size_t axis = 0; axis < rank; ++axis) {
            py::object dim = shape_list[axis];
            for (size_t k = 0; k < 3; ++k) {
                if (!eq(dim, open_axis))
                    shapes[k].append(py::int_(dim));
                else if (axis == 0)
                    shapes[k].append(batch[k]);
                else if (axis == 1)
                    shapes[k].append(py::int_(k == 0 ? 1 : k == 1 ? 3 : 4));
                else
                    shapes[k].append(size[k]);
            }
        }
        // With shape (-1, 3, -1, -1), size (16, 512, 2048) and batch (1, 1, 1), the three shapes
        // are (1, 3, 16, 16), (1, 3, 512, 512) and (1, 3, 2048, 2048).
        py::tuple min_shape(shapes[0]), opt_shape(shapes[1]), max_shape(shapes[2]);
        say("Optimization profile set:");
        say(cat({lit("  Min shape: "), min_shape}));
        say(cat({lit("  Opt shape: "), opt_shape}));
        say(cat({lit("  Max shape: "), max_shape}));
        // The profile is keyed by the input's name as the network reports it.
        profile.attr("set_shape")(input_name, min_shape, opt_shape, max_shape);
        config.attr("add_optimization_profile")(profile);
    }

    say("Building TensorRT engine... This may take several minutes.");
    py::object serialized;
    try {
        // A None result becomes a RuntimeError inside the try, so it gets the same advice and
        // wrapping as a raised build error.
        serialized = p.builder.attr("build_serialized_network")(p.network, config);
        if (serialized.is_none()) bl::raise(PyExc_RuntimeError, py::str("Engine build failed - no bytes returned"));
    } catch (py::error_already_set& e) {
        // Only Exception kinds get advice; others pass through unchanged.
        if (!is_exception(e)) throw;
        py::str message = text(e.value());
        build_failure_advice(workspace, message);
        bl::raise_during(e, PyExc_RuntimeError,
                         cat({lit("TensorRT build failed. See suggestions above. Error: "), message}));
    }

    // Reached only with a non-None serialized engine.
    write_engine(c, engine_path, serialized);
    say(cat({lit("\u2705 TensorRT upscale engine saved to: "), engine_path}));
    return py::none();
}

// Refuses unbuildable releases, loads the ONNX model and replaces the first input's dimensions
// with fixed_shape. It then checks and parses the changed model from bytes, builds without a
// profile and writes the engine; build errors propagate without advice.
py::object onnx_to_trt_fixed_shape(Call& c) {
    py::object onnx_path = c["onnx_path"], engine_path = c["engine_path"], precision = c["precision"];
    py::object workspace = c["workspace"];
    py::tuple fixed_shape = c["fixed_shape"];
    require_builder_api(c);

    say(cat({lit("Building TensorRT engine with fixed shape from ONNX model: "), onnx_path}));
    say(cat({lit("Fixed input shape: "), fixed_shape}));

    // The shape is rewritten in memory only; the file at onnx_path is never written.
    py::object onnx = c.global("onnx");
    py::object model = onnx.attr("load")(onnx_path);
    // Only the first graph input is reshaped; any other inputs keep their dimensions.
    py::object tensor_type = model.attr("graph").attr("input")[py::int_(0)].attr("type").attr("tensor_type");
    py::list original;
    py::int_ zero(0);
    for (py::handle dim : tensor_type.attr("shape").attr("dim")) {
        py::object value = dim.attr("dim_value");
        // A symbolic or unset dimension reads as dim_value 0 and is shown as -1, so [batch, 3,
        // height, width] prints as [-1, 3, -1, -1].
        original.append(greater(value, zero) ? value : py::object(py::int_(-1)));
    }
    say(cat({lit("Original ONNX input shape: "), original}));

    // Clearing drops every old dimension, so the new rank is the length of fixed_shape, whatever
    // rank the model had.
    tensor_type.attr("ClearField")("shape");
    for (py::handle entry : fixed_shape) {
        py::object dim = tensor_type.attr("shape").attr("dim").attr("add")();
        // Each entry passes through py::int_, which converts a non-int entry as int() would.
        dim.attr("dim_value") = py::int_(py::reinterpret_borrow<py::object>(entry));
    }
    say(cat({lit("Modified ONNX input to fixed shape: "), fixed_shape}));

    // A failed check only prints a warning; the build goes on with the modified model.
    bool valid = true;
    try {
        onnx.attr("checker").attr("check_model")(model);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        valid = false;
        say(cat({lit("\u26A0 ONNX model validation warning: "), e.value()}));
    }
    if (valid) say("\u2713 Modified ONNX model is valid");

    Parsing p = start_parsing(c);
    // The changed model is serialized to bytes in memory and parsed from those.
    if (!truth(p.parser.attr("parse")(model.attr("SerializeToString")())))
        parse_failed(c, p.parser, "Failed to parse the modified ONNX model");

    py::object input_tensor = p.network.attr("get_input")(0);
    say(cat({lit("TensorRT input tensor name: "), input_tensor.attr("name")}));
    say(cat({lit("TensorRT input shape: "), input_tensor.attr("shape")}));

    py::object trt = c.global("trt");
    py::object config = p.builder.attr("create_builder_config")();
    config.attr("set_memory_pool_limit")(trt.attr("MemoryPoolType").attr("WORKSPACE"), workspace);
    // Only fp16 and int8 set a flag, each only when the platform reports the fast path. bf16, fp32
    // or any other text leave the config with no precision flag.
    if (eq(precision, "fp16")) {
        if (truth(p.builder.attr("platform_has_fast_fp16"))) set_flag(c, config, "FP16");
    } else if (eq(precision, "int8")) {
        if (truth(p.builder.attr("platform_has_fast_int8"))) set_flag(c, config, "INT8");
    }
    say("Using fixed shape - no optimization profile required");

    // No handler surrounds this build, so an error here reaches the caller unwrapped and with no
    // advice.
    py::object serialized = p.builder.attr("build_serialized_network")(p.network, config);
    if (serialized.is_none()) bl::raise(PyExc_RuntimeError, py::str("Engine build failed"));

    write_engine(c, engine_path, serialized);
    say(cat({lit("\u2705 TensorRT engine with fixed shape saved to: "), engine_path}));
    return py::none();
}

// Chooses a mode from input_shape and forwards the matching arguments to the module's builder
// function. It prints a mode hint on failure and a summary on success.
py::object onnx_to_trt(Call& c) {
    py::object onnx_path = c["onnx_path"], engine_path = c["engine_path"], input_shape = c["input_shape"];
    py::object precision = c["precision"], workspace = c["workspace"];

    say(cat({lit("Converting ONNX to TensorRT: "), onnx_path, lit(" \u2192 "), engine_path}));
    const bool dynamic = input_shape.is_none();
    py::dict kw;
    kw["onnx_path"] = onnx_path;
    kw["engine_path"] = engine_path;
    // Only the dynamic builder receives the requirement tuples. The fixed builder gets input_shape
    // as fixed_shape, and the tuples go unused.
    if (dynamic) {
        say("\U0001F504 Using DYNAMIC shape mode");
        say("\u26A0\uFE0F  WARNING: Transformer-based models may not be compatible with TensorRT");
        kw["precision"] = precision;
        kw["workspace"] = workspace;
        kw["size_requirements"] = c["size_requirements"];
        kw["batch_requirements"] = c["batch_requirements"];
    } else {
        say(cat({lit("\U0001F512 Using FIXED shape mode: "), input_shape}));
        say("\u26A0\uFE0F  WARNING: Fixed shape may not work with Transformer-based models");
        kw["fixed_shape"] = input_shape;
        kw["precision"] = precision;
        kw["workspace"] = workspace;
    }

    try {
        // Looked up now, so that whatever the module's namespace holds under the name is what runs.
        c.global(dynamic ? "onnx_to_trt_dynamic_shape" : "onnx_to_trt_fixed_shape")(**kw);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        // The failure line prints before the refusal test, so a refused release also gets it.
        say(cat(
            {lit(dynamic ? "\n\u274C Dynamic shape conversion failed: " : "\n\u274C Fixed shape conversion failed: "),
             e.value()}));
        // A refused release would fail the same way in the other mode, so it is rethrown without
        // the suggestion.
        if (is_release_refusal(c, e)) throw;
        if (dynamic) {
            say("\U0001F4A1 Suggestion: Try fixed shape mode instead");
            say("   Use input_shape=(1, 3, 512, 512) for example");
        } else {
            say("\U0001F4A1 Suggestion: Try dynamic shape mode instead");
            say("   Remove input_shape parameter or set it to None");
        }
        // The builder's own exception is rethrown as it is, not wrapped.
        throw;
    }

    say("\n\u2705 TensorRT conversion completed successfully!");
    say(cat({lit("   Engine saved to: "), engine_path}));
    say(cat({lit("   Mode: "), lit(dynamic ? "Dynamic" : "Fixed"), lit(" shape")}));
    say(cat({lit("   Precision: "), precision}));
    // With the default workspace of 2**29 bytes this prints 512MB.
    say(cat({lit("   Workspace: "), megabytes(workspace), lit("MB")}));
    return py::none();
}

// ---------------------------------------------------------------------------------------------------------------

const char* const kCheckTorchDoc =
    "check_torch_model\n"
    "Check if the PyTorch model file exists and is valid, and analyze input constraints.\n"
    "\n"
    "Args:\n"
    "    model_path: Path to the PyTorch model file (.pth or .pt)\n";

const char* const kCheckOnnxDoc =
    "check_onnx_model\n"
    "Check if the ONNX model file exists and is valid, and show dynamic input constraints.\n"
    "\n"
    "Args:\n"
    "    model_path: Path to the ONNX model file (.onnx)\n";

// The defaults this text names, such as opset 20, are set where torch_to_onnx is registered in
// body().
const char* const kTorchToOnnxDoc =
    "torch_to_onnx\n"
    "Export a PyTorch model to ONNX format with improved type consistency.\n"
    "\n"
    "Args:\n"
    "    model_path: Path to the PyTorch model file (.pth or .pt)\n"
    "    onnx_path: Path to save the exported ONNX model\n"
    "    input_shape: Shape of the input tensor (batch_size, channels, height, width)\n"
    "    dynamic_axes: Dictionary defining dynamic axes for input and output tensors\n"
    "    opset_version: ONNX opset version to use (default is 20)\n"
    "    precision: Precision mode for the model ('fp16', 'bf16', 'fp32')\n"
    "    device: Device to run the model on ('cuda' or 'cpu'). if VRAM is not enough, use 'cpu' to export the "
    "model.\n";

const char* const kDynamicDoc =
    "onnx_to_trt_dynamic_shape\n"
    "Convert an ONNX upscale model to a TensorRT engine with an optimization profile for dynamic shapes.\n"
    "\n"
    "WARNING: Transformer-based models (DAT, SwinIR, etc.) may not be compatible with TensorRT;\n"
    "PyTorch inference is recommended for them.\n"
    "\n"
    "Args:\n"
    "    onnx_path: Path to the ONNX model file (.onnx)\n"
    "    engine_path: Path to save the serialized TensorRT engine\n"
    "    precision: Precision mode ('fp16', 'bf16', 'int8' or 'fp32')\n"
    "    workspace: Workspace memory limit of the builder, in bytes\n"
    "    size_requirements: (min, opt, max) length of every dynamic spatial axis\n"
    "    batch_requirements: (min, opt, max) length of a dynamic batch axis\n";

// The precision list omits bf16, matching onnx_to_trt_fixed_shape, which sets flags only for fp16
// and int8.
const char* const kFixedDoc =
    "onnx_to_trt_fixed_shape\n"
    "Convert an ONNX model to a TensorRT engine with a fixed input shape: the model's first input is first\n"
    "modified to fixed dimensions (in memory only), then the model is converted.\n"
    "\n"
    "Args:\n"
    "    onnx_path: Path to the ONNX model file (.onnx)\n"
    "    engine_path: Path to save the serialized TensorRT engine\n"
    "    fixed_shape: Input shape (batch_size, channels, height, width)\n"
    "    precision: Precision mode ('fp16', 'int8' or 'fp32')\n"
    "    workspace: Workspace memory limit of the builder, in bytes\n";

const char* const kConvertDoc =
    "onnx_to_trt\n"
    "Convert an ONNX model to a TensorRT engine, choosing dynamic or fixed shape handling from the parameters:\n"
    "an input_shape of None selects dynamic shapes, a tuple a fixed input shape.\n"
    "\n"
    "Args:\n"
    "    onnx_path: Path to the ONNX model file (.onnx)\n"
    "    engine_path: Path to save the serialized TensorRT engine\n"
    "    input_shape: Fixed input shape (batch_size, channels, height, width), or None for dynamic shapes\n"
    "    precision: Precision mode ('fp16', 'bf16', 'int8' or 'fp32')\n"
    "    workspace: Workspace memory limit of the builder, in bytes\n"
    "    size_requirements: (min, opt, max) length of every dynamic spatial axis (dynamic shapes only)\n"
    "    batch_requirements: (min, opt, max) length of a dynamic batch axis (dynamic shapes only)\n";

// Imports go into the module under the alias names that c.global reads above, such as "trt" for
// tensorrt and "ex_arch" for the extra architectures.
void body(py::module_ m) {
    bl::import_as(m, "os", "os");
    bl::import_as(m, "sys", "sys");
    bl::import_as(m, "onnx", "onnx");
    bl::import_as(m, "spandrel_extra_arches", "ex_arch");
    bl::import_as(m, "tensorrt", "trt");
    bl::import_as(m, "torch", "torch");
    bl::from_import(m, "spandrel", {"ModelDescriptor", "ModelLoader"});

    // 2**30 bytes, 1 GiB; onnx_to_trt registers half of it as its default.
    const long long gib = 1073741824;
    // Each bl::def entry pairs a Python name and argument list with a return annotation, a
    // docstring and the C++ function that handles the call.
    bl::def(m, {"check_torch_model", {arg("model_path", "str", Rule::Str)}, "None", kCheckTorchDoc, check_torch_model});
    bl::def(m, {"check_onnx_model", {arg("model_path", "str", Rule::Str)}, "None", kCheckOnnxDoc, check_onnx_model});
    // input_shape and dynamic_axes default to None, which torch_to_onnx takes as a request for its
    // built-in defaults. The other defaults are opset 20, "fp32" and "cuda".
    bl::def(m,
            {"torch_to_onnx",
             {arg("model_path", "str", Rule::Str), arg("onnx_path", "str", Rule::Str),
              arg("input_shape", "tuple | None", Rule::Tuple).def_none(),
              arg("dynamic_axes", "dict | None", Rule::Dict).def_none(), arg("opset_version", "int", Rule::Int).def(20),
              arg("precision", "str", Rule::Str).def("fp32"), arg("device", "str", Rule::Str).def("cuda")},
             "None",
             kTorchToOnnxDoc,
             torch_to_onnx});
    // By default the batch axis is pinned to 1 in every profile shape, and open spatial axes range
    // from 16 to 2048 with 512 as the optimum.
    bl::def(m, {"onnx_to_trt_dynamic_shape",
                {arg("onnx_path", "str", Rule::Str), arg("engine_path", "str", Rule::Str),
                 arg("precision", "str", Rule::Str).def("fp16"), arg("workspace", "int", Rule::Int).def(gib),
                 arg("size_requirements", "tuple", Rule::Tuple).def(py::make_tuple(16, 512, 2048)),
                 arg("batch_requirements", "tuple", Rule::Tuple).def(py::make_tuple(1, 1, 1))},
                "None",
                kDynamicDoc,
                onnx_to_trt_dynamic_shape});
    // The default fixed shape is one three-channel 512x512 image.
    bl::def(m, {"onnx_to_trt_fixed_shape",
                {arg("onnx_path", "str", Rule::Str), arg("engine_path", "str", Rule::Str),
                 arg("fixed_shape", "tuple", Rule::Tuple).def(py::make_tuple(1, 3, 512, 512)),
                 arg("precision", "str", Rule::Str).def("fp16"), arg("workspace", "int", Rule::Int).def(gib)},
                "None",
                kFixedDoc,
                onnx_to_trt_fixed_shape});
    // The defaults match onnx_to_trt_dynamic_shape's except workspace. onnx_to_trt forwards gib /
    // 2, so a build through it gets 512 MiB unless given more.
    bl::def(m, {"onnx_to_trt",
                {arg("onnx_path", "str", Rule::Str), arg("engine_path", "str", Rule::Str),
                 arg("input_shape", "tuple | None", Rule::Tuple).def_none(),
                 arg("precision", "str", Rule::Str).def("fp16"), arg("workspace", "int", Rule::Int).def(gib / 2),
                 arg("size_requirements", "tuple", Rule::Tuple).def(py::make_tuple(16, 512, 2048)),
                 arg("batch_requirements", "tuple", Rule::Tuple).def(py::make_tuple(1, 1, 1))},
                "None",
                kConvertDoc,
                onnx_to_trt});
}

}  // namespace

BRIMLET_MODULE(convert, body)
