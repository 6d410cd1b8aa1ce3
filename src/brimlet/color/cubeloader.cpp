// brimlet.color.cubeloader: reads a 3D LUT from a .cube text file into a device array, with an on-disk cache of
// every parsed table keyed by the MD5 digest of the file's bytes.
#include <bit>
#include <brimlet/native.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

inline bool is_digit(unsigned char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Reads the longest plain decimal ([sign] digits [. digits] [e [sign] digits], at least one mantissa digit) at p
// and returns where it stops, or nullptr when there is none or its value is out of the double range.
inline const unsigned char* plain_decimal(const unsigned char* p, const unsigned char* end, double& value) {
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    const unsigned char* digits = p;
    uint64_t mantissa = 0;
    int significant = 0, scale = 0, count = 0;
    for (; p < end && is_digit(*p); ++p, ++count) {
        if (mantissa == 0 && *p == '0') continue;
        if (significant < 19)
            mantissa = mantissa * 10 + (*p - '0'), ++significant;
        else
            ++scale;
    }
    if (p < end && *p == '.') {
        for (++p; p < end && is_digit(*p); ++p, ++count) {
            if (mantissa == 0 && *p == '0') {
                --scale;
                continue;
            }
            if (significant < 19) mantissa = mantissa * 10 + (*p - '0'), ++significant, --scale;
        }
    }
    if (count == 0) return nullptr;
    if (p < end && (*p == 'e' || *p == 'E')) {
        const unsigned char* q = p + 1;
        bool eneg = false;
        if (q < end && (*q == '+' || *q == '-')) eneg = *q++ == '-';
        if (q < end && is_digit(*q)) {
            int exp = 0;
            for (; q < end && is_digit(*q); ++q)
                if (exp < 100000) exp = exp * 10 + (*q - '0');
            scale += eneg ? -exp : exp;
            p = q;
        }
    }
    if (mantissa == 0) {
        value = negative ? -0.0 : 0.0;
        return p;
    }
    // Both factors exact in a double: one correctly rounded operation gives the correctly rounded result.
    if (mantissa <= (uint64_t(1) << 53) && scale >= -22 && scale <= 22) {
        double m = static_cast<double>(mantissa);
        value = scale < 0 ? m / kPow10[-scale] : m * kPow10[scale];
        if (negative) value = -value;
        return p;
    }
    auto [ptr, ec] = std::from_chars(reinterpret_cast<const char*>(digits), reinterpret_cast<const char*>(p), value);
    // Out of range: float() gives inf or 0 where from_chars reports an error.
    if (ec != std::errc() || ptr != reinterpret_cast<const char*>(p)) return nullptr;
    if (negative) value = -value;
    return p;
}

// The same for ASCII text, eight bytes at a time: digit runs are measured and converted without a branch per
// digit. Numbers with a long digit run or an exponent, and numbers near the end of the text, go the byte-wise way.
// Needs at least 24 readable bytes from p on (the text's closing NUL counts).
inline uint64_t load8(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// How many of the eight bytes, first byte first, are ASCII digits before the first other one.
inline int digit_run(uint64_t v) {
    const uint64_t high = 0xF0F0F0F0F0F0F0F0ull, threes = 0x3030303030303030ull;
    // A byte below 0x80 is a digit iff its high nibble is 3 both as it is and after adding 6.
    uint64_t off = ((v & high) ^ threes) | (((v + 0x0606060606060606ull) & high) ^ threes);
    return off == 0 ? 8 : std::countr_zero(off) >> 3;
}

// The value of the first n (1 to 7) digit bytes of v.
inline uint64_t digits_value(uint64_t v, int n) {
    // Subtracting '0' only borrows upwards, out of the bytes past the digits, which the shift drops; the shift
    // leaves zeros in front, as leading zero digits.
    v = (v - 0x3030303030303030ull) << (8 * (8 - n));
    v = v * 10 + (v >> 8);
    v = (((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
         (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
        32;
    return v;
}

const uint64_t kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

inline const unsigned char* ascii_decimal(const unsigned char* p, const unsigned char* end, double& value) {
    if constexpr (std::endian::native != std::endian::little) return plain_decimal(p, end, value);
    if (end - p < 24) return plain_decimal(p, end, value);
    const unsigned char* start = p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int run = digit_run(load8(p));
    if (run == 8) return plain_decimal(start, end, value);
    uint64_t mantissa = run ? digits_value(load8(p), run) : 0;
    int count = run, scale = 0;
    p += run;
    if (*p == '.') {
        ++p;
        int frac = digit_run(load8(p));
        if (frac == 8) return plain_decimal(start, end, value);
        if (frac) mantissa = mantissa * kPow10Int[frac] + digits_value(load8(p), frac);
        count += frac;
        scale = -frac;
        p += frac;
    }
    if (count == 0) return nullptr;
    if (*p == 'e' || *p == 'E') return plain_decimal(start, end, value);
    // At most 14 digits: the mantissa is exact in a double, and so is the power of ten.
    double m = static_cast<double>(mantissa);
    value = scale < 0 ? m / kPow10[-scale] : m;
    if (negative) value = -value;
    return p;
}

// float() of a token that is no plain decimal: its value, or its ValueError.
inline double python_float(const Token& t) {
    PyObject* f = PyFloat_FromString(token_str(t).ptr());
    if (!f) throw py::error_already_set();
    double value = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return value;
}

// ---------------------------------------------------------------------------------------------------------------
// The .cube text: the size line is the first line that begins with LUT_3D_SIZE; every line of exactly three
// tokens is a data line, wherever it stands, filling entries with the red index fastest. Lines end at '\n' or '\r'
// ("\r\n" reads as two ends around an empty line, which counts for nothing): the text is either decoded with
// universal newlines, which leave no '\r', or ASCII bytes that decode to themselves.

struct Line {
    const unsigned char* begin;
    const unsigned char* end;
};

inline bool line_end(unsigned char c) { return c == '\n' || c == '\r'; }

// The line at p, without its end; p moves past the end.
inline Line next_line(const unsigned char*& p, const unsigned char* end) {
    const unsigned char* start = p;
    while (p < end && !line_end(*p)) ++p;
    Line line{start, p};
    if (p < end) ++p;
    return line;
}

// Character classes of ASCII text: str.split() whitespace, and the line ends.
enum : unsigned char { kWord = 0, kSpace = 1, kNewline = 2 };

struct Classes {
    unsigned char of[256] = {};
    constexpr Classes() {
        for (int c : {0x20, 0x09, 0x0B, 0x0C, 0x1C, 0x1D, 0x1E, 0x1F}) of[c] = kSpace;
        of[static_cast<int>('\n')] = kNewline;
        of[static_cast<int>('\r')] = kNewline;
    }
};
constexpr Classes kClass;

// Fills the (N, N, N, 3) host table in file order of the data lines.
class Filler {
  public:
    Filler(float* out, long long n) : out_(out), n_(n), nn_(n * n), count_(n * n * n) {}

    // Whether the next entry can be filled without an error to raise.
    bool ready() const { return k_ < count_; }

    void add(float r, float g, float b) {
        if (n_ == 0) {
            // k mod N with N = 0: the interpreter's own ZeroDivisionError
            Py_XDECREF(PyNumber_Remainder(py::int_(k_).ptr(), py::int_(0).ptr()));
            throw py::error_already_set();
        }
        if (k_ >= count_)
            bl::raise(PyExc_IndexError, "index " + std::to_string(k_ / nn_) +
                                            " is out of bounds for axis 2 with size " + std::to_string(n_));
        // Entry [k mod N, (k div N) mod N, k div N^2].
        float* entry = out_ + ((red_ * n_ + green_) * n_ + blue_) * 3;
        entry[0] = r;
        entry[1] = g;
        entry[2] = b;
        ++k_;
        if (++red_ == n_) {
            red_ = 0;
            if (++green_ == n_) green_ = 0, ++blue_;
        }
    }

  private:
    float* out_;
    long long n_, nn_, count_;
    long long k_ = 0, red_ = 0, green_ = 0, blue_ = 0;
};

// Any text: tokens as str.split() finds them, numbers through plain_decimal or float().
void fill_general(const unsigned char* begin, const unsigned char* end, Filler& fill) {
    Token tokens[4];
    for (const unsigned char* p = begin; p < end;) {
        Line line = next_line(p, end);
        if (split(line.begin, line.end, tokens) != 3) continue;
        float v[3];
        for (int i = 0; i < 3; ++i) {
            double value;
            if (plain_decimal(tokens[i].begin, tokens[i].end, value) != tokens[i].end) value = python_float(tokens[i]);
            v[i] = static_cast<float>(value);
        }
        fill.add(v[0], v[1], v[2]);
    }
}

// ASCII text, the usual case: one pass that splits and converts together. The UTF-8 buffer of a str ends in a NUL,
// which no loop below takes for a space or a digit. With kFree the pass runs without the interpreter lock: it stops
// at the first data line that needs the interpreter (a number form float() must read, an entry past the table, for
// an error) and returns that line's start, for a pass with the lock to go on from; otherwise it returns end.
template <bool kFree>
const unsigned char* fill_ascii(const unsigned char* begin, const unsigned char* end, Filler& fill) {
    const unsigned char* p = begin;
    while (p < end) {
        const unsigned char* line = p;
        Token tokens[3];
        double values[3];
        bool plain[3];
        int count = 0;
        for (;;) {
            while (kClass.of[*p] == kSpace) ++p;
            if (p >= end || kClass.of[*p] == kNewline) break;
            if (count == 3) {
                // a fourth token: not a data line
                count = 4;
                while (p < end && kClass.of[*p] != kNewline) ++p;
                break;
            }
            const unsigned char* start = p;
            const unsigned char* stop = ascii_decimal(p, end, values[count]);
            plain[count] = stop && (stop == end || kClass.of[*stop] != kWord);
            if (plain[count]) {
                p = stop;
            } else {
                p = start;
                while (p < end && kClass.of[*p] == kWord) ++p;
            }
            tokens[count++] = {start, p};
        }
        if (p < end) ++p;
        if (count != 3) continue;
        if constexpr (kFree) {
            if (!(plain[0] && plain[1] && plain[2] && fill.ready())) return line;
        }
        float v[3];
        for (int i = 0; i < 3; ++i) v[i] = static_cast<float>(plain[i] ? values[i] : python_float(tokens[i]));
        fill.add(v[0], v[1], v[2]);
    }
    return end;
}

// The largest table read: 256^3 entries take 192 MiB on the device and as much again in the cache file. A few
// bytes of text can declare any size, so larger ones are refused before anything is allocated.
constexpr long long kMaxSize = 256;

// The table from the .cube text at [begin, end), which a NUL follows; `ascii` says that every byte is below 0x80.
// With `free_lock`, ASCII text is scanned without the interpreter lock, so that other threads (the hashing) run.
py::object parse(const unsigned char* begin, const unsigned char* end, bool ascii, bool free_lock, const py::object& cp,
                 const py::object& np) {
    py::object n_obj;
    static constexpr char kSize[] = "LUT_3D_SIZE";
    const size_t kSizeLen = sizeof(kSize) - 1;
    for (const unsigned char* p = begin; p < end;) {
        Line line = next_line(p, end);
        if (static_cast<size_t>(line.end - line.begin) < kSizeLen || std::memcmp(line.begin, kSize, kSizeLen) != 0)
            continue;
        Token tokens[4];
        if (split(line.begin, line.end, tokens) < 2) bl::raise(PyExc_IndexError, "LUT_3D_SIZE line has no size");
        n_obj = py::int_(token_str(tokens[1]));
        break;
    }
    if (!n_obj) bl::raise(PyExc_IndexError, "no LUT_3D_SIZE line in the .cube file");
    if (n_obj > py::int_(kMaxSize))
        bl::raise(PyExc_ValueError, "LUT_3D_SIZE " + py::str(n_obj).cast<std::string>() + " is too large (at most " +
                                        std::to_string(kMaxSize) + ")");

    py::tuple shape = py::make_tuple(n_obj, n_obj, n_obj, 3);
    py::object lut_data = cp.attr("zeros")(shape, py::arg("dtype") = cp.attr("float32"));

    // The table is filled on the host and copied to the device once.
    py::object host = np.attr("zeros")(shape, py::arg("dtype") = np.attr("float32"));
    py::buffer_info info = py::buffer(host).request(true);
    Filler fill(static_cast<float*>(info.ptr), n_obj.cast<long long>());
    if (ascii) {
        const unsigned char* rest = begin;
        if (free_lock) {
            py::gil_scoped_release unlocked;
            rest = fill_ascii<true>(begin, end, fill);
        }
        fill_ascii<false>(rest, end, fill);
    } else {
        fill_general(begin, end, fill);
    }
    lut_data.attr("set")(host);
    return lut_data;
}
// ---------------------------------------------------------------------------------------------------------------

// Whether the default text encoding, the one open(path, "r") decodes with, reads ASCII bytes as the same characters.
bool keeps_ascii(const py::module_& io) {
    py::object encoding = io.attr("TextIOWrapper")(io.attr("BytesIO")()).attr("encoding");
    std::string name = py::module_::import("codecs").attr("lookup")(encoding).attr("name").cast<std::string>();
    return name == "utf-8" || name == "ascii" || name == "iso8859-1" || name == "cp1252";
}

// One line: "Error cubeloader: " and the error's text (as str() gives it).
void report(const py::error_already_set& e) { bl::print({py::str("Error cubeloader: ") + py::str(e.value())}); }

// Whether a loaded cache file holds a table: an (N, N, N, 3) float32 device array.
bool is_table(const py::object& cp, const py::object& obj) {
    if (!py::isinstance(obj, cp.attr("ndarray"))) return false;
    py::tuple shape = obj.attr("shape");
    if (shape.size() != 4) return false;
    py::object n = shape[0], three = py::int_(3), dtype = obj.attr("dtype");
    return n.equal(shape[1]) && n.equal(shape[2]) && three.equal(shape[3]) &&
           dtype.equal(cp.attr("dtype")(cp.attr("float32")));
}

// The cached table, or an error of the kind Exception for a cache file that is damaged: one that fails to load, or
// loads as anything but a table (another shape or element type, an .npz archive).
py::object load_table(const py::object& cp, const py::object& cache_path) {
    py::object loaded = cp.attr("load")(cache_path);
    if (is_table(cp, loaded)) return loaded;
    // an archive keeps its file open, which would block the removal on Windows
    if (py::hasattr(loaded, "close")) loaded.attr("close")();
    bl::raise(PyExc_ValueError, py::str("{} holds no (N, N, N, 3) float32 table").format(cache_path));
}

// Temporary files of the cache are named "cubeloader-", 16 lower-case hexadecimal digits, then ".tmp". A writer
// killed mid-write leaves its file behind; a later write removes the files of this kind that have not changed for
// kStaleSeconds (a live writer keeps touching its file, and moves it into place seconds after its last write).
constexpr std::string_view kTempPrefix = "cubeloader-", kTempSuffix = ".tmp";
constexpr size_t kTempDigits = 16;
constexpr double kStaleSeconds = 600;

bool is_temp_name(py::handle name) {
    const size_t length = kTempPrefix.size() + kTempDigits + kTempSuffix.size();
    if (!PyUnicode_Check(name.ptr()) || static_cast<size_t>(PyUnicode_GetLength(name.ptr())) != length) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!utf8) {
        PyErr_Clear();  // lone surrogates: no name of this kind
        return false;
    }
    const std::string_view s(utf8, static_cast<size_t>(size));
    if (s.size() != length || !s.starts_with(kTempPrefix) || !s.ends_with(kTempSuffix)) return false;
    for (size_t i = kTempPrefix.size(); i < kTempPrefix.size() + kTempDigits; ++i)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    return true;
}

// Removes the caller's stale temporary files of this kind, and nothing else. A file that another writer removes first,
// or that cannot be removed, is left to the next write.
void remove_stale_temps(const py::object& os, const py::object& cache_dir) {
    py::object names;
    try {
        names = os.attr("listdir")(cache_dir);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;
    }
    py::object is_regular = py::module_::import("stat").attr("S_ISREG");
    const double now = py::module_::import("time").attr("time")().cast<double>();
    // A cache folder may be shared (a group's, or a sticky one like /tmp): only the caller's own files are its to
    // clean up. Where files have no owner (Windows), all of this kind are.
    py::object me = py::hasattr(os, "geteuid") ? os.attr("geteuid")() : py::object();
    for (py::handle name : names) {
        if (!is_temp_name(name)) continue;
        py::object temp = os.attr("path").attr("join")(cache_dir, name);
        try {
            py::object st = os.attr("lstat")(temp);
            if (is_regular(st.attr("st_mode")).cast<bool>() && (!me || py::object(st.attr("st_uid")).equal(me)) &&
                now - st.attr("st_mtime").cast<double>() >= kStaleSeconds)
                os.attr("remove")(temp);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
}

// Writes the table to the cache through a temporary file of this kind in the cache folder, moved into place whole, so
// that no reader ever sees a partial file. The file is created the way a plain open creates one, so the cache file
// has the mode the user's umask gives. A failure leaves no temporary file behind and is handed back as an error.
void save_table(const py::object& os, const py::object& cp, const py::object& cache_dir, const py::object& lut_data,
                const py::object& cache_path) {
    remove_stale_temps(os, cache_dir);
    // The cache's names are its own: a link in the place of a cache file is replaced, not followed.
    if (os.attr("path").attr("islink")(cache_path).cast<bool>()) os.attr("remove")(cache_path);
    bl::write_file(
        cache_path,
        [&](const py::object& name) {
            bl::with_open(name, "wb", [&](py::object& f) { return cp.attr("save")(f, lut_data); });
        },
        py::str(std::string(kTempPrefix)), py::str(std::string(kTempSuffix)));
}

// One line on standard error for a cache that cannot be used; the caller still gets the parsed table.
void warn_cache(const py::error_already_set& e) {
    bl::print_err({py::str("\u26a0\ufe0f cubeloader: the LUT cache cannot be used, the table was parsed: ") +
                   py::str(e.value())});
}

// Files from this size on are hashed on another thread while the text is parsed.
constexpr Py_ssize_t kHashAside = 1 << 20;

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

    // A cache folder that cannot be made costs the caller no table: it is parsed, and the failure reported once.
    py::object cache_dir;
    std::optional<py::error_already_set> unusable;
    try {
        cache_dir = c.global("user_cache_dir")(py::arg("appauthor") = false, py::arg("appname") = "brimlet",
                                               py::arg("ensure_exists") = true, py::arg("version") = "1");
        os.attr("makedirs")(cache_dir, py::arg("exist_ok") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        unusable = std::move(e);
    }

    py::bytes data = bl::read_bytes(file_path);
    const bool use_cache = c.truth("use_cache");
    // Without a cache read the key is needed only to write the table, so the MD5 (which frees the interpreter lock
    // on large buffers) runs on another thread while the text is parsed.
    py::object digest = c.global("hashlib").attr("md5")();
    py::object hashing;
    if (!use_cache && PyBytes_GET_SIZE(data.ptr()) >= kHashAside) {
        hashing =
            py::module_::import("threading")
                .attr("Thread")(py::arg("target") = digest.attr("update"), py::arg("args") = py::make_tuple(data));
        hashing.attr("start")();
    } else {
        digest.attr("update")(data);
    }
    // The parse, if it fails, must not leave the thread running past the call.
    struct Join {
        py::object& thread;
        ~Join() {
            if (!thread) return;
            py::error_scope keep;  // an error being raised stays as it is
            try {
                thread.attr("join")();
            } catch (py::error_already_set&) {
            }
        }
    } join{hashing};

    if (use_cache && !unusable) {
        py::object cache_path = path.attr("join")(cache_dir, digest.attr("hexdigest")() + py::str(".npy"));
        if (path.attr("exists")(cache_path).cast<bool>()) {
            try {
                return load_table(cp, cache_path);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                // Another process may have removed it first. Any other failure to remove it (a folder in its place)
                // shows again when the new table is written, and is reported then.
                try {
                    os.attr("remove")(cache_path);
                } catch (py::error_already_set& failed) {
                    if (!failed.matches(PyExc_OSError)) throw;
                }
                report(e);
                bl::print({py::str("Rreading ") + file_path + py::str(" again.")});
            }
        }
    }

    // The text is read from the bytes that were hashed, as open(file_path, "r") would decode them (default encoding,
    // universal newlines): a file that changes between two reads could otherwise leave a table under the key of
    // other content. ASCII bytes in an encoding that maps ASCII onto itself are that text already, bar the newline
    // translation, which the parse makes good by taking '\r' for a line end too; so they are not decoded.
    py::object np = py::module_::import("numpy");
    py::module_ io = py::module_::import("io");
    py::object lut_data;
    if (data.attr("isascii")().cast<bool>() && keeps_ascii(io)) {
        const char* bytes = PyBytes_AS_STRING(data.ptr());
        const auto* begin = reinterpret_cast<const unsigned char*>(bytes);
        lut_data = parse(begin, begin + PyBytes_GET_SIZE(data.ptr()), true, bool(hashing), cp, np);
    } else {
        py::str text = io.attr("TextIOWrapper")(io.attr("BytesIO")(data)).attr("read")();
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!utf8) throw py::error_already_set();
        const auto* begin = reinterpret_cast<const unsigned char*>(utf8);
        // as many code points as UTF-8 bytes: every character is ASCII
        lut_data = parse(begin, begin + size, PyUnicode_GetLength(text.ptr()) == size, bool(hashing), cp, np);
    }

    if (unusable) {
        warn_cache(*unusable);
        return lut_data;
    }
    if (hashing) {
        hashing.attr("join")();
        hashing = py::object();
    }
    try {
        py::object cache_path = path.attr("join")(cache_dir, digest.attr("hexdigest")() + py::str(".npy"));
        save_table(os, cp, cache_dir, lut_data, cache_path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        warn_cache(e);
    }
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
    "    Every parse writes the cache, whatever this says. A cache file that holds no (N, N, N, 3) float32\n"
    "    table is replaced; a cache that cannot be read or written costs no table: the text is parsed and the\n"
    "    failure told on standard error.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "cp.ndarray\n"
    "    The LUT data, indexed [red, green, blue]. The shape is (N, N, N, 3). dtype is float32.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    For a LUT_3D_SIZE above 256, before anything is allocated.\n";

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
