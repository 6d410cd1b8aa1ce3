/*
 * Shared helpers for image functions that run kernels on the GPU through CuPy. stage checks that
 * an input is a NumPy or CuPy array, rejects oversized shapes and returns a contiguous device
 * array plus whether it came from the host, and unstage uses that flag to copy a result back. The
 * modules "cp" and "np" are looked up through the calling function's globals on each use. Kernel
 * templates are specialised per element type by text substitution and compiled as RawKernels keyed
 * by dtype name, and launch and grid_rows size the grids.
 */
#include <algorithm>
#include <brimlet/pixelwork.hpp>
#include <limits>

namespace bl::pixelwork {

bool is_device(const Call& c, const py::handle& obj) { return py::isinstance(obj, c.global("cp").attr("ndarray")); }

bool is_host(const Call& c, const py::handle& obj) { return py::isinstance(obj, c.global("np").attr("ndarray")); }

Staged stage(const Call& c, const py::object& image, const std::string& func) {
    py::object cp = c.global("cp");
    const bool device = is_device(c, image);
    if (!device && !is_host(c, image))
        raise(PyExc_TypeError, func + " expects a NumPy or CuPy array, got " + type_name(image));
    // Before any copy: a broadcast view of a few bytes may stand for more elements than memory can hold.
    double elements = 1;
    // Counted in double so a product of large dimensions cannot overflow before check_size
    // compares it.
    for (long long d : shape_of(image)) elements *= static_cast<double>(d);
    check_size(elements, func);
    // Host input is made contiguous by NumPy, then copied to the device by cp.asarray; host = true
    // tells unstage to copy the result back.
    if (device) return {cp.attr("ascontiguousarray")(image), false};
    return {cp.attr("asarray")(c.global("np").attr("ascontiguousarray")(image)), true};
}

// get() copies a CuPy result back to a NumPy array.
py::object unstage(const Staged& staged, const py::object& result) {
    return staged.host ? result.attr("get")() : result;
}

std::vector<long long> shape_of(const py::handle& array) {
    py::object shape = array.attr("shape");
    std::vector<long long> dims;
    try {
        // A TypeError from converting the shape to a tuple or a dimension to an integer is
        // re-raised with the shape's repr.
        for (py::handle d : py::tuple(shape)) dims.push_back(bl::index_value(d));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        bl::raise_during(e, PyExc_TypeError,
                         "expected an array whose shape is a tuple of integers, got shape " + bl::repr_text(shape));
    }
    return dims;
}

std::string dtype_of(const py::handle& array) { return py::str(array.attr("dtype")).cast<std::string>(); }

bool is_float_image(const py::handle& array) {
    py::object dtype = array.attr("dtype");
    const long long size = dtype.attr("itemsize").cast<long long>();
    // Only float16, float32 and float64 count: kind "f" with itemsize 2, 4 or 8.
    return py::str(dtype.attr("kind")).equal(py::str("f")) && (size == 2 || size == 4 || size == 8);
}

bool is_real_array(const py::handle& array) {
    const std::string kind = py::str(array.attr("dtype").attr("kind"));
    // Bool, signed, unsigned and float kinds; complex and other kinds are refused.
    return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

std::string shape_text(const std::vector<long long>& shape) {
    std::string s = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    // A single dimension gets the trailing comma Python writes for a 1-tuple, e.g. (5,).
    if (shape.size() == 1) s += ",";
    return s + ")";
}

ImageDims image_dims(const std::vector<long long>& shape, const std::string& func) {
    if (shape.size() != 2 && shape.size() != 3)
        bl::raise(
            PyExc_ValueError,
            func + " expects an image of height x width or height x width x channels, got shape " + shape_text(shape));
    // A 2-D shape counts as one channel.
    const ImageDims d{shape[0], shape[1], shape.size() == 3 ? shape[2] : 1};
    if (d.height < 1 || d.width < 1 || d.channels < 1)
        bl::raise(PyExc_ValueError, func + ": the image is empty, shape " + shape_text(shape));
    return d;
}

bool int_pair(const py::object& obj, long long& first, long long& second) {
    // Only a tuple or list of exactly two; any Python error from index_value is caught and
    // reported as false.
    if (!(py::isinstance<py::tuple>(obj) || py::isinstance<py::list>(obj)) || py::len(obj) != 2) return false;
    try {
        py::sequence s = obj;
        first = bl::index_value(s[0]);
        second = bl::index_value(s[1]);
        return true;
    } catch (py::error_already_set&) {
    }
    return false;
}

// The bytes are copied, viewed by NumPy as dtype, and uploaded by CuPy, giving a one-dimensional
// device array.
py::object device_copy(const Call& c, const void* data, size_t bytes, const char* dtype) {
    py::bytes raw(static_cast<const char*>(data), bytes);
    return c.global("cp").attr("asarray")(c.global("np").attr("frombuffer")(raw, py::str(dtype)));
}

py::object i32(const Call& c, long long v) { return c.global("np").attr("int32")(v); }
py::object f32(const Call& c, double v) { return c.global("np").attr("float32")(v); }

// One-dimensional launch of 256-thread blocks, rounded up: 1000 threads give grid 4; zero or
// negative counts launch nothing.
void launch(const py::object& kernel, long long threads, const py::tuple& args) {
    if (threads <= 0) return;
    const long long block = 256;
    const long long grid = (threads + block - 1) / block;
    kernel(py::make_tuple(grid), py::make_tuple(block), args);
}

long long grid_rows(long long rows, long long block) {
    constexpr long long kMaxGridY = 65535;
    // Blocks needed to cover rows, capped at 65535 for the y grid dimension; e.g. 1000 rows with
    // block 16 give 63.
    return std::min((rows + block - 1) / block, kMaxGridY);
}

const std::vector<ElementType>& element_types() {
    // Each entry gives the dtype name, C element type, accumulator type, kernel suffix and STORE
    // expression; the integer types round and clamp into their range.
    static const std::vector<ElementType> types = {
        {"uint8", "unsigned char", "float", "u8", "((unsigned char)fminf(fmaxf(rintf(v), 0.0f), 255.0f))"},
        {"uint16", "unsigned short", "float", "u16", "((unsigned short)fminf(fmaxf(rintf(v), 0.0f), 65535.0f))"},
        {"float32", "float", "float", "f32", "(v)"},
        {"float64", "double", "double", "f64", "(v)"},
    };
    return types;
}

const ElementType* find_element_type(const std::string& dtype) {
    for (const ElementType& t : element_types())
        if (t.dtype == dtype) return &t;
    return nullptr;
}

namespace {
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement containing the pattern is not
    // expanded again.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}
}  // namespace

std::string specialise(const std::string& tmpl, const ElementType& type, const std::string& name) {
    // STORE(v) is defined ahead of the template, then the @T@, @ACC@ and @NAME@ placeholders are
    // filled.
    std::string src = "#define STORE(v) " + type.store + "\n" + tmpl;
    replace_all(src, "@T@", type.ctype);
    replace_all(src, "@ACC@", type.acc);
    replace_all(src, "@NAME@", name);
    return src;
}

py::dict typed_kernels(const py::object& cp, const std::string& tmpl, const std::string& base) {
    py::dict kernels;
    for (const ElementType& t : element_types()) {
        // The suffix gives each specialisation its own kernel name, e.g. base "k" yields "k_u8"
        // for uint8.
        const std::string name = base + "_" + t.suffix;
        kernels[py::str(t.dtype)] = cp.attr("RawKernel")(specialise(tmpl, t, name), name);
    }
    return kernels;
}

void raise_with_repr(PyObject* type, const std::string& text, const py::handle& obj) {
    raise(type, py::str(py::str(text) + py::repr(obj)));
}

void check_size(double elements, const std::string& func) {
    // Written as a negated <= so a NaN count also fails.
    if (!(elements <= std::numeric_limits<int>::max()))
        raise(PyExc_ValueError, func + ": the array is too large (more than 2147483647 elements)");
}

}  // namespace bl::pixelwork
