#include "brimlet/x_display.hpp"

#ifdef __linux__
#include <dlfcn.h>

namespace bl {

namespace {

constexpr int kParseError = 5;    // XCB_CONN_CLOSED_PARSE_ERR
constexpr int kNoSuchScreen = 6;  // XCB_CONN_CLOSED_INVALID_SCREEN

}  // namespace

XConnection::XConnection() {
    void* lib = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);  // kept loaded: the back end loads it too
    if (!lib) return;
    auto connect = reinterpret_cast<void* (*)(const char*, int*)>(dlsym(lib, "xcb_connect"));
    auto has_error = reinterpret_cast<int (*)(void*)>(dlsym(lib, "xcb_connection_has_error"));
    auto get_setup = reinterpret_cast<const void* (*)(void*)>(dlsym(lib, "xcb_get_setup"));
    auto screens = reinterpret_cast<int (*)(const void*)>(dlsym(lib, "xcb_setup_roots_length"));
    disconnect_ = reinterpret_cast<void (*)(void*)>(dlsym(lib, "xcb_disconnect"));
    if (!connect || !has_error || !get_setup || !screens || !disconnect_) return;
    int screen = 0;
    connection_ = connect(nullptr, &screen);
    error_ = has_error(connection_);
    // The X library that the back ends open the display with refuses a screen that the server does not have.
    if (!error_ && screen >= screens(get_setup(connection_))) error_ = kNoSuchScreen;
}

XConnection::~XConnection() {
    if (connection_) disconnect_(connection_);
}

std::string XConnection::failure(const std::string& display) const {
    if (!connection_) return "the X client library libxcb.so.1 is not installed";
    if (error_ == kParseError) return "DISPLAY " + display + " is not an X display name";
    if (error_ == kNoSuchScreen) return "the X display " + display + " (DISPLAY) has no such screen";
    return "the X display " + display + " (DISPLAY) cannot be reached";
}

}  // namespace bl
#endif
