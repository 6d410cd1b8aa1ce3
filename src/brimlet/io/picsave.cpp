// brimlet.io.picsave: writes one image to one file, the format chosen by the file name's extension; OpenEXR
// through the OpenEXR library as half-float R, G, B planes, everything else through OpenCV.
#include <brimlet/native.hpp>
#include <string>

namespace {

namespace py = pybind11;
using bl::arg;
using bl::Call;
using bl::Rule;

// Brings the uint8 rule of PNG and TIFF: 8-bit input is written as it is, anything else as 16-bit.
py::object keep_uint8_else_uint16(const Call& c, const py::object& image) {
    py::object dtype = image.attr("dtype");
    if (dtype.equal(c.global("np").attr("uint8"))) return image;
    return c.global("to_uint16")(image);
}

bool is_default(const py::object& param) { return param.equal(py::int_(-1)); }

// The libraries take a path as a C string of UTF-8 without checking that it is one: a lone surrogate (an
// undecodable byte of a file name) crashed them, and a NUL cut the name short, so that OpenEXR wrote another file.
// The interpreter's own errors for such paths come instead (UnicodeEncodeError; ValueError "embedded null byte"),
// before any file is opened.
void check_path(const py::object& path) { bl::check_c_text(path, "embedded null byte"); }

void write_exr(const Call& c, const py::object& output_path, py::object image, py::object param) {
    if (!c.truth("is_rgb")) image = c.global("bgr_to_rgb")(image);
    py::object image_rgb = c.global("to_float16")(image);

    // The planes read channels 0, 1 and 2; anything smaller is refused before a file is created.
    py::tuple shape = image_rgb.attr("shape");
    if (py::len(shape) != 3 || py::object(shape[2]).cast<long long>() < 3)
        bl::raise(PyExc_ValueError,
                  "Expected an image of height x width x channels with at least 3 channels "
                  "for an EXR file, got shape " +
                      py::str(shape).cast<std::string>());

    py::object exr = c.global("OpenEXR");
    py::object imath = c.global("Imath");
    py::object header = exr.attr("Header")(shape[1], shape[0]);
    py::object compression = imath.attr("Compression");
    header["compression"] = compression(compression.attr("DWAA_COMPRESSION"));
    if (is_default(param)) param = py::int_(1);
    header["dwaCompressionLevel"] = py::float_(param);
    py::object pixel_type = imath.attr("PixelType");
    py::dict channels;
    for (const char* name : {"R", "G", "B"})
        channels[name] = imath.attr("Channel")(pixel_type(pixel_type.attr("HALF")));
    header["channels"] = channels;

    py::object float16 = c.global("np").attr("float16");
    py::dict pixels;
    check_path(output_path);
    py::object output = exr.attr("OutputFile")(output_path, header);
    // On success the file is finished and closed when the last reference, `output`, goes as this returns. A
    // failure closes it explicitly: a traceback may still hold the object after the call has ended.
    try {
        const char* names[] = {"R", "G", "B"};
        py::slice all{py::none(), py::none(), py::none()};
        for (int k = 0; k < 3; ++k) {
            py::object plane = image_rgb[py::make_tuple(all, all, k)];
            pixels[names[k]] = plane.attr("astype")(float16).attr("tobytes")();
        }
        output.attr("writePixels")(pixels);
    } catch (py::error_already_set&) {
        try {
            output.attr("close")();
        } catch (py::error_already_set&) {
            // the first error is the one to report
        }
        throw;
    }
}

py::object picsave(Call& c) {
    py::object output_path = c["output_path"];
    py::object image = c["image"];
    py::object param = c["param"];

    py::tuple parts = c.global("os").attr("path").attr("splitext")(output_path);
    // Compared as the interpreter holds the text: a file name need not be valid UTF-8.
    py::object ext_text = parts[1];
    auto ext = [&](const char* e) { return PyUnicode_CompareWithASCIIString(ext_text.ptr(), e) == 0; };

    if (py::isinstance(image, c.global("cp").attr("ndarray")) ||
        py::isinstance(image, c.global("torch").attr("Tensor")))
        image = c.global("to_numpy")(image);

    if (ext(".exr")) {
        write_exr(c, output_path, image, param);
        return py::none();
    }

    if (c.truth("is_rgb")) image = c.global("rgb_to_bgr")(image);
    py::object image_bgr = image;
    py::object cv2 = c.global("cv2");
    py::list options;
    if (ext(".jpg") || ext(".jpeg")) {
        if (is_default(param)) param = py::int_(100);
        image_bgr = c.global("to_uint8")(image_bgr);
        options.append(cv2.attr("IMWRITE_JPEG_QUALITY"));
        options.append(param);
    } else if (ext(".png")) {
        if (is_default(param)) param = py::int_(3);
        image_bgr = keep_uint8_else_uint16(c, image_bgr);
        options.append(cv2.attr("IMWRITE_PNG_COMPRESSION"));
        options.append(param);
    } else if (ext(".tif") || ext(".tiff")) {
        if (is_default(param)) param = py::int_(5);  // LZW
        image_bgr = keep_uint8_else_uint16(c, image_bgr);
        options.append(cv2.attr("IMWRITE_TIFF_COMPRESSION"));
        options.append(param);
    }
    // OpenCV reports a write it could not do (a missing directory, no permission, a failing writer) only through
    // its result; a call that wrote nothing must not look like one that did.
    check_path(output_path);
    py::object written = cv2.attr("imwrite")(output_path, image_bgr, options);
    const int ok = PyObject_IsTrue(written.ptr());
    if (ok < 0) throw py::error_already_set();
    if (!ok) {
        PyErr_Format(PyExc_OSError, "Could not write image file: %U", output_path.ptr());
        throw py::error_already_set();
    }
    return py::none();
}

void body(py::module_ m) {
    bl::import_as(m, "os", "os");
    bl::import_as(m, "cupy", "cp");
    bl::import_as(m, "cv2", "cv2");
    bl::import_as(m, "Imath", "Imath");
    bl::import_as(m, "numpy", "np");
    bl::import_as(m, "OpenEXR", "OpenEXR");
    bl::import_as(m, "torch", "torch");
    bl::from_import(m, "..color.bgr", {"bgr_to_rgb", "rgb_to_bgr"});
    bl::from_import(m, "..utils.dlpack", {"to_numpy"});
    bl::from_import(m, "..utils.valuekinds", {"to_float16", "to_uint8", "to_uint16"});

    bl::def(m, {"picsave",
                {arg("output_path", "str", Rule::Str), arg("image", "cp.ndarray | np.ndarray"),
                 arg("param", "int", Rule::Int).def(-1), arg("is_rgb", "bool", Rule::Truth).def(false)},
                "None",
                "",
                picsave});
}

}  // namespace

BRIMLET_MODULE(picsave, body)
