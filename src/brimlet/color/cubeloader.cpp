// brimlet.color.cubeloader: reads a 3D LUT from a .cube text file into a device array, with an on-disk cache of
// every parsed table keyed by the MD5 digest of the file's bytes.
#include <brimlet/native.hpp>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

namespace py = pybind11;
using bl::arg;
using bl::Call;

// ---------------------------------------------------------------------------------------------------------------
// Tokens as str.split() finds them, on the UTF-8 form of the text.

// Length of the whitespace character at p (0 when it is none): the characters str.isspace() accepts.
inline size_t space_at(const unsigned char* p, const unsigned char* end) {
    unsigned char c = *p;
    if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) ? 1 : 0;
    // Lead bytes only: a continuation byte (0x80..0xBF) never starts a match, so scanning byte by byte is safe.
    size_t left = static_cast<size_t>(end - p);
    if (c == 0xC2 && left >= 2) return (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;  // U+0085, U+00A0
    if (left < 3) return 0;
    if (c == 0xE1) return (p[1] == 0x9A && p[2] == 0x80) ? 3 : 0;  // U+1680
    if (c == 0xE2) {
        if (p[1] == 0x80) return (p[2] <= 0x8A || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF) ? 3 : 0;
        return (p[1] == 0x81 && p[2] == 0x9F) ? 3 : 0;  // U+205F
    }
    if (c == 0xE3) return (p[1] == 0x80 && p[2] == 0x80) ? 3 : 0;  // U+3000
    return 0;
}

struct Token {
    const unsigned char* begin;
    const unsigned char* end;
};

// Splits [p, end) like str.split(); fills at most four tokens and returns how many there are, counting to four.
inline int split(const unsigned char* p, const unsigned char* end, Token* out) {
    int n = 0;
    while (p < end && n < 4) {
        size_t w;
        while (p < end && (w = space_at(p, end)) != 0) p += w;
        if (p == end) break;
        const unsigned char* start = p;
        while (p < end && space_at(p, end) == 0) ++p;
        out[n++] = {start, p};
    }
    return n;
}

py::str token_str(const Token& t) {
    return py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(t.begin), t.end - t.begin, "strict"));
}

// ---------------------------------------------------------------------------------------------------------------
// Numbers exactly as float() reads them: plain decimal forms are converted here (correctly rounded, as float()
// does); anything else (underscores, inf, nan, other digits, malformed text) is handed to float() itself, which
// gives the same value or its own ValueError.

const double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline bool plain_decimal(const unsigned char* p, const unsigned char* end, double& value) {
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    const unsigned char* digits = p;
    uint64_t mantissa = 0;
    int significant = 0, scale = 0, count = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p, ++count) {
        if (mantissa == 0 && *p == '0') continue;
        if (significant < 19) mantissa = mantissa * 10 + (*p - '0'), ++significant;
        else ++scale;
    }
    if (p < end && *p == '.') {
        for (++p; p < end && *p >= '0' && *p <= '9'; ++p, ++count) {
            if (mantissa == 0 && *p == '0') {
                --scale;
                continue;
            }
            if (significant < 19) mantissa = mantissa * 10 + (*p - '0'), ++significant, --scale;
        }
    }
    if (count == 0) return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        const unsigned char* q = p + 1;
        bool eneg = false;
        if (q < end && (*q == '+' || *q == '-')) eneg = *q++ == '-';
        if (q == end || *q < '0' || *q > '9') return false;
        int exp = 0;
        for (; q < end && *q >= '0' && *q <= '9'; ++q)
            if (exp < 100000) exp = exp * 10 + (*q - '0');
        scale += eneg ? -exp : exp;
        p = q;
    }
    if (p != end) return false;
    if (mantissa == 0) {
        value = negative ? -0.0 : 0.0;
        return true;
    }
    // Both factors exact in a double: one correctly rounded operation gives the correctly rounded result.
    if (mantissa <= (uint64_t(1) << 53) && scale >= -22 && scale <= 22) {
        double m = static_cast<double>(mantissa);
        value = scale < 0 ? m / kPow10[-scale] : m * kPow10[scale];
        if (negative) value = -value;
        return true;
    }
    const char* from = reinterpret_cast<const char*>(digits);
    auto [ptr, ec] = std::from_chars(from, reinterpret_cast<const char*>(end), value);
    if (ptr != reinterpret_cast<const char*>(end)) return false;
    // Out of range: float() gives inf or 0 as from_chars would not.
    if (ec != std::errc()) return false;
    if (negative) value = -value;
    return true;
}

inline float to_float32(const Token& t) {
    double value;
    if (!plain_decimal(t.begin, t.end, value)) {
        PyObject* f = PyFloat_FromString(token_str(t).ptr());
        if (!f) throw py::error_already_set();
        value = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
    }
    return static_cast<float>(value);
}

// ---------------------------------------------------------------------------------------------------------------
// The .cube text: the size line is the first line that begins with LUT_3D_SIZE; every line of exactly three
// tokens is a data line, wherever it stands, filling entries with the red index fastest.

struct Line {
    const unsigned char* begin;
    const unsigned char* end;
};

inline Line next_line(const unsigned char*& p, const unsigned char* end) {
    const unsigned char* start = p;
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    p = nl ? static_cast<const unsigned char*>(nl) + 1 : end;
    return {start, p};
}

py::object parse(const py::str& text, const py::object& cp, const py::object& np) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) throw py::error_already_set();
    const auto* begin = reinterpret_cast<const unsigned char*>(utf8);
    const auto* end = begin + size;
    Token tokens[4];

    py::object n_obj;
    static constexpr char kSize[] = "LUT_3D_SIZE";
    const size_t kSizeLen = sizeof(kSize) - 1;
    for (const unsigned char* p = begin; p < end;) {
        Line line = next_line(p, end);
        if (static_cast<size_t>(line.end - line.begin) < kSizeLen || std::memcmp(line.begin, kSize, kSizeLen) != 0)
            continue;
        if (split(line.begin, line.end, tokens) < 2) bl::raise(PyExc_IndexError, "LUT_3D_SIZE line has no size");
        n_obj = py::int_(token_str(tokens[1]));
        break;
    }
    if (!n_obj) bl::raise(PyExc_IndexError, "no LUT_3D_SIZE line in the .cube file");

    py::tuple shape = py::make_tuple(n_obj, n_obj, n_obj, 3);
    py::object lut_data = cp.attr("zeros")(shape, py::arg("dtype") = cp.attr("float32"));
    const long long n = n_obj.cast<long long>();

    // The table is filled on the host and copied to the device once.
    py::object host = np.attr("zeros")(shape, py::arg("dtype") = np.attr("float32"));
    py::buffer_info info = py::buffer(host).request(true);
    float* out = static_cast<float*>(info.ptr);
    const long long nn = n * n;
    const long long count = nn * n;

    long long k = 0;
    for (const unsigned char* p = begin; p < end;) {
        Line line = next_line(p, end);
        if (split(line.begin, line.end, tokens) != 3) continue;
        float r = to_float32(tokens[0]);
        float g = to_float32(tokens[1]);
        float b = to_float32(tokens[2]);
        if (n == 0) bl::raise(PyExc_ZeroDivisionError, "integer modulo by zero");
        if (k >= count)
            bl::raise(PyExc_IndexError, "index " + std::to_string(k / nn) + " is out of bounds for axis 2 with size " +
                                            std::to_string(n));
        // Entry [k mod N, (k div N) mod N, k div N^2] of the (N, N, N, 3) array.
        long long red = k % n, green = (k / n) % n, blue = k / nn;
        float* entry = out + ((red * n + green) * n + blue) * 3;
        entry[0] = r;
        entry[1] = g;
        entry[2] = b;
        ++k;
    }
    lut_data.attr("set")(host);
    return lut_data;
}

// ---------------------------------------------------------------------------------------------------------------

// One line: "Error cubeloader: " and the error's text (as str() gives it).
void report(const py::error_already_set& e) { bl::print({py::str("Error cubeloader: ") + py::str(e.value())}); }

py::object load_or_parse(Call& c) {
    py::object os = c.global("os");
    py::object path = os.attr("path");
    py::object cp = c.global("cp");
    py::str file_path = c["file_path"];

    if (!path.attr("exists")(file_path).cast<bool>()) {
        py::object message = py::str("Error: ") + file_path + py::str(" not found.");
        PyErr_SetObject(PyExc_FileNotFoundError, message.ptr());
        throw py::error_already_set();
    }

    py::object cache_dir = c.global("user_cache_dir")(py::arg("appauthor") = false, py::arg("appname") = "brimlet",
                                                      py::arg("ensure_exists") = true, py::arg("version") = "1");
    os.attr("makedirs")(cache_dir, py::arg("exist_ok") = true);

    py::bytes data = bl::read_bytes(file_path);
    py::object file_hash = c.global("hashlib").attr("md5")(data).attr("hexdigest")();
    py::object cache_path = path.attr("join")(cache_dir, file_hash + py::str(".npy"));

    if (c.truth("use_cache") && path.attr("exists")(cache_path).cast<bool>()) {
        try {
            return cp.attr("load")(cache_path);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            os.attr("remove")(cache_path);
            report(e);
            bl::print({py::str("Rreading ") + file_path + py::str(" again.")});
        }
    }

    py::str text = bl::read_text(file_path);
    py::object lut_data = parse(text, cp, py::module_::import("numpy"));
    cp.attr("save")(cache_path, lut_data);
    return lut_data;
}

py::object cubeloader(Call& c) {
    try {
        return load_or_parse(c);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) report(e);
        throw;
    }
}

const char* const kDoc =
    "Read a 3D LUT Cube file and return the LUT data as a CuPy ndarray.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "file_path : str\n"
    "    Path of the LUT file. Must be a .cube file.\n"
    "use_cache : bool, optional\n"
    "    Load the table from the cache when a copy of this file's content is there. Default is True.\n"
    "    Every parse writes the cache, whatever this says.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "cp.ndarray\n"
    "    The LUT data, indexed [red, green, blue]. The shape is (N, N, N, 3). dtype is float32.\n";

void body(py::module_ m) {
    bl::import_as(m, "hashlib", "hashlib");
    bl::import_as(m, "os", "os");
    bl::import_as(m, "cupy", "cp");
    bl::from_import(m, "platformdirs", {"user_cache_dir"});

    bl::def(m, {"cubeloader",
                {arg("file_path", "str", bl::Rule::Str), arg("use_cache", "bool", bl::Rule::Truth).def(true)},
                "cp.ndarray",
                kDoc,
                cubeloader});
}

}  // namespace

BRIMLET_MODULE(cubeloader, body)
