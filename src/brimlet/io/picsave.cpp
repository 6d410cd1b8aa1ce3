// brimlet.io.picsave: writes one image to one file, the format chosen by the file name's extension; OpenEXR
// through the OpenEXR library as half-float R, G, B planes, everything else through OpenCV.
#include <algorithm>
#include <brimlet/native.hpp>
#include <cstdint>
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

// A file that a failed write left behind is removed, as OpenCV removes one it could not finish; a symbolic link is
// removed itself, and other kinds of file (devices, pipes) are left alone.
void remove_partial(const Call& c, const py::object& path) {
    try {
        py::object os = c.global("os");
        py::object stat = py::module_::import("stat");
        py::object mode = os.attr("lstat")(path).attr("st_mode");
        if (bl::truth(stat.attr("S_ISREG")(mode)) || bl::truth(stat.attr("S_ISLNK")(mode))) os.attr("remove")(path);
    } catch (py::error_already_set&) {
        // the failed write is the error to report
    }
}

// The encoded bytes reach the file through the interpreter's open, so that a failure of any step is reported:
// the libraries' own writers lose some (OpenCV's PNG and BMP writers and OpenEXR's close do not look at a failed
// flush, and a small file on a full disk fails only there). Errors name the file.
void write_file(const Call& c, const py::object& path, const py::object& data) {
    try {
        bl::write_bytes(path, data, [&] { remove_partial(c, path); });
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError) && e.value().attr("filename").is_none()) e.value().attr("filename") = path;
        throw;
    }
}

// Whether `file` holds a whole single-part scan-line OpenEXR file: the magic number, the header's attributes up to
// the empty name, the table of chunk offsets and the chunks, the last of which ends the file. A writer whose last
// flush failed leaves the end missing or the table unwritten (zero offsets), which this finds.
bool complete_exr(std::string_view file) {
    const size_t size = file.size();
    auto le = [&](size_t at, int bytes) {
        uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(file[at + i]);
        return v;
    };
    if (size < 8 || le(0, 4) != 20000630) return false;
    size_t at = 8;
    for (;;) {  // attributes: name, type name, value size, value
        const size_t name_end = file.find('\0', at);
        if (name_end == std::string_view::npos) return false;
        if (name_end == at) break;
        const size_t type_end = file.find('\0', name_end + 1);
        if (type_end == std::string_view::npos || size - type_end < 5) return false;
        const uint64_t value_size = le(type_end + 1, 4);
        if (value_size > size - type_end - 5) return false;
        at = type_end + 5 + value_size;
    }
    const size_t table = at + 1;
    if (size - table < 8) return false;
    // The chunks follow the table in the order of their offsets, so the first offset is where the table ends.
    const uint64_t table_end = le(table, 8);
    if (table_end <= table || table_end > size || (table_end - table) % 8) return false;
    uint64_t end = table_end;
    for (size_t entry = table; entry < table_end; entry += 8) {
        const uint64_t chunk = le(entry, 8);  // a line number and a data size, then the data
        if (chunk < table_end || chunk > size - 8) return false;
        const uint64_t data_size = le(chunk + 4, 4);
        if (data_size > size - chunk - 8) return false;
        end = std::max(end, chunk + 8 + data_size);
    }
    return end == size;
}

// OpenEXR writes the image to a temporary file, read back whole: its close reports no failure, so its output is
// checked before it goes to the caller's file.
py::bytes encode_exr(const Call& c, const py::object& header, const py::dict& pixels) {
    py::object os = c.global("os");
    py::tuple made = py::module_::import("tempfile").attr("mkstemp")("suffix"_a = ".exr");
    os.attr("close")(made[0]);
    py::object scratch = made[1];
    py::bytes data;
    try {
        py::object output = c.global("OpenEXR").attr("OutputFile")(scratch, header);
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
        data = bl::read_bytes(scratch);
    } catch (py::error_already_set&) {
        try {
            os.attr("remove")(scratch);
        } catch (py::error_already_set&) {
        }
        throw;
    }
    os.attr("remove")(scratch);
    return data;
}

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
    const char* names[] = {"R", "G", "B"};
    py::slice all{py::none(), py::none(), py::none()};
    for (int k = 0; k < 3; ++k) {
        py::object plane = image_rgb[py::make_tuple(all, all, k)];
        pixels[names[k]] = plane.attr("astype")(float16).attr("tobytes")();
    }

    check_path(output_path);
    py::bytes data = encode_exr(c, header, pixels);
    if (!complete_exr(std::string_view(data)))
        raise_not_written(output_path, " (OpenEXR could not finish the image in the temporary folder)");
    write_file(c, output_path, data);
}

py::object picsave(Call& c) {
    py::object output_path = c["output_path"];
    py::object image = c["image"];
    py::object param = c["param"];

    py::tuple parts = c.global("os").attr("path").attr("splitext")(output_path);
    // Compared as the interpreter holds the text: a file name need not be valid UTF-8.
    py::object ext_text = parts[1];
    auto ext = [&](const char* e) { return ext_is(ext_text, e); };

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
    // Encoded in memory by the writer that OpenCV's own file writing picks for this name (the whole name goes in,
    // as there), then written here: OpenCV reports some failed writes only through its result and misses others.
    check_path(output_path);
    py::tuple encoded = cv2.attr("imencode")(output_path, image_bgr, options);
    if (!bl::truth(encoded[0])) raise_not_written(output_path, "");
    write_file(c, output_path, encoded[1]);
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
