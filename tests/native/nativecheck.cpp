// A test-only module that declares one function for each rule of the native layer.
#include <brimlet/native.hpp>

namespace {

namespace py = pybind11;
using bl::arg;
using bl::Call;
using bl::Rule;

// Declarations the interpreter would not compile, by name; declare() refuses each.
bl::Def bad_declaration(const std::string& kind) {
    // All of these share a body returning None; the declarations differ only in their parameters.
    auto nothing = [](Call&) { return py::none(); };
    if (kind == "default order") return {"f", {arg("a").def(1), arg("b")}, "", "", nothing};
    if (kind == "duplicate") return {"f", {arg("a"), bl::kwonly("a")}, "", "", nothing};
    if (kind == "after **") return {"f", {bl::varkw("kw"), bl::kwonly("a")}, "", "", nothing};
    if (kind == "two *") return {"f", {bl::varargs("a"), bl::varargs("b")}, "", "", nothing};
    if (kind == "positional after *") return {"f", {bl::kwonly("a"), arg("b")}, "", "", nothing};
    std::vector<bl::Param> many;
    // Builds one parameter more than kMaxParams, named p0, p1, and so on; insert puts the 'p' in
    // front of each number.
    for (size_t i = 0; i <= Call::kMaxParams; ++i) many.push_back(arg(std::to_string(i).insert(0, 1, 'p')));
    return {"f", std::move(many), "", "", nothing};
}

void body(py::module_ m) {
    // NATIVECHECK_MODE makes the body fail ("fail": raises; "missing": imports a name that is not there) or import
    // a submodule that is in sys.modules but not yet an attribute of its package ("ghost").
    std::string mode = py::str(py::module_::import("os").attr("environ").attr("get")("NATIVECHECK_MODE", ""));
    // Relative import from the sibling module helper, binding VALUE twice, once under its own name
    // and once as ALIAS.
    bl::from_import(m, ".helper", {"VALUE", "VALUE as ALIAS"});
    if (mode == "missing") bl::from_import(m, ".helper", {"MISSING"});
    // "." imports the package itself, so ghost can only be found through import_from's sys.modules
    // fallback.
    if (mode == "ghost") bl::from_import(m, ".", {"ghost"});
    // Binds the leaf os.path as osp, not the top-level os.
    bl::import_as(m, "os.path", "osp");

    // Exact types, None only where the default is None.
    bl::def(m, {"exact",
                {arg("s", "str", Rule::Str), arg("b", "bytes", Rule::Bytes).def_none(),
                 arg("i", "int", Rule::Int).def(3), arg("l", "list", Rule::List).def_none(),
                 arg("t", "tuple", Rule::Tuple).def(py::make_tuple(1, 2)), arg("d", "dict", Rule::Dict).def_none()},
                "str",
                "Exact types.",
                [](Call& c) { return py::make_tuple(c["s"], c["b"], c["i"], c["l"], c["t"], c["d"]); }});
    // Binding order: arity, then real conversions, then exact types.
    bl::def(m, {"order",
                {arg("n", "int", Rule::Int), arg("x", "float", Rule::Real), arg("y", "float", Rule::Real).def(0.5),
                 arg("flag", "bool", Rule::Truth).def(false)},
                "tuple",
                "",
                [](Call& c) { return py::make_tuple(c["n"], c.real("x"), c.real("y"), c.truth("flag")); }});
    // Names as the package uses them, for the interpreter's own wording of binding errors.
    bl::def(m, {"keywords",
                {arg("image"), arg("crop_size", "int", Rule::Int).def(512), arg("max_num", "int", Rule::Int).def(0),
                 bl::kwonly("model_path"), bl::kwonly("metric", "str", Rule::Str).def("default")},
                "",
                "",
                [](Call& c) { return py::make_tuple(c["image"], c["crop_size"], c["max_num"], c["model_path"]); }});
    bl::def(m, {"star",
                {arg("a"), bl::varargs("args"), bl::kwonly("k", "int", Rule::Int).def(1), bl::varkw("kwargs")},
                "",
                "Star.",
                [](Call& c) { return py::make_tuple(c["a"], c.rest(), c["k"], c.extra()); }});
    // Globals at call time.
    bl::def(m, {"call_global", {arg("name", "str", Rule::Str)}, "", "", [](Call& c) {
                    // The global is looked up when the function is called, then called with no
                    // arguments.
                    return c.global(c["name"].cast<std::string>().c_str())();
                }});
    bl::def(m, {"checked", {arg("ok")}, "", "", [](Call& c) {
                    // Runs the same condition with and without a message. The second check is
                    // reached only when the first passes.
                    bl::check([&] { return c["ok"].cast<bool>(); }, "not ok");
                    bl::check([&] { return c["ok"].cast<bool>(); });
                    return py::str("passed");
                }});
    bl::def(m, {"printed", {arg("text")}, "", "", [](Call& c) {
                    // Writes the text and 1 to sys.stdout, then "err" to sys.stderr.
                    bl::print({c["text"], py::int_(1)});
                    bl::print_err({py::str("err")});
                    return py::none();
                }});
    // Rethrows the caught error_already_set unchanged, so the Python exception must survive the
    // round trip through C++.
    bl::def(m, {"reraise", {arg("fn")}, "", "", [](Call& c) -> py::object {
                    try {
                        return c["fn"]();
                    } catch (py::error_already_set&) {
                        throw;
                    }
                }});
    bl::def(m, {"wrap", {arg("fn")}, "", "", [](Call& c) -> py::object {
                    try {
                        return c["fn"]();
                    } catch (py::error_already_set& e) {
                        // Gives a RuntimeError of "wrapped: " plus the original text, with the
                        // original exception as its context. raise_during throws, so no return
                        // follows.
                        bl::raise_during(e, PyExc_RuntimeError, "wrapped: " + bl::text_of(e));
                    }
                }});
    // KeyboardInterrupt is raised as a class with no arguments.
    bl::def(m, {"interrupt", {}, "", "", [](Call&) -> py::object { bl::raise_class(PyExc_KeyboardInterrupt); }});
    // A plain std::exception thrown from a body; the next function throws a value of no exception
    // type at all.
    bl::def(m, {"cpp_error", {}, "", "", [](Call&) -> py::object { throw std::runtime_error("from C++"); }});
    bl::def(m, {"odd_error", {}, "", "", [](Call&) -> py::object { throw 42; }});
    bl::def(m, {"declare", {arg("kind", "str", Rule::Str)}, "", "", [](Call& c) {
                    // Each call uses a new, empty module, so the refused declarations never touch
                    // this one.
                    auto scratch = py::reinterpret_steal<py::module_>(PyModule_New("scratch"));
                    return bl::make_function(scratch, bad_declaration(py::str(c["kind"])));
                }});
    bl::def(m, {"read", {arg("path")}, "", "", [](Call& c) -> py::object { return bl::read_bytes(c["path"]); }});
    bl::def(m, {"write", {arg("path"), arg("data")}, "", "", [](Call& c) -> py::object {
                    bl::write_bytes(c["path"], c["data"]);
                    return py::none();
                }});
    bl::def(m, {"write_with", {arg("path"), arg("fill")}, "", "", [](Call& c) -> py::object {
                    py::object fill = c["fill"];
                    // fill is called with each name write_file passes; ".w-" and ".x" are passed
                    // through as given.
                    bl::write_file(
                        c["path"], [&](const py::object& name) { fill(name); }, py::str(".w-"), py::str(".x"));
                    return py::none();
                }});
    bl::make_class(m, "Box", "A box.",
                   {{"__init__",
                     {arg("self"), arg("value", "int", Rule::Int).def(0)},
                     "None",
                     "Make a box.",
                     [](Call& c) {
                         // __init__ stores value on the instance, and get reads it back.
                         c["self"].attr("value") = c["value"];
                         return py::none();
                     }},
                    {"get", {arg("self")}, "int", "The value.", [](Call& c) { return c["self"].attr("value"); }}});
    // Raised last, after every definition and import has already succeeded.
    if (mode == "fail") bl::raise(PyExc_RuntimeError, "body failed");
}

}  // namespace

BRIMLET_MODULE(nativecheck, body)
