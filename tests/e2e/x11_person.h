// What a person at the X server sees and does: windows by title, their state,
// the close button. Kept apart so Xlib's macros stay out of the tests.
#pragma once

#include <chrono>
#include <string>

namespace vanto_ai {

using XWindowId = unsigned long;

// Xlib's default error handler ends the process, and a window destroyed
// between a listing and a look at it gives an error. Installed once, the
// handler makes such a window read as not there; other errors are printed.
void tolerate_vanished_windows();

class X11Person {
public:
    X11Person();
    ~X11Person();
    X11Person(const X11Person&) = delete;
    X11Person& operator=(const X11Person&) = delete;

    bool ok() const { return display_ != nullptr; }
    XWindowId root();
    // The top-level window with exactly this title, or 0.
    XWindowId find(const std::string& title);
    XWindowId wait_for(const std::string& title, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool viewable(XWindowId w);
    bool urgent(XWindowId w);
    // The window manager's close request (WM_DELETE_WINDOW), as a close button sends it.
    void request_close(XWindowId w);
    void size(XWindowId w, int& width, int& height);
    // A left click at (x, y) inside the window, raised first, as a person's
    // mouse makes it (a real input event, so pages see a user gesture).
    bool click(XWindowId w, int x, int y);

private:
    void* display_;
};

}  // namespace vanto_ai
