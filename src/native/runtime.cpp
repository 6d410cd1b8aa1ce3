// Module start-up, imports, assertions, printing and errors.
#include <cstring>
#include <stdexcept>

#include "brimlet/native.hpp"

namespace bl {

namespace detail {
// Returns a new reference to the interned string. A failed interning leaves the interpreter's
// error set and is thrown as error_already_set, so callers never get null back.
PyObject* interned_name(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return name;
}

// Must be called from inside a catch handler, because the bare throw rethrows the exception being
// handled so it can be sorted. Python errors are restored unchanged, pybind11 builtin exceptions
// set their own type, and bad_alloc becomes MemoryError. The text of any other std::exception goes
// to the caller's `other` type, and a throw of anything else gets a fixed message under that type.
void restore_current(PyObject* other) noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(other, e.what());
    } catch (...) {
        PyErr_SetString(other, "unknown C++ exception");
    }
}
}  // namespace detail

// Runs the module body on a borrowed module and returns 0 on success. On failure it returns -1
// with an error set. A Python error keeps its own type; only other C++ exceptions are reported as
// ImportError.
int exec_module(PyObject* module, void (*body)(py::module_)) {
    try {
        body(py::reinterpret_borrow<py::module_>(module));
        return 0;
    } catch (...) {
        detail::restore_current(PyExc_ImportError);
    }
    return -1;
}

// Leading dots give the relative level: "..pkg.mod" gives level 2 and target "pkg.mod", and "."
// gives level 1 with an empty target. The module's __dict__ is passed as globals, so the
// interpreter resolves relative names against that module's package. With no fromlist, a dotted
// absolute name returns the top-level package, as `import a.b` does.
py::object import(py::module_ m, const std::string& name) {
    size_t level = 0;
    while (level < name.size() && name[level] == '.') ++level;
    py::str target(name.substr(level));
    py::object globals = m.attr("__dict__");
    PyObject* mod =
        PyImport_ImportModuleLevelObject(target.ptr(), globals.ptr(), nullptr, nullptr, static_cast<int>(level));
    if (!mod) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(mod);
}

// The import registers the leaf in sys.modules, and the leaf is then read back by its full dotted
// name. For example, "os.path" imports os and binds sys.modules["os.path"] under the alias.
py::object import_as(py::module_ m, const std::string& name, const std::string& alias) {
    // `import a.b as c` binds the leaf module a.b.
    py::object top = import(m, name);
    py::object leaf = py::module_::import("sys").attr("modules")[py::str(name)];
    m.attr(alias.c_str()) = leaf;
    (void)top;
    return leaf;
}

namespace {
// One name of `from module import name`, found as the interpreter finds it: the module's attribute, else the
// submodule of that name in sys.modules; failing both, the interpreter's ImportError with name and path.
py::object import_from(const py::object& from, const std::string& name) {
    py::str key(name);
    PyObject* value = PyObject_GetAttr(from.ptr(), key.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    // Only an AttributeError falls back to the submodule lookup; any other error from the
    // attribute read propagates as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // If __name__ is missing or is not a str, the submodule lookup is skipped and the message says
    // <unknown module name>.
    py::object modname = py::getattr(from, "__name__", py::none());
    const bool named = PyUnicode_Check(modname.ptr());
    if (named) {
        py::str full(modname.cast<std::string>() + "." + name);
        // A null result with no error set only means that no such module has been imported yet.
        if (PyObject* sub = PyImport_GetModule(full.ptr())) return py::reinterpret_steal<py::object>(sub);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // The path is used only for the message. A module without a file name gets "unknown location",
    // and the error raised while looking for the file name is cleared.
    py::object path = py::reinterpret_steal<py::object>(PyModule_GetFilenameObject(from.ptr()));
    if (!path) PyErr_Clear();
    const bool located = path && PyUnicode_Check(path.ptr());
    py::str shown = named ? py::str(modname) : py::str("<unknown module name>");
    py::object text = py::reinterpret_steal<py::object>(
        located ? PyUnicode_FromFormat("cannot import name %R from %R (%S)", key.ptr(), shown.ptr(), path.ptr())
                : PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", key.ptr(), shown.ptr()));
    if (!text) throw py::error_already_set();
    // Fills the ImportError's name and path attributes. Either one is passed as null when it could
    // not be found.
    PyErr_SetImportError(text.ptr(), named ? modname.ptr() : nullptr, located ? path.ptr() : nullptr);
    throw py::error_already_set();
}
}  // namespace

// Each entry is "src" or "src as dst"; for example, "VALUE as ALIAS" imports VALUE and binds it as
// ALIAS. A non-empty fromlist makes the interpreter return the named module itself rather than its
// top package. ".helper" gives level 1 and target "helper", and "." gives the package itself.
// Names are bound in order after the import, so a failing name leaves the earlier ones bound.
void from_import(py::module_ m, const std::string& name, std::initializer_list<std::string> names) {
    size_t level = 0;
    while (level < name.size() && name[level] == '.') ++level;
    py::str target(name.substr(level));
    py::list fromlist;
    std::vector<std::pair<std::string, std::string>> binds;
    for (const std::string& entry : names) {
        auto at = entry.find(" as ");
        std::string src = at == std::string::npos ? entry : entry.substr(0, at);
        std::string dst = at == std::string::npos ? entry : entry.substr(at + 4);
        fromlist.append(py::str(src));
        binds.emplace_back(src, dst);
    }
    py::object globals = m.attr("__dict__");
    PyObject* mod =
        PyImport_ImportModuleLevelObject(target.ptr(), globals.ptr(), nullptr, fromlist.ptr(), static_cast<int>(level));
    if (!mod) throw py::error_already_set();
    py::object from = py::reinterpret_steal<py::object>(mod);
    for (auto& [src, dst] : binds) m.attr(dst.c_str()) = import_from(from, src);
}

// Reads __debug__ from the current builtins. If the builtins or the entry cannot be found, it
// counts as true.
bool debug() {
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* flag = builtins ? PyDict_GetItemString(builtins, "__debug__") : nullptr;
    return flag ? PyObject_IsTrue(flag) == 1 : true;
}

// PyObject_IsTrue returns -1 when __bool__ or __len__ raises, and that error is thrown.
bool truth(py::handle value) {
    const int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// PyNumber_Index accepts ints and objects with __index__ (True gives 1), while a float raises
// TypeError. A value outside long long raises OverflowError. Because -1 is also a valid result,
// PyErr_Occurred tells the two apart.
long long index_value(py::handle value) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    const long long result = PyLong_AsLongLong(index.ptr());
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

// The UTF-8 buffer ends with a NUL, so strlen stops at the first embedded NUL. For "a\0b", size is
// 3 and strlen is 1, which raises ValueError with nul_message. A non-str value, or text with lone
// surrogates, fails earlier in the conversion.
void check_c_text(py::handle text, const char* nul_message) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) throw py::error_already_set();
    if (std::strlen(utf8) != static_cast<size_t>(size)) raise(PyExc_ValueError, nul_message);
}

namespace {
// sys.stdout or sys.stderr is looked up on each call, so a stream replaced at run time is
// honoured. The items go to builtins.print as positional arguments, as in print(*items,
// file=stream).
void print_with(std::initializer_list<py::object> items, const char* stream) {
    py::tuple args(items.size());
    size_t i = 0;
    for (const py::object& item : items) args[i++] = item;
    py::dict kw;
    kw["file"] = py::module_::import("sys").attr(stream);
    py::module_::import("builtins").attr("print")(*args, **kw);
}
}  // namespace

void print(std::initializer_list<py::object> items) { print_with(items, "stdout"); }
void print_err(std::initializer_list<py::object> items) { print_with(items, "stderr"); }

// Each raise sets the interpreter's error indicator and then throws error_already_set, which
// carries that error, so none of them returns. This overload passes the str object itself, while
// the std::string overload has the text decoded from UTF-8.
void raise(PyObject* type, const py::str& message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// Raises the class with no arguments, as `raise KeyboardInterrupt` does.
void raise_class(PyObject* type) {
    PyErr_SetNone(type);
    throw py::error_already_set();
}

// Raises a new exception, made by calling type with the message, whose __context__ is the handled
// exception. The result reports like a raise inside an except block.
void raise_during(const py::error_already_set& handled, PyObject* type, const py::str& message) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    PyObject* context = handled.value().ptr();
    // On 3.11 a fetched exception may hold its traceback only beside it; a chained report needs it on the object.
    if (handled.trace() && !py::reinterpret_steal<py::object>(PyException_GetTraceback(context)))
        PyException_SetTraceback(context, handled.trace().ptr());
    // PyException_SetContext steals a reference, so a new one is taken for the context.
    PyException_SetContext(exc.ptr(), Py_NewRef(context));
    // PyErr_Restore, not PyErr_SetObject: the latter would chain to whatever exception the caller is handling
    // and replace the context set above.
    PyErr_Restore(Py_NewRef(type), exc.release().ptr(), nullptr);
    throw py::error_already_set();
}

void raise_during(const py::error_already_set& handled, PyObject* type, const std::string& message) {
    raise_during(handled, type, py::str(message));
}

namespace {
// Lone surrogates (from undecodable file names) have no UTF-8 form; they come out as their \udcxx escapes rather
// than as an encoding error in place of the error being reported.
std::string utf8_escaped(const py::str& text) {
    auto utf8 = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    if (!utf8) throw py::error_already_set();
    return std::string(utf8);
}
}  // namespace

// These text helpers feed error messages: repr_text is repr() as UTF-8, and text_of is str() of
// the exception value, both with surrogates escaped.
std::string repr_text(py::handle obj) { return utf8_escaped(py::repr(obj)); }

std::string text_of(const py::error_already_set& e) { return utf8_escaped(py::str(e.value())); }

// The type's tp_name, as used in messages such as "must be an int, not float".
std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

}  // namespace bl
