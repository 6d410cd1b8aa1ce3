// brimlet.io.picsave: writes one image to one file, the format chosen by the file name's extension; OpenEXR
// through the OpenEXR library as half-float R, G, B planes, everything else through OpenCV.
#include <brimlet/exr_file.hpp>
#include <brimlet/native.hpp>
#include <string>
#include <string_view>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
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

[[noreturn]] void raise_not_written(const py::object& path, const char* why) {
    PyErr_Format(PyExc_OSError, "Could not write image file: %U%s", path.ptr(), why);
    throw py::error_already_set();
}

// Extensions are told apart as OpenCV tells them apart when it picks its writer: ASCII letters in either case.
bool ext_is(const py::handle& ext, std::string_view want) {
    if (PyUnicode_GetLength(ext.ptr()) != static_cast<Py_ssize_t>(want.size())) return false;
    for (size_t i = 0; i < want.size(); ++i) {
        Py_UCS4 ch = PyUnicode_ReadChar(ext.ptr(), static_cast<Py_ssize_t>(i));
        if (ch >= 'A' && ch <= 'Z') ch += 'a' - 'A';
        if (ch != static_cast<unsigned char>(want[i])) return false;
    }
    return true;
}

// The scratch file of a write beside its target: hidden, and ending in the target's extension, by which OpenCV
// picks its writer.
py::str scratch_prefix() { return py::str(".picsave-"); }

// OpenCV's writers for these formats cannot encode in memory: they write a file of their own, here the scratch
// file beside the target (in memory, OpenCV goes through a file in the temporary folder that it leaves there when
// the encoder fails).
bool needs_file(const py::handle& ext) { return ext_is(ext, ".jp2") || ext_is(ext, ".hdr") || ext_is(ext, ".pic"); }

// Sizes that OpenCV's writers cannot take, refused before anything is encoded. The JPEG 2000 encoder makes six
// resolution levels, which needs 32 pixels on each side; WebP holds at most 16383 on a side; a BMP file, its
// header included, must have a size that fits in an int (the header is 54 bytes for 3 channels, 138 for 4, and 54
// with a 1024-byte palette for 1).
void check_size(const py::object& path, const py::handle& ext, const py::object& image) {
    py::object given = py::getattr(image, "shape", py::none());
    if (!PyTuple_Check(given.ptr())) return;  // OpenCV says what it makes of anything else
    py::tuple shape = given;
    if (py::len(shape) != 2 && py::len(shape) != 3) return;
    const long long height = bl::index_value(shape[0]), width = bl::index_value(shape[1]);
    const long long channels = py::len(shape) == 3 ? bl::index_value(shape[2]) : 1;
    auto refuse = [&](const std::string& why) { raise_not_written(path, (" (" + why + ")").c_str()); };
    const std::string size = std::to_string(height) + " x " + std::to_string(width);
    if (ext_is(ext, ".jp2") && (height < 32 || width < 32))
        refuse("the JPEG 2000 writer needs at least 32 x 32 pixels, got " + size);
    if (ext_is(ext, ".webp") && (height > 16383 || width > 16383))
        refuse("a WebP image holds at most 16383 x 16383 pixels, got " + size);
    if ((ext_is(ext, ".bmp") || ext_is(ext, ".dib")) && (channels == 1 || channels == 3 || channels == 4)) {
        const long long header = channels == 4 ? 138 : channels == 3 ? 54 : 54 + 1024;
        const long long row = (width * channels + 3) / 4 * 4;  // rows are padded to 4 bytes
        const long long limit = 2147483647;
        if (height > 0 && row > (limit - header) / height)
            refuse("OpenCV writes BMP files of at most 2147483647 bytes; this image needs " +
                   std::to_string(static_cast<unsigned long long>(row) * height + header));
    }
}

// A library's own OSError carries no errno and names the file it was given: the scratch file, which the caller
// never sees. It is raised again as picsave's own, naming the caller's path.
[[noreturn]] void raise_for_path(py::error_already_set& e, const py::object& name, const py::object& path) {
    if (e.matches(PyExc_OSError) && e.value().attr("errno").is_none()) {
        py::str reason = py::str(e.value()).attr("replace")(name, path);
        bl::raise_during(e, PyExc_OSError, py::str("Could not write image file: {} ({})").format(path, reason));
    }
    throw e;
}

// OpenEXR's close reports no failure, so the file it wrote is read back and checked whole.
void encode_exr(const Call& c, const py::object& path, const py::object& name, const py::object& header,
                const py::dict& pixels) {
    py::object output;
    try {
        output = c.global("OpenEXR").attr("OutputFile")(name, header);
        // Closed explicitly also when writing fails: a traceback may still hold the object after the call.
        try {
            output.attr("writePixels")(pixels);
        } catch (py::error_already_set&) {
            try {
                output.attr("close")();
            } catch (py::error_already_set&) {
                // the first error is the one to report
            }
            throw;
        }
        output.attr("close")();
    } catch (py::error_already_set& e) {
        raise_for_path(e, name, path);
    }
    py::bytes data = bl::read_bytes(name);
    if (!bl::complete_exr(std::string_view(data))) raise_not_written(path, " (OpenEXR could not finish the image)");
}

void write_exr(const Call& c, const py::object& output_path, const py::str& ext, py::object image, py::object param) {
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
    const char* names[] = {"R", "G", "B"};
    py::slice all{py::none(), py::none(), py::none()};
    for (int k = 0; k < 3; ++k) {
        py::object plane = image_rgb[py::make_tuple(all, all, k)];
        pixels[names[k]] = plane.attr("astype")(float16).attr("tobytes")();
    }

    check_path(output_path);
    bl::write_file(
        output_path, [&](const py::object& name) { encode_exr(c, output_path, name, header, pixels); },
        scratch_prefix(), ext);
}

py::object picsave(Call& c) {
    py::object output_path = c["output_path"];
    py::object image = c["image"];
    py::object param = c["param"];

    py::tuple parts = c.global("os").attr("path").attr("splitext")(output_path);
    // Compared as the interpreter holds the text: a file name need not be valid UTF-8.
    py::str ext_text = parts[1];
    auto ext = [&](const char* e) { return ext_is(ext_text, e); };

    if (py::isinstance(image, c.global("cp").attr("ndarray")) ||
        py::isinstance(image, c.global("torch").attr("Tensor")))
        image = c.global("to_numpy")(image);

    if (ext(".exr")) {
        write_exr(c, output_path, ext_text, image, param);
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
    check_path(output_path);
    check_size(output_path, ext_text, image_bgr);
    if (needs_file(ext_text)) {
        bl::write_file(
            output_path,
            [&](const py::object& name) {
                if (!bl::truth(cv2.attr("imwrite")(name, image_bgr, options))) raise_not_written(output_path, "");
            },
            scratch_prefix(), ext_text);
        return py::none();
    }
    // Encoded in memory by the writer that OpenCV's own file writing picks for this name (the whole name goes in,
    // as there), then written here: OpenCV reports some failed writes only through its result and misses others.
    py::tuple encoded = cv2.attr("imencode")(output_path, image_bgr, options);
    if (!bl::truth(encoded[0])) raise_not_written(output_path, "");
    bl::write_bytes(output_path, encoded[1]);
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
