// Function objects that behave like the interpreter's own functions: binding rules, attributes, signature and
// method binding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include "brimlet/native.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
// On interpreters before 3.12 the member type and read-only flag come from structmember.h under
// their older names, so the member table below can use the newer spellings on every version.
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

namespace bl {

// The empty py::object() fallback means no default: binding treats a null fallback as required and
// reports the parameter as missing when no value is given.
Param arg(std::string name, std::string annotation, Rule rule) {
    return Param{std::move(name), std::move(annotation), rule, Form::Normal, py::object()};
}
// make_function requires keyword-only parameters to follow every Normal one, and binding lists a
// missing one separately from missing positional parameters.
Param kwonly(std::string name, std::string annotation, Rule rule) {
    return Param{std::move(name), std::move(annotation), rule, Form::KwOnly, py::object()};
}
// Receives positional arguments beyond the Normal parameters as a tuple; the rule is fixed to Any,
// so the exact-type test never applies.
Param varargs(std::string name, std::string annotation) {
    return Param{std::move(name), std::move(annotation), Rule::Any, Form::VarArgs, py::object()};
}
// Receives unmatched keywords as a dict; make_function refuses any parameter declared after it.
Param varkw(std::string name, std::string annotation) {
    return Param{std::move(name), std::move(annotation), Rule::Any, Form::VarKw, py::object()};
}

// Call-time description of one function, owned by a single FunctionObject and deleted in its
// dealloc; positional, has_varargs and has_varkw are filled by make_function's validation pass,
// not by the caller.
struct FunctionData {
    std::string name;
    std::string qualname;
    std::vector<Param> params;
    std::string returns;
    Body body;
    py::object globals;     // the owning module's namespace
    size_t positional = 0;  // count of Normal parameters, which come first
    bool has_varargs = false;
    bool has_varkw = false;
};

namespace {

// Instance layout: vectorcall sits at the offset published as __vectorcalloffset__, dict at
// __dictoffset__, and data points to the heap FunctionData this object owns.
struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* dict;
    FunctionData* data;
};

// Type name for the incorrect-type message; rules that fall to the default are skipped by the
// exact-type loop before this is reached.
const char* expected_name(Rule rule) {
    switch (rule) {
        case Rule::Str:
            return "str";
        case Rule::Bytes:
            return "bytes";
        case Rule::Int:
            return "int";
        case Rule::List:
            return "list";
        case Rule::Tuple:
            return "tuple";
        case Rule::Dict:
            return "dict";
        default:
            return "object";
    }
}

// Exact checks, so a subclass of str, int, list and the like is refused; rules without a case
// accept any object.
bool exact_type_ok(Rule rule, PyObject* v) {
    switch (rule) {
        case Rule::Str:
            return PyUnicode_CheckExact(v);
        case Rule::Bytes:
            return PyBytes_CheckExact(v);
        case Rule::Int:
            return PyLong_CheckExact(v);
        case Rule::List:
            return PyList_CheckExact(v);
        case Rule::Tuple:
            return PyTuple_CheckExact(v);
        case Rule::Dict:
            return PyDict_CheckExact(v);
        default:
            return true;
    }
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists missing arguments.
std::string name_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // Separator before item i: exactly two names take " and ", longer lists take ", " and then
        // ", and " before the last, so three names give ", " at i = 1 and ", and " at i = 2.
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// Only sets the pending TypeError; each caller still returns false or null itself.
void call_error(const std::string& text) { PyErr_SetString(PyExc_TypeError, text.c_str()); }

#if PY_VERSION_HEX >= 0x030D0000
// The interpreter's spelling distance: a case change costs 1, any other edit 2; measured on UTF-8 bytes, common
// ends trimmed; anything above max_cost comes back as max_cost + 1.
constexpr size_t kMove = 2, kCase = 1, kMaxLength = 40;

size_t spelling_distance(std::string_view a, std::string_view b, size_t max_cost) {
    while (!a.empty() && !b.empty() && a.front() == b.front()) a.remove_prefix(1), b.remove_prefix(1);
    while (!a.empty() && !b.empty() && a.back() == b.back()) a.remove_suffix(1), b.remove_suffix(1);
    // After trimming, an empty side leaves only insertions at kMove each, e.g. "ab" against "abcd"
    // trims to "" against "cd" and gives 2 * 2 = 4.
    if (a.empty() || b.empty()) return (a.size() + b.size()) * kMove;
    // Long remainders are not compared at all, which also keeps a within the fixed 40-slot row
    // below.
    if (a.size() > kMaxLength || b.size() > kMaxLength) return max_cost + 1;
    // a becomes the shorter string so the row, indexed by a, fits its fixed size.
    if (b.size() < a.size()) std::swap(a, b);
    // The length difference alone needs that many insertions, a lower bound that ends the search
    // before any table work.
    if ((b.size() - a.size()) * kMove > max_cost) return max_cost + 1;
    // x & 31 keeps the low five bits, which an ASCII capital and its lower-case letter share; if
    // they differ the change cannot be case-only, otherwise both are lowered and compared, so 'a'
    // against 'A' costs kCase while '@' against '`' still costs kMove.
    auto substitution = [](char x, char y) -> size_t {
        if (x == y) return 0;
        if ((x & 31) != (y & 31)) return kMove;
        if ('A' <= x && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
        if ('A' <= y && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
        return x == y ? kCase : kMove;
    };
    size_t row[kMaxLength];  // cost of b[:j] against a[:i + 1], one row at a time
    for (size_t i = 0; i < a.size(); ++i) row[i] = (i + 1) * kMove;
    size_t result = 0;
    for (size_t j = 0; j < b.size(); ++j) {
        // Each cell is the cheaper of a substitution from the diagonal or a kMove step from the
        // cell above or to the left; row is overwritten in place, so diagonal saves the old row[i]
        // before it is replaced.
        size_t diagonal = result = j * kMove;
        size_t minimum = SIZE_MAX;
        for (size_t i = 0; i < a.size(); ++i) {
            const size_t substitute = diagonal + substitution(b[j], a[i]);
            diagonal = row[i];
            result = std::min(std::min(result, diagonal) + kMove, substitute);
            row[i] = result;
            minimum = std::min(minimum, result);
        }
        // Costs never decrease from one row to the next, so once every cell of a row exceeds
        // max_cost the final result must too.
        if (minimum > max_cost) return max_cost + 1;
    }
    return result;
}

// The parameter name an unexpected keyword was most likely meant to be, as the interpreter suggests it; null if
// none is close enough.
const std::string* suggestion_for(const FunctionData& fn, PyObject* keyword) {
    Py_ssize_t size = 0;
    // A keyword that cannot be encoded as UTF-8 gets no suggestion; its error is cleared so the
    // plain unexpected-keyword message is raised instead.
    const char* text = PyUnicode_AsUTF8AndSize(keyword, &size);
    if (!text) {
        PyErr_Clear();
        return nullptr;
    }
    const std::string_view wrong(text, static_cast<size_t>(size));
    const std::string* best = nullptr;
    size_t best_distance = SIZE_MAX;
    for (const Param& p : fn.params) {
        // Only Normal and KwOnly names are candidates, and a name identical to the keyword is
        // skipped, so best_distance is at least 1 once set and best_distance - 1 cannot wrap.
        if ((p.form != Form::Normal && p.form != Form::KwOnly) || p.name == wrong) continue;
        // No more than a third of the characters involved may change, and only a closer match replaces one found.
        const size_t limit = std::min((wrong.size() + p.name.size() + 3) * kMove / 6, best_distance - 1);
        // Example: "colr" against "color" gives limit (4 + 5 + 3) * 2 / 6 = 4; trimming the shared
        // "col" and "r" leaves "" against "o", distance 2, so "color" is offered.
        const size_t distance = spelling_distance(wrong, p.name, limit);
        if (distance > limit) continue;
        // The limit already excludes ties with the best so far, so the first parameter in
        // declaration order at the smallest distance wins.
        if (!best || distance < best_distance) {
            best = &p.name;
            best_distance = distance;
        }
    }
    return best;
}
#endif

// On 3.13 and later the message gains a "Did you mean" hint when suggestion_for finds a close
// parameter; %S formats the keyword with str().
void unexpected_keyword(const FunctionData& fn, PyObject* keyword) {
#if PY_VERSION_HEX >= 0x030D0000
    if (const std::string* meant = suggestion_for(fn, keyword)) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'. Did you mean '%s'?",
                     fn.qualname.c_str(), keyword, meant->c_str());
        return;
    }
#endif
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fn.qualname.c_str(), keyword);
}

// Keyword-only values are counted because keywords are bound before this runs. Example: three
// Normal parameters, one with a default, five given and no keyword-only: "f() takes from 2 to 3
// positional arguments but 5 were given".
void too_many_positional(const FunctionData& fn, Py_ssize_t given, PyObject* const* values) {
    const size_t npos = fn.positional;
    size_t required = 0;
    for (size_t i = 0; i < npos; ++i)
        if (!fn.params[i].fallback) ++required;
    size_t given_kw = 0;
    for (size_t i = npos; i < fn.params.size(); ++i)
        if (fn.params[i].form == Form::KwOnly && values[i]) ++given_kw;
    std::string text =
        fn.qualname + "() takes " +
        (required == npos ? std::to_string(npos) : "from " + std::to_string(required) + " to " + std::to_string(npos)) +
        " positional argument" + (npos == 1 && required == npos ? "" : "s") + " but " + std::to_string(given);
    if (given_kw)
        text += " positional argument" + std::string(given == 1 ? "" : "s") + " (and " + std::to_string(given_kw) +
                " keyword-only argument" + (given_kw == 1 ? "" : "s") + ") were given";
    else
        text += std::string(given == 1 ? " was" : " were") + " given";
    call_error(text);
}

}  // namespace

struct Binder {
    // Binds a vectorcall into `call`; false with a pending TypeError (or conversion error) on failure. The steps and
    // their order are the interpreter's: positional arguments, keywords, the positional count, defaults and missing
    // arguments; then the package's conversions and exact-type tests.
    static bool bind(const FunctionData& fn, PyObject* const* args, size_t nargsf, PyObject* kwnames, Call& call) {
        // nargsf may carry the PY_VECTORCALL_ARGUMENTS_OFFSET flag; PyVectorcall_NARGS strips it
        // to the plain count.
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        const size_t count = fn.params.size();
        const size_t npos = fn.positional;
        call.fn_ = &fn;
        // Null marks a slot as unbound, which is how duplicates and missing arguments are told
        // apart; values_ borrows from args or from Param fallbacks and holds no references of its
        // own.
        std::fill_n(call.values_, count, nullptr);

        // Positional arguments.
        const size_t taken = std::min(static_cast<size_t>(nargs), npos);
        // Positional arguments past npos are not bound here; they go to *args or are reported as
        // too many after the keywords have been handled.
        for (size_t i = 0; i < taken; ++i) call.values_[i] = args[i];
        if (fn.has_varargs) {
            // taken never exceeds nargs, so extra is zero or more; e.g. five arguments with two
            // Normal parameters give a tuple of three.
            const Py_ssize_t extra = nargs - static_cast<Py_ssize_t>(taken);
            PyObject* tuple = PyTuple_New(extra);
            if (!tuple) return false;
            // PyTuple_SET_ITEM steals a reference, so each borrowed argument gets a new one first.
            for (Py_ssize_t k = 0; k < extra; ++k) PyTuple_SET_ITEM(tuple, k, Py_NewRef(args[taken + k]));
            call.rest_ = py::reinterpret_steal<py::tuple>(tuple);
        }
        // A fresh dict on every call, empty when no extra keywords arrive.
        if (fn.has_varkw) call.extra_ = py::dict();

        // Keyword arguments.
        if (kwnames) {
            const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                // Keyword values follow the positional ones in args, in kwnames order.
                PyObject* value = args[nargs + k];
                size_t found = count;
                // Linear search by name; the names of *args and **kwargs parameters cannot be
                // matched by a keyword.
                for (size_t i = 0; i < count; ++i) {
                    const Param& p = fn.params[i];
                    if ((p.form == Form::Normal || p.form == Form::KwOnly) &&
                        PyUnicode_CompareWithASCIIString(key, p.name.c_str()) == 0) {
                        found = i;
                        break;
                    }
                }
                if (found == count) {
                    if (fn.has_varkw) {
                        if (PyDict_SetItem(call.extra_.ptr(), key, value) < 0) return false;
                        continue;
                    }
                    unexpected_keyword(fn, key);
                    return false;
                }
                // A slot already filled by position or by an earlier keyword is a duplicate, e.g.
                // calling f(1, a=2) when a is the first parameter.
                if (call.values_[found]) {
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", fn.qualname.c_str(),
                                 key);
                    return false;
                }
                call.values_[found] = value;
            }
        }

        // Checked after the keywords so an unexpected or repeated keyword is reported first, and
        // so the message can count keyword-only arguments already bound.
        if (static_cast<size_t>(nargs) > npos && !fn.has_varargs) {
            too_many_positional(fn, nargs, call.values_);
            return false;
        }

        // Defaults and missing arguments.
        std::vector<std::string> missing, missing_kw;
        for (size_t i = 0; i < count; ++i) {
            const Param& p = fn.params[i];
            if (p.form != Form::Normal && p.form != Form::KwOnly) continue;
            if (call.values_[i]) continue;
            if (p.fallback) {
                // Borrowed from the Param, which lives as long as the FunctionData and so outlasts
                // the call.
                call.values_[i] = p.fallback.ptr();
            } else {
                (p.form == Form::Normal ? missing : missing_kw).push_back(p.name);
            }
        }
        // Missing positional parameters are reported before missing keyword-only ones, each
        // message naming every missing parameter of its kind at once.
        if (!missing.empty()) {
            call_error(fn.qualname + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                       (missing.size() == 1 ? "" : "s") + ": " + name_list(missing));
            return false;
        }
        if (!missing_kw.empty()) {
            call_error(fn.qualname + "() missing " + std::to_string(missing_kw.size()) +
                       " required keyword-only argument" + (missing_kw.size() == 1 ? "" : "s") + ": " +
                       name_list(missing_kw));
            return false;
        }

        // Conversions to C values, in parameter order.
        for (size_t i = 0; i < count; ++i) {
            const Param& p = fn.params[i];
            PyObject* v = call.values_[i];
            if (!v) continue;
            // Only Real parameters are converted, into reals_ at the same index; other slots of
            // reals_ are left unwritten.
            if (p.rule == Rule::Real) {
                double d = PyFloat_AsDouble(v);
                // -1.0 is also a valid result, so only a pending error marks failure.
                if (d == -1.0 && PyErr_Occurred()) return false;
                call.reals_[i] = d;
            }
        }

        // Exact-type tests, in parameter order.
        for (size_t i = 0; i < count; ++i) {
            const Param& p = fn.params[i];
            PyObject* v = call.values_[i];
            // Any, Real and Truth accept any object: Real was converted above and Truth is
            // evaluated on demand by Call::truth.
            if (!v || p.rule == Rule::Any || p.rule == Rule::Real || p.rule == Rule::Truth) continue;
            if (exact_type_ok(p.rule, v)) continue;
            // None passes where the parameter's default is None, so an optional argument can be
            // given explicitly as None.
            if (v == Py_None && p.fallback && p.fallback.is_none()) continue;
            PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %s)", p.name.c_str(),
                         expected_name(p.rule), Py_TYPE(v)->tp_name);
            return false;
        }
        return true;
    }
};

// Linear lookup by name; an unknown name throws std::logic_error rather than setting a Python
// exception.
size_t Call::index_of(std::string_view name) const {
    for (size_t i = 0; i < fn_->params.size(); ++i)
        if (fn_->params[i].name == name) return i;
    throw std::logic_error("no parameter named " + std::string(name) + " in " + fn_->qualname);
}

py::object Call::operator[](std::string_view name) const { return (*this)[index_of(name)]; }

// at() throws for an index past the parameter list; *args and **kwargs slots read from rest_ and
// extra_, other slots return a new reference to the bound object.
py::object Call::operator[](size_t index) const {
    const Param& p = fn_->params.at(index);
    if (p.form == Form::VarArgs) return rest_;
    if (p.form == Form::VarKw) return extra_;
    return py::reinterpret_borrow<py::object>(values_[index]);
}

// Meaningful only for Rule::Real parameters, the only slots bind writes into reals_.
double Call::real(std::string_view name) const { return reals_[index_of(name)]; }
bool Call::truth(std::string_view name) const { return bl::truth((*this)[name]); }
const std::string& Call::qualname() const { return fn_->qualname; }

// Module namespace first, then the current builtins; a lookup error from either dict stays
// pending, absence becomes NameError, and both end in error_already_set.
py::object Call::global(py::handle name) const {
    PyObject* found = PyDict_GetItemWithError(fn_->globals.ptr(), name.ptr());
    if (!found && !PyErr_Occurred()) {
        PyObject* builtins = PyEval_GetBuiltins();
        found = builtins ? PyDict_GetItemWithError(builtins, name.ptr()) : nullptr;
        if (!found && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    }
    if (!found) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(found);
}

// PyDict_GetItemString suppresses lookup errors, so any failure here ends as NameError.
py::object Call::global(const char* name) const {
    PyObject* found = PyDict_GetItemString(fn_->globals.ptr(), name);
    if (found) return py::reinterpret_borrow<py::object>(found);
    PyObject* builtins = PyEval_GetBuiltins();
    found = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    if (found) return py::reinterpret_borrow<py::object>(found);
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

namespace {

// No C++ exception may cross into the interpreter, so any that escapes bind or the body goes to
// detail::restore_current before null is returned.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    const FunctionData& fn = *fo->data;
    try {
        Call call;
        if (!Binder::bind(fn, args, nargsf, kwnames, call)) return nullptr;
        py::object result = fn.body(call);
        // A body returning an empty py::object yields None.
        if (!result) return py::none().release().ptr();
        return result.release().ptr();
    } catch (...) {
        detail::restore_current(PyExc_RuntimeError);
    }
    return nullptr;
}

// Untracked first so the collector never visits a half-freed object; instances of a heap type hold
// a reference to it, dropped only after the memory is freed.
void function_dealloc(PyObject* self) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(fo->dict);
    // Deleting the FunctionData releases the globals and default references it holds.
    delete fo->data;
    fo->data = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Visits the type, the attribute dict, and the globals and defaults inside FunctionData so cycles
// through them can be found.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fo->dict);
    if (fo->data) {
        Py_VISIT(fo->data->globals.ptr());
        for (const Param& p : fo->data->params) Py_VISIT(p.fallback.ptr());
    }
    return 0;
}

// Only the attribute dict is cleared here; FunctionData and its references are released in
// dealloc.
int function_clear(PyObject* self) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(fo->dict);
    return 0;
}

// Binds like a Python function: fetched through an instance it becomes a bound method, fetched
// through the class (obj null or None) it returns itself.
PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %s at %p>", fo->data->qualname.c_str(), self);
}

// Rebuilt on each access from the declared parameters; absent defaults and annotations use
// Parameter.empty, and annotations stay strings.
py::object build_signature(const FunctionData& fn) {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list params;
    for (const Param& p : fn.params) {
        const char* kind = p.form == Form::Normal    ? "POSITIONAL_OR_KEYWORD"
                           : p.form == Form::VarArgs ? "VAR_POSITIONAL"
                           : p.form == Form::KwOnly  ? "KEYWORD_ONLY"
                                                     : "VAR_KEYWORD";
        py::dict kw;
        kw["default"] = p.fallback ? p.fallback : empty;
        kw["annotation"] = p.annotation.empty() ? empty : py::str(p.annotation);
        params.append(Parameter(p.name, Parameter.attr(kind), **kw));
    }
    py::dict kw;
    kw["return_annotation"] =
        fn.returns.empty() ? py::object(inspect.attr("Signature").attr("empty")) : py::object(py::str(fn.returns));
    return inspect.attr("Signature")(params, **kw);
}

// Errors from importing inspect or building the signature become a pending Python exception and a
// null result.
PyObject* get_signature(PyObject* self, void*) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    try {
        return build_signature(*fo->data).release().ptr();
    } catch (...) {
        detail::restore_current(PyExc_RuntimeError);
        return nullptr;
    }
}

// __signature__ is the attribute inspect.signature reads; __dict__ uses the generic accessors over
// the dict field.
PyGetSetDef function_getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Read-only offset members tell the interpreter where the vectorcall pointer and the instance dict
// live in a type made by PyType_FromSpec.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_call routes ordinary calls through the same vectorcall pointer.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// METHOD_DESCRIPTOR lets the interpreter call a method looked up on an instance directly with the
// instance as first argument, without creating a bound method object.
PyType_Spec function_spec = {
    "brimlet.function",
    sizeof(FunctionObject),
    0,
    // Made only by make_function: an instance from type(f)() would have no parameters or body.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

PyTypeObject* function_type() {
    // One type per shared library, made on first use and kept for the life of the process.
    static PyObject* type = nullptr;
    if (!type) {
        // On failure type stays null, so the next call tries again.
        type = PyType_FromSpec(&function_spec);
        if (!type) throw py::error_already_set();
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

// Copies the declaration into a heap FunctionData, checks it against the interpreter's parameter
// rules, then creates the object and fills the attributes Python functions carry. Until data is
// released to the object, unique_ptr frees it on a throw; afterwards dealloc does.
py::object make_function(py::module_ owner, Def def, const std::string& qualprefix) {
    auto data = std::make_unique<FunctionData>();
    data->name = def.name;
    data->qualname = qualprefix.empty() ? def.name : qualprefix + "." + def.name;
    data->params = std::move(def.params);
    data->returns = std::move(def.returns);
    data->body = std::move(def.body);
    // Call::global resolves names in this namespace before builtins.
    data->globals = owner.attr("__dict__");
    // kMaxParams bounds the per-parameter slots that bind fills in Call.
    if (data->params.size() > Call::kMaxParams) throw std::logic_error(data->qualname + ": too many parameters");

    // The declaration must be one the interpreter would compile.
    auto refuse = [&](const std::string& why) { throw std::logic_error(data->qualname + ": " + why); };
    bool seen_star = false, seen_default = false;
    py::list defaults;
    py::dict kwdefaults;
    py::dict annotations;
    for (size_t i = 0; i < data->params.size(); ++i) {
        const Param& p = data->params[i];
        // Set by the previous iteration's VarKw case, so any parameter after **kwargs is refused;
        // i - 1 is valid because has_varkw is still false at i = 0.
        if (data->has_varkw) refuse("parameter after **" + data->params[i - 1].name);
        for (size_t j = 0; j < i; ++j)
            if (data->params[j].name == p.name) refuse("duplicate parameter " + p.name);
        switch (p.form) {
            case Form::Normal:
                // seen_star is set by *args or by any keyword-only parameter.
                if (seen_star) refuse("positional parameter after *");
                // Example: (a=1, b) is refused, as the interpreter refuses it.
                if (seen_default && !p.fallback) refuse("parameter without a default after one with a default");
                seen_default = seen_default || p.fallback;
                ++data->positional;
                // Defaults are collected in declaration order for __defaults__.
                if (p.fallback) defaults.append(p.fallback);
                break;
            case Form::VarArgs:
                if (data->has_varargs) refuse("a second *args");
                seen_star = true;
                data->has_varargs = true;
                break;
            case Form::KwOnly:
                seen_star = true;
                if (p.fallback) kwdefaults[py::str(p.name)] = p.fallback;
                break;
            case Form::VarKw:
                data->has_varkw = true;
                break;
        }
        if (!p.annotation.empty()) annotations[py::str(p.name)] = py::str(p.annotation);
    }
    if (!data->returns.empty()) annotations["return"] = py::str(data->returns);

    PyTypeObject* tp = function_type();
    // PyObject_GC_New leaves the fields uninitialised, so dict is nulled before ownership moves to
    // fn, letting dealloc run if PyDict_New fails.
    auto* fo = PyObject_GC_New(FunctionObject, tp);
    if (!fo) throw py::error_already_set();
    fo->vectorcall = function_vectorcall;
    fo->dict = nullptr;
    fo->data = data.release();
    py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(fo));
    fo->dict = PyDict_New();
    if (!fo->dict) throw py::error_already_set();
    // Tracked only once every field is set, so traverse never sees a partial object.
    PyObject_GC_Track(fn.ptr());

    // These attributes are copies for introspection; binding reads FunctionData, so assigning
    // __defaults__ or __kwdefaults__ later does not change calls.
    py::dict attrs = py::reinterpret_borrow<py::dict>(fo->dict);
    attrs["__name__"] = py::str(fo->data->name);
    attrs["__qualname__"] = py::str(fo->data->qualname);
    attrs["__module__"] = owner.attr("__name__");
    attrs["__doc__"] = def.doc.empty() ? py::object(py::none()) : py::object(py::str(def.doc));
    attrs["__defaults__"] = defaults.empty() ? py::object(py::none()) : py::object(py::tuple(defaults));
    attrs["__kwdefaults__"] = kwdefaults.empty() ? py::object(py::none()) : py::object(kwdefaults);
    attrs["__annotations__"] = annotations;
    return fn;
}

py::object def(py::module_ m, Def d) {
    // The name is copied first because d is moved into make_function.
    std::string name = d.name;
    py::object fn = make_function(m, std::move(d));
    m.attr(name.c_str()) = fn;
    return fn;
}

// Builds an ordinary class with type(name, (), ns), so object is its only base; each method's
// qualname takes the class name as prefix and function_get binds it to instances. attrs are copied
// after __module__, __qualname__ and __doc__ and can override them, and a method of the same name
// overrides an attrs entry.
py::object make_class(py::module_ m, const std::string& name, const std::string& doc, std::vector<Def> methods,
                      py::dict attrs) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    if (!doc.empty()) ns["__doc__"] = py::str(doc);
    for (auto item : attrs) ns[item.first] = item.second;
    for (Def& d : methods) {
        std::string mname = d.name;
        ns[py::str(mname)] = make_function(m, std::move(d), name);
    }
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type(py::str(name), py::tuple(), ns);
    m.attr(name.c_str()) = cls;
    return cls;
}

}  // namespace bl
