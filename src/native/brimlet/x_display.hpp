// Whether the X display named by DISPLAY answers, asked before a window toolkit that ends the process on a display
// it cannot use (Qt aborts) is given the chance.
#pragma once

#include <string>

namespace bl {

#ifdef __linux__
// A connection to the X display named by DISPLAY, made by the X client library itself (libxcb, through which OpenCV's
// back ends reach X, loaded at run time so that nothing needs it to start): it reads the name and the X authority
// file and completes the connection set-up exactly as they will. It stays open while the object lives, so that a
// server which ends with its last client is still there when the toolkit connects.
class XConnection {
  public:
    XConnection();
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    bool usable() const { return connection_ && error_ == 0; }
    // Why not, for an error text; `display` is DISPLAY as the interpreter shows it.
    std::string failure(const std::string& display) const;

  private:
    void* connection_ = nullptr;
    void (*disconnect_)(void*) = nullptr;
    int error_ = 0;
};
#else
class XConnection {};  // elsewhere every window opens without a display server to ask
#endif

}  // namespace bl
