// Whole-file reads and writes.
#include "brimlet/native.hpp"

namespace bl {

using namespace pybind11::literals;

namespace {
py::object builtin_open() { return py::module_::import("builtins").attr("open"); }
}  // namespace

py::object with_open(const py::object& path, const char* mode, const std::function<py::object(py::object& f)>& use) {
    py::object f = builtin_open()(path, mode);
    py::object result;
    try {
        result = use(f);
        f.attr("close")();
    } catch (...) {
        try {
            f.attr("close")();
        } catch (py::error_already_set&) {
            // the first error is the one to report
        }
        throw;
    }
    return result;
}

namespace {
void put_bytes(const py::object& path, const py::object& data) {
    with_open(path, "wb", [&](py::object& f) { return f.attr("write")(data); });
}

void remove_quietly(const py::object& os, const py::object& name) {
    try {
        os.attr("remove")(name);
    } catch (py::error_already_set&) {
        // the failure being reported matters more than a file left over
    }
}

// An OSError of the write that names one of our own names, or none, is made to name the caller's path. One
// without an errno (a library's own text) is left as it is: the interpreter would show its file name as "[Errno
// None] None".
void name_path(py::error_already_set& e, const py::object& path, std::initializer_list<py::handle> ours) {
    if (!e.matches(PyExc_OSError)) return;
    py::object value = e.value();
    if (value.attr("errno").is_none()) return;
    py::object named = value.attr("filename");
    bool own = named.is_none();
    for (py::handle name : ours) own = own || named.equal(name);
    if (!own) return;
    value.attr("filename") = path;
    value.attr("filename2") = py::none();
}

// A device, a pipe or a folder has no old content to keep and cannot be replaced: written, or refused, as open()
// writes it. A writer that cannot write a stream (a library that seeks back in its file) writes a scratch file in the
// temporary folder, which is then copied.
void write_directly(const py::object& os, const py::object& path, const Fill& fill, bool streams,
                    const py::str& suffix) {
    try {
        if (streams) {
            fill(path);
            return;
        }
        py::tuple made = py::module_::import("tempfile").attr("mkstemp")("suffix"_a = suffix);
        os.attr("close")(made[0]);
        py::object content;
        try {
            fill(made[1]);
            content = read_bytes(made[1]);
        } catch (py::error_already_set& e) {
            remove_quietly(os, made[1]);
            name_path(e, path, {made[1]});
            throw;
        } catch (...) {
            remove_quietly(os, made[1]);
            throw;
        }
        os.attr("remove")(made[1]);
        put_bytes(path, content);
    } catch (py::error_already_set& e) {
        name_path(e, path, {});
        throw;
    }
}

// Where no scratch file can be made beside the target (a folder without write permission holding a writable
// file), the target is written in place; a failure puts its old bytes back where they could be read first.
void write_in_place(const py::object& real, const Fill& fill) {
    py::object old;
    try {
        old = read_bytes(real);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    try {
        fill(real);
    } catch (...) {
        if (old) {
            try {
                put_bytes(real, old);
            } catch (py::error_already_set&) {
                // the failed write is the error to report
            }
        }
        throw;
    }
}

void write_content(const py::object& path, const Fill& fill, bool streams, const py::str& prefix,
                   const py::str& suffix) {
    py::object os = py::module_::import("os");
    py::object stat = py::module_::import("stat");
    py::object real = os.attr("path").attr("realpath")(path);
    py::object st;
    try {
        st = os.attr("stat")(real);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;  // nothing there yet, or nothing reachable: the write says which
    }
    // A link that does not resolve to a name (a loop) is left to open() to refuse, not replaced.
    const bool direct =
        st ? !truth(stat.attr("S_ISREG")(st.attr("st_mode"))) : truth(os.attr("path").attr("islink")(real));
    if (direct) {
        write_directly(os, path, fill, streams, suffix);
        return;
    }

    py::object folder = os.attr("path").attr("dirname")(real);
    py::object scratch;
    for (int attempt = 0;; ++attempt) {
        py::str name = prefix + os.attr("urandom")(8).attr("hex")() + suffix;
        py::object candidate = os.attr("path").attr("join")(folder, name);
        try {
            builtin_open()(candidate, "xb").attr("close")();
            scratch = candidate;
            break;
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileExistsError) && attempt < 100) continue;
            if (e.matches(PyExc_PermissionError)) {
                try {
                    write_in_place(real, fill);
                } catch (py::error_already_set& failed) {
                    name_path(failed, path, {real});
                    throw;
                }
                return;
            }
            name_path(e, path, {candidate});
            throw;
        }
    }

    try {
        fill(scratch);
        // On disk before it takes the target's place, so that a crash cannot leave an empty file under the name.
        with_open(scratch, "r+b", [&](py::object& f) { return os.attr("fsync")(f); });
        if (st) {
            // The owner first: a change of owner may clear the set-user-ID bits that the mode then restores.
            if (py::hasattr(os, "chown")) {
                try {
                    os.attr("chown")(scratch, st.attr("st_uid"), st.attr("st_gid"));
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_OSError)) throw;  // not ours to give away: the writer keeps it
                }
            }
            os.attr("chmod")(scratch, stat.attr("S_IMODE")(st.attr("st_mode")));
        }
        // A file with other hard links is replaced, not rewritten: its other names keep the old image, and a
        // failure cannot cost any of them their content.
        os.attr("replace")(scratch, real);
    } catch (py::error_already_set& e) {
        remove_quietly(os, scratch);
        name_path(e, path, {scratch, real});
        throw;
    } catch (...) {
        remove_quietly(os, scratch);
        throw;
    }
}
}  // namespace

py::bytes read_bytes(const py::object& path) {
    return with_open(path, "rb", [](py::object& f) { return f.attr("read")(); });
}
py::str read_text(const py::object& path) {
    return with_open(path, "r", [](py::object& f) { return f.attr("read")(); });
}

void write_file(const py::object& path, const Fill& fill, const py::str& prefix, const py::str& suffix) {
    write_content(path, fill, false, prefix, suffix);
}

void write_bytes(const py::object& path, const py::object& data) {
    write_content(
        path, [&](const py::object& name) { put_bytes(name, data); }, true, py::str(".brimlet-"), py::str(".tmp"));
}

}  // namespace bl
