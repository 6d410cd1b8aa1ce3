// The native layer every brimlet module is written on: module start-up, Python-like function objects with
// declared parameter rules, plain classes, call-time global look-ups, assertions, printing, error helpers and
// file access through the interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace bl {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------------------------
// Parameters

// How an argument is accepted.
enum class Rule {
    Any,    // any object
    Str,    // exactly str (None too where the default is None)
    Bytes,  // exactly bytes
    Int,    // exactly int (bool and subclasses refused)
    List,   // exactly list
    Tuple,  // exactly tuple
    Dict,   // exactly dict
    Real,   // any real number, converted to a C double
    Truth,  // any object, by its truth value, taken when the body asks for it
};

enum class Form { Normal, VarArgs, KwOnly, VarKw };

struct Param {
    std::string name;
    std::string annotation;  // empty: not annotated
    Rule rule = Rule::Any;
    Form form = Form::Normal;
    py::object fallback;  // the default; a null handle means required

    // A default value; C++ scalars and strings are converted to their Python objects.
    template <typename T>
    Param def(T&& value) && {
        if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
            fallback = py::reinterpret_borrow<py::object>(value);
        else
            fallback = py::cast(std::forward<T>(value));
        return std::move(*this);
    }
    Param def_none() && {
        fallback = py::none();
        return std::move(*this);
    }
};

// Positional-or-keyword parameter.
Param arg(std::string name, std::string annotation = {}, Rule rule = Rule::Any);
// Keyword-only parameter.
Param kwonly(std::string name, std::string annotation = {}, Rule rule = Rule::Any);
// *name and **name.
Param varargs(std::string name, std::string annotation = {});
Param varkw(std::string name, std::string annotation = {});

// ---------------------------------------------------------------------------------------------------------------
// Calls

struct FunctionData;

// The bound arguments of one call, in declaration order.
class Call {
  public:
    // The argument of a parameter, by name or by position in the declaration.
    py::object operator[](std::string_view name) const;
    py::object operator[](size_t index) const;
    // The converted value of a Real parameter; the truth value of a Truth parameter, taken now (a failing
    // __bool__ raises at the step that asks, as in Python).
    double real(std::string_view name) const;
    bool truth(std::string_view name) const;
    bool is_none(std::string_view name) const { return (*this)[name].is_none(); }
    // *args and **kwargs of the call (empty when the signature has none).
    py::tuple rest() const { return rest_ ? py::reinterpret_borrow<py::tuple>(rest_) : py::tuple(); }
    py::dict extra() const { return extra_ ? py::reinterpret_borrow<py::dict>(extra_) : py::dict(); }
    // A module global as Python would see it now: the module's namespace, then builtins.
    py::object global(const char* name) const;
    py::object global(py::handle name) const;  // faster with an interned name: c.global(BL_NAME("resize"))
    // The function's own qualified name, as error texts use it.
    const std::string& qualname() const;

    // The most parameters a function may declare; calls bind without touching the heap.
    static constexpr size_t kMaxParams = 24;

  private:
    friend struct Binder;
    const FunctionData* fn_ = nullptr;
    PyObject* values_[kMaxParams];  // borrowed for the duration of the call
    double reals_[kMaxParams];
    py::object rest_;   // null unless the signature has *args
    py::object extra_;  // null unless the signature has **kwargs
    size_t index_of(std::string_view name) const;
};

using Body = std::function<py::object(Call&)>;

struct Def {
    std::string name;
    std::vector<Param> params;
    std::string returns;  // return annotation; empty: none
    std::string doc;      // empty: no docstring
    Body body;
};

// A function object of the package: carries __name__, __qualname__, __module__, __doc__, __defaults__,
// __kwdefaults__, __annotations__ (texts), __dict__ and __signature__, binds as a method, calls by vectorcall.
// `owner` is the module whose namespace the function reads globals from; `qualprefix` names a class.
py::object make_function(py::module_ owner, Def def, const std::string& qualprefix = {});

// Defines a module-level function and stores it in the module.
py::object def(py::module_ m, Def def);

// An ordinary class made as type(name, (), namespace): object is its only base, instances have a __dict__.
// Methods are the package's function objects; `attrs` adds further class attributes.
py::object make_class(py::module_ m, const std::string& name, const std::string& doc, std::vector<Def> methods,
                      py::dict attrs = py::dict());

// ---------------------------------------------------------------------------------------------------------------
// Module start-up

// Runs a module body inside the exec slot: a C++ or Python exception leaves the pending error and -1.
int exec_module(PyObject* module, void (*body)(py::module_));

// `import name` (level counted from leading dots, relative to the module's package); the module object.
py::object import(py::module_ m, const std::string& name);
// `import name as alias`, stored as a module global. For a dotted absolute name the leaf module is stored.
py::object import_as(py::module_ m, const std::string& name, const std::string& alias);
// `from name import a, b as c` (write "b as c"), stored as module globals.
void from_import(py::module_ m, const std::string& name, std::initializer_list<std::string> names);

// ---------------------------------------------------------------------------------------------------------------
// Assertions, printing, errors, files

// True while the interpreter's __debug__ is true (not under python -O).
bool debug();

// bool(value) as the interpreter takes it; a failing __bool__ raises.
bool truth(py::handle value);

// An int read as the interpreter reads an index (operator.index): anything else is its TypeError, an int beyond
// long long its OverflowError.
long long index_value(py::handle value);

// Checks that a str can go to a library that takes a NUL-terminated UTF-8 C string: a lone surrogate (an undecodable
// byte of a file name) raises UnicodeEncodeError and a NUL raises ValueError(`nul_message`), as the interpreter's
// own calls do ("embedded null byte" for paths, "embedded null character" for other texts).
void check_c_text(py::handle text, const char* nul_message);

// `assert cond, message`: the condition is only evaluated while __debug__ holds.
template <typename Cond>
void check(Cond&& cond, const char* message = nullptr);

// print(*items) through the interpreter's print to sys.stdout; print_to(stream, ...) to another stream.
void print(std::initializer_list<py::object> items);
void print_err(std::initializer_list<py::object> items);
inline void print(const std::string& line) { print({py::str(line)}); }

// Raises `type(message)`. A py::str message keeps texts that do not round-trip through UTF-8 (lone surrogates
// from undecodable file names) exactly as the interpreter holds them.
[[noreturn]] void raise(PyObject* type, const py::str& message);
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] inline void raise(PyObject* type, const char* message) { raise(type, std::string(message)); }
// Raises an exception class without arguments (raise KeyboardInterrupt).
[[noreturn]] void raise_class(PyObject* type);
// Raises `type(message)` while `handled` is being handled, so that `handled` becomes its __context__.
// The handled exception keeps its traceback.
[[noreturn]] void raise_during(const py::error_already_set& handled, PyObject* type, const py::str& message);
[[noreturn]] void raise_during(const py::error_already_set& handled, PyObject* type, const std::string& message);
[[noreturn]] inline void raise_during(const py::error_already_set& handled, PyObject* type, const char* message) {
    raise_during(handled, type, std::string(message));
}

// repr(obj) as UTF-8, characters without a UTF-8 form (lone surrogates) as backslash escapes, for error texts.
std::string repr_text(py::handle obj);

// The text of an exception, as str(e) gives it (as UTF-8; characters without a UTF-8 form as backslash escapes).
std::string text_of(const py::error_already_set& e);

// Opens the file through the interpreter's open(), applies `use` to the file object and closes it, also when `use`
// fails (then the first error wins); a failed close is an error too.
py::object with_open(const py::object& path, const char* mode, const std::function<py::object(py::object& f)>& use);

// Whole-file reads through with_open().
py::bytes read_bytes(const py::object& path);
py::str read_text(const py::object& path);

// Writes a whole file, the one way every module writes one. `fill(name)` writes the whole content to the file
// `name`, replacing what it holds, by any means (the interpreter's open, a library that only writes to a path).
// The content goes to a scratch file in the folder of the target (symbolic links followed), named `prefix`, 16
// hexadecimal digits and `suffix` (a library that picks its format by the extension gets the target's), which then
// replaces the target: a failure leaves the path as it was (an existing file keeps its old bytes, a link and its
// target stay) and no scratch file behind; a success through a link writes the link's target, and an existing
// file keeps its permission bits. Devices and pipes are written directly. Any OSError of the write names `path`.
using Fill = std::function<void(const py::object& name)>;
void write_file(const py::object& path, const Fill& fill, const py::str& prefix = py::str(".brimlet-"),
                const py::str& suffix = py::str(".tmp"));
void write_bytes(const py::object& path, const py::object& data);

// An interned str made once per call site and kept for the life of the process: BL_NAME("dtype"). It is made under
// the interpreter lock, which interning never releases, so first uses on two threads cannot deadlock; a failure
// raises and leaves the next use to try again.
#define BL_NAME(text)                                                        \
    ([]() -> ::pybind11::handle {                                            \
        static PyObject* const interned = ::bl::detail::interned_name(text); \
        return interned;                                                     \
    }())

// fn(*args) through vectorcall, without building an argument tuple.
template <typename... Args>
py::object call(py::handle fn, const Args&... args) {
    PyObject* argv[sizeof...(Args) + 1] = {nullptr, py::handle(args).ptr()...};
    PyObject* out = PyObject_Vectorcall(fn.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// The name of an object's type, as error texts show it.
std::string type_name(py::handle obj);

// The array's `shape` attribute made a tuple (CuPy and NumPy give one already; anything iterable is taken).
inline py::tuple shape_of(py::handle array) { return py::tuple(py::object(array.attr("shape"))); }

namespace detail {
// A new interned str, or py::error_already_set.
PyObject* interned_name(const char* text);
// Inside a catch block: makes the exception being handled the pending Python error. Python errors stay as they
// are; any other C++ exception becomes `other` with its what() text.
void restore_current(PyObject* other) noexcept;
}  // namespace detail

// ---------------------------------------------------------------------------------------------------------------

template <typename Cond>
void check(Cond&& cond, const char* message) {
    if (!debug()) return;
    if (!static_cast<bool>(cond())) {
        if (message) raise(PyExc_AssertionError, message);
        raise_class(PyExc_AssertionError);
    }
}

}  // namespace bl

// Declares the module's PyInit_<name> with multi-phase initialisation; `body` is `void body(py::module_)`.
#define BRIMLET_MODULE(name, body) BRIMLET_MODULE_IMPL(name, body)

#if PY_VERSION_HEX >= 0x030D0000
#define BRIMLET_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_USED},
#else
#define BRIMLET_GIL_SLOT
#endif

#if PY_VERSION_HEX >= 0x030C0000
#define BRIMLET_INTERP_SLOT {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define BRIMLET_INTERP_SLOT
#endif

#define BRIMLET_MODULE_IMPL(name, body)                                                                             \
    static int brimlet_exec_##name(PyObject* m) { return ::bl::exec_module(m, body); }                              \
    static PyModuleDef_Slot brimlet_slots_##name[] = {{Py_mod_exec, reinterpret_cast<void*>(&brimlet_exec_##name)}, \
                                                      BRIMLET_INTERP_SLOT BRIMLET_GIL_SLOT{0, nullptr}};            \
    static PyModuleDef brimlet_def_##name = {PyModuleDef_HEAD_INIT, #name,   nullptr, 0,      nullptr,              \
                                             brimlet_slots_##name,  nullptr, nullptr, nullptr};                     \
    PyMODINIT_FUNC PyInit_##name(void) { return PyModuleDef_Init(&brimlet_def_##name); }
