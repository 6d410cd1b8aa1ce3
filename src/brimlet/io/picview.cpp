// brimlet.io.picview: shows device, host, tensor and nvImageCodec images in OpenCV windows whose titles say what
// was shown, and turns the Esc key into KeyboardInterrupt so that a viewing loop can be left from the window.
#include <algorithm>
#include <brimlet/native.hpp>
#include <brimlet/x_display.hpp>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

namespace {

namespace py = pybind11;
using bl::arg;
using bl::Call;
using bl::Rule;
using bl::XConnection;

const char* const kPicviewDoc =
    "Show an image in an OpenCV window and poll the keyboard for one millisecond.\n"
    "\n"
    "Args:\n"
    "    title: window title; the window is named title + \" - \" + what was shown (input kind, channel\n"
    "        order, element type), so each kind of input gets its own window.\n"
    "    image: device (CuPy) or host (NumPy) array, PyTorch tensor or nvImageCodec image, height x width x\n"
    "        channels.\n"
    "    scale: size factor; any value other than 1.0 resizes the image as float32 before it is shown.\n"
    "    is_rgb: the channels are R, G, B rather than B, G, R.\n"
    "\n"
    "Raises:\n"
    "    KeyboardInterrupt: the Esc key was pressed in a window; the windows stay open.\n"
    "    ValueError: the image is of no supported kind or element type; every window is closed first.\n"
    "    RuntimeError: no window can be opened (no display, or one that cannot be reached or used).\n";

// Where no window can open, OpenCV's window back end ends the whole process (Qt aborts), so picview finds out first
// and raises instead. On Linux a window needs an X display that answers or a Wayland display that the back end can
// use. Once a window has been shown the back end holds its own connection, and the check is not made again.
bool window_shown = false;

#ifdef __linux__
// Whether OpenCV's window back end can open a window: asked of a child interpreter, since where it cannot the
// back end ends the process. The child shows and closes one window.
const char* const kWindowProbe =
    "import sys\n"
    "sys.path[:] = sys.argv[1:]\n"
    "import cv2\n"
    "cv2.namedWindow('picview')\n"
    "cv2.waitKey(1)\n"
    "cv2.destroyAllWindows()\n";

bool backend_opens_a_window() {
    py::object sys = py::module_::import("sys");
    py::object executable = sys.attr("executable");
    if (!bl::truth(executable)) return false;
    py::list command;
    command.append(executable);
    command.append("-c");
    command.append(kWindowProbe);
    for (py::handle entry : sys.attr("path"))
        if (PyUnicode_Check(entry.ptr())) command.append(entry);
    py::object subprocess = py::module_::import("subprocess");
    py::dict kw;
    for (const char* stream : {"stdin", "stdout", "stderr"}) kw[stream] = subprocess.attr("DEVNULL");
    kw["timeout"] = 60;
    try {
        py::object done = subprocess.attr("run")(command, **kw);
        return py::object(done.attr("returncode")).equal(py::int_(0));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // an interrupt of the user still interrupts
        return false;                            // no interpreter to ask, or no answer in time
    }
}

std::string env_text(const char* value) {
    py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(value));
    if (!text) throw py::error_already_set();
    return bl::repr_text(text);
}

// OpenCV's window back end is a Qt of its own, whose plugin folder holds the xcb platform only, and Qt ends the
// process when no platform that QT_QPA_PLATFORM names loads. Qt reads the value as names separated by ";", tried in
// order, each in any letter case and with its options after a ":"; an empty value counts as unset, which on Linux
// always ends with xcb.
bool qt_platform_has_xcb(const char* value) {
    if (!value || !*value) return true;
    const std::string names(value);
    size_t start = 0;
    while (true) {
        const size_t end = std::min(names.find(';', start), names.size());
        const std::string entry = names.substr(start, end - start);
        std::string name = entry.substr(0, entry.find(':'));
        for (char& ch : name)  // as Qt lowers a Latin-1 text: whatever the process locale, only A to Z change
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (name == "xcb") return true;
        if (end == names.size()) return false;
        start = end + 1;
    }
}
#endif

// Raises RuntimeError unless a window can be opened. What it returns is kept until the window has been shown.
std::unique_ptr<XConnection> check_display() {
    std::unique_ptr<XConnection> x;
#ifdef __linux__
    if (window_shown) return x;
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (display && !*display) display = nullptr;
    if (wayland && !*wayland) wayland = nullptr;
    if (!display && !wayland)
        bl::raise(PyExc_RuntimeError,
                  "picview cannot open a window: there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    std::string why = "DISPLAY is not set";
    if (display) {
        x = std::make_unique<XConnection>();
        if (x->usable()) {
            const char* platform = std::getenv("QT_QPA_PLATFORM");
            if (!qt_platform_has_xcb(platform))
                bl::raise(PyExc_RuntimeError, "picview cannot open a window: QT_QPA_PLATFORM " + env_text(platform) +
                                                  " names no platform that OpenCV's window back end has (it has xcb "
                                                  "only)");
            return x;
        }
        why = x->failure(env_text(display));
    }
    if (wayland) {
        if (backend_opens_a_window()) return x;
        why = "OpenCV's window back end cannot open a window on the Wayland display " + env_text(wayland) +
              " (WAYLAND_DISPLAY), and " + why;
    }
    bl::raise(PyExc_RuntimeError, "picview cannot open a window: " + why);
#else
    return x;
#endif
}

// Steps of one display; the caller decides what a failure does to the windows.
void show(const Call& c) {
    py::object image = c["image"];
    const double scale = c.real("scale");

    std::string sufix;
    bool from_tensor = false;
    if (py::isinstance(image, c.global("cp").attr("ndarray"))) {
        sufix = " (Cupy";
    } else if (py::isinstance(image, c.global("np").attr("ndarray"))) {
        sufix = " (Numpy";
        image = c.global("to_cupy")(image);
    } else if (py::isinstance(image, c.global("torch").attr("Tensor"))) {
        // tensors arrive in R, G, B order whatever is_rgb says
        sufix = " (Torch";
        from_tensor = true;
        image = c.global("to_cupy")(image);
        image = c.global("rgb_to_bgr")(image);
    } else if (py::isinstance(image, c.global("nvimgcodec").attr("Image"))) {
        sufix = " (nvimgcodec";
        image = c.global("to_cupy")(image);
    } else {
        PyErr_Format(PyExc_ValueError, "Invalid image type: %S", Py_TYPE(image.ptr()));
        throw py::error_already_set();
    }

    if (!(scale == 1.0)) {  // NaN too
        image = c.global("to_float32")(image);
        py::dict kw;
        kw["fx"] = py::float_(scale);
        kw["fy"] = py::float_(scale);
        kw["interpolation"] = py::int_(2);
        image = c.global("resize")(image, py::none(), **kw);
    }

    if (c.truth("is_rgb")) {  // tested here, so a failure closes the windows
        sufix += " / RGB";
        if (!from_tensor) image = c.global("rgb_to_bgr")(image);
    } else {
        sufix += " / BGR";
    }

    image = c.global("to_numpy")(image);

    py::object np = c.global("np");
    py::object dtype = image.attr("dtype");
    const char* const tags[][2] = {{"uint8", " / UINT8"},
                                   {"uint16", " / UINT16"},
                                   {"float16", " / FLOAT16"},
                                   {"float32", " / FLOAT32"},
                                   {"float64", " / FLOAT64"}};
    for (const auto& [type, tag] : tags) {
        if (dtype.equal(np.attr(type))) {
            sufix += tag;
            break;
        }
    }
    sufix += ")";

    image = c.global("to_uint8")(image);

    py::object cv2 = c.global("cv2");
    py::object title = c["title"] + py::str(" - " + sufix);
    // OpenCV takes the title as a C string of UTF-8 without checking that it is one: a lone surrogate crashed it,
    // and a NUL would cut the title short, showing the image in another title's window.
    bl::check_c_text(title, "embedded null character");
    auto display = check_display();
    cv2.attr("imshow")(title, image);
    window_shown = true;
    display.reset();
    py::object key = cv2.attr("waitKey")(1);
    if ((key & py::int_(255)).equal(py::int_(27))) bl::raise_class(PyExc_KeyboardInterrupt);
}

// Closes every window before an Exception leaves picview; a failure to close takes its place, with the first
// error as its context.
void close_windows(const Call& c, const py::object& failure) {
    try {
        c.global("cv2").attr("destroyAllWindows")();
    } catch (py::error_already_set& closing) {
        if (!failure.is_none()) PyException_SetContext(closing.value().ptr(), failure.inc_ref().ptr());
        throw;
    }
}

py::object picview(Call& c) {
    try {
        show(c);
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt (Esc or the user) and other non-Exceptions leave the windows as they are
        if (!e.matches(PyExc_Exception)) throw;
        close_windows(c, e.value());
        throw;
    } catch (std::exception&) {
        // a C++ failure becomes an Exception at the boundary, so it closes the windows too
        close_windows(c, py::none());
        throw;
    }
    return py::none();
}

py::object waitkey(Call& c) {
    py::object key = c.global("cv2").attr("waitKey")(c["delay"]);
    if (!key.is_none() && !PyLong_Check(key.ptr())) {
        // the interpreter's own formatting: a type name cut inside a character still makes a readable message
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "int", Py_TYPE(key.ptr())->tp_name);
        throw py::error_already_set();
    }
    return key;
}

py::object destroy_all_windows(Call& c) { return c.global("cv2").attr("destroyAllWindows")(); }

void body(py::module_ m) {
    bl::import_as(m, "cupy", "cp");
    bl::import_as(m, "cv2", "cv2");
    bl::import_as(m, "numpy", "np");
    bl::import_as(m, "torch", "torch");
    bl::from_import(m, "nvidia", {"nvimgcodec"});
    bl::from_import(m, "..color.bgr", {"rgb_to_bgr"});
    bl::from_import(m, "..transform.resize", {"resize"});
    bl::from_import(m, "..utils.dlpack", {"to_cupy", "to_numpy"});
    bl::from_import(m, "..utils.valuekinds", {"to_float32", "to_uint8"});

    bl::def(m, {"picview",
                {arg("title", "str", Rule::Str), arg("image", "np.ndarray | cp.ndarray | nvimgcodec.Image"),
                 arg("scale", "float", Rule::Real).def(1.0), arg("is_rgb", "bool", Rule::Truth).def(false)},
                "None",
                kPicviewDoc,
                picview});
    bl::def(m, {"waitkey",
                {arg("delay", "int", Rule::Int)},
                "int",
                "Wait for a pressed key.\n"
                "\n"
                "Args:\n"
                "    delay: milliseconds to wait; 0 or less waits until a key is pressed.\n"
                "\n"
                "Returns:\n"
                "    The code of the pressed key, or -1 when none was pressed in time.\n",
                waitkey});
    bl::def(m, {"destroy_all_windows", {}, "None", "Destroy all windows.", destroy_all_windows});
}

}  // namespace

BRIMLET_MODULE(picview, body)
