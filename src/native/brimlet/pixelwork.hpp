// Helpers for the modules whose per-pixel work runs as CUDA C kernels through cupy.RawKernel: staging images
// on the device, kernel sources specialised per element type, NumPy scalars for launch arguments, launches.
#pragma once

#include <brimlet/native.hpp>
#include <string>
#include <vector>

namespace bl::pixelwork {

namespace py = pybind11;

// An image made ready for a kernel: a C-contiguous device array, and whether the caller handed a host array
// (its result then goes back to the host).
struct Staged {
    py::object array;
    bool host = false;
};

// A NumPy or CuPy array as a C-contiguous device array; anything else raises TypeError naming `func`, and an
// array that check_size refuses raises its ValueError before anything is copied. Reads the module globals `cp`
// and `np`.
Staged stage(const Call& c, const py::object& image, const std::string& func);
// `result` as the caller should get it: moved to the host when the input came from there.
py::object unstage(const Staged& staged, const py::object& result);

bool is_device(const Call& c, const py::handle& obj);
bool is_host(const Call& c, const py::handle& obj);

// Shape and element-type name of an array; a shape that is not a sequence of integers raises TypeError.
std::vector<long long> shape_of(const py::handle& array);
std::string dtype_of(const py::handle& array);
// float16, float32 or float64, in either byte order: the element types the kernels read by value.
bool is_float_image(const py::handle& array);
// Real numbers (bool, integer or floating-point elements); complex values would lose their imaginary part in
// the kernels' float arithmetic.
bool is_real_array(const py::handle& array);
std::string shape_text(const std::vector<long long>& shape);

// Height, width and channel count of a non-empty height x width or height x width x channels image; ValueError
// naming `func` otherwise.
struct ImageDims {
    long long height, width, channels;
};
ImageDims image_dims(const std::vector<long long>& shape, const std::string& func);

// A pair of integers given as a tuple or list of two (NumPy integers accepted); false for anything else, and for
// an entry beyond long long.
bool int_pair(const py::object& obj, long long& first, long long& second);

// A new device array of `bytes` / itemsize values of `dtype`, copied from host memory at `data`.
py::object device_copy(const Call& c, const void* data, size_t bytes, const char* dtype);

// NumPy scalars of a kernel's declared C type.
py::object i32(const Call& c, long long v);
py::object f32(const Call& c, double v);

// Launches `kernel` over a 1-D grid of at least `threads` threads (nothing to do for 0). The kernels index with
// int, so callers keep `threads` within INT_MAX (check_size); the grid's x extent then stays far below CUDA's limit.
void launch(const py::object& kernel, long long threads, const py::tuple& args);

// The y extent of a grid of blocks `block` rows tall over `rows` rows, capped at CUDA's limit of 65535 blocks (x
// may go to 2^31 - 1). A kernel launched with it covers the rows beyond by striding: row += blockDim.y * gridDim.y.
long long grid_rows(long long rows, long long block);

// Element types with kernels of their own: uint8, uint16, float32, float64. A kernel template names its
// element type @T@, its accumulator type @ACC@ (float, or double for float64 data), its own name @NAME@, and
// stores a computed value with STORE(v) (rounded and saturated for integer types).
struct ElementType {
    std::string dtype;   // NumPy name
    std::string ctype;   // C type of the data
    std::string acc;     // C type of the arithmetic
    std::string suffix;  // kernel name suffix
    std::string store;   // STORE(v) macro body
};
const std::vector<ElementType>& element_types();
const ElementType* find_element_type(const std::string& dtype);

// One RawKernel per element type, keyed by dtype name, built from `tmpl` under names `base`_<suffix>.
py::dict typed_kernels(const py::object& cp, const std::string& tmpl, const std::string& base);
// The source of a template for one element type.
std::string specialise(const std::string& tmpl, const ElementType& type, const std::string& name);

// Raises `type(text + repr(obj))`, the repr kept as the interpreter's text: a caller's __repr__ may give characters
// without a UTF-8 form.
[[noreturn]] void raise_with_repr(PyObject* type, const std::string& text, const py::handle& obj);

// Refuses arrays whose element count a kernel's int indices cannot address.
void check_size(double elements, const std::string& func);

}  // namespace bl::pixelwork
