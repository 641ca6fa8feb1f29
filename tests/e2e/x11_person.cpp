/*
 * Drives the X server the way a person at it would, through one Xlib connection opened in the
 * constructor and closed in the destructor. find lists the root window's children and matches a
 * title against WM_NAME or the UTF-8 _NET_WM_NAME, and wait_for polls find until a deadline.
 * viewable, urgent and size read a window's state, request_close sends the window manager's delete
 * message, and click hands real input to xdotool. Queries call XSync first, so requests sent
 * earlier are processed before the answer is read.
 */
#include "x11_person.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace vanto_ai {
namespace {
Display* dpy(void* p) { return static_cast<Display*>(p); }

// Returning 0 lets Xlib carry on. These three codes are what a window destroyed between listing
// and looking produces, so they stay quiet.
int on_x_error(Display*, XErrorEvent* error) {
    if (error->error_code != BadWindow && error->error_code != BadDrawable && error->error_code != BadMatch)
        std::fprintf(stderr, "X error %d (request %d)\n", error->error_code, error->request_code);
    return 0;
}
}  // namespace

void tolerate_vanished_windows() {
    static std::once_flag once;
    // The handler is process-wide, so call_once installs it just once even if several X11Person
    // objects are built at the same time.
    std::call_once(once, [] { XSetErrorHandler(on_x_error); });
}

// The comma operator installs the handler before XOpenDisplay, so errors from the very first
// request already go through it. display_ is null when no display opens, which ok() reports.
X11Person::X11Person() : display_((tolerate_vanished_windows(), XOpenDisplay(nullptr))) {}
X11Person::~X11Person() {
    if (display_) XCloseDisplay(dpy(display_));
}

XWindowId X11Person::root() { return DefaultRootWindow(dpy(display_)); }

XWindowId X11Person::find(const std::string& title) {
    Display* d = dpy(display_);
    ::Window root_window = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned int n = 0;
    XWindowId found = 0;
    XSync(d, False);
    // On failure XQueryTree allocates no children list and the search reports 0.
    if (!XQueryTree(d, root_window, &root_window, &parent, &children, &n)) return 0;
    const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    for (unsigned int i = 0; i < n && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(d, children[i], &name) && name) {
            if (title == name) found = children[i];
            XFree(name);
        }
        if (found) break;
        // A title that is not Latin-1 (an em dash) is only in the UTF-8 property.
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        // This asks for up to 1024 32-bit units (4096 bytes) as UTF8_STRING. A property of another
        // type comes back with its real type, which the next check rejects.
        if (XGetWindowProperty(d, children[i], net_wm_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                               &value) == Success &&
            value) {
            // For format 8, items counts bytes, so the string is exactly the property's bytes with
            // no terminator needed.
            if (type == utf8 && format == 8 && title == std::string(reinterpret_cast<char*>(value), items))
                found = children[i];
            XFree(value);
        }
    }
    if (children) XFree(children);
    return found;
}

// Polls every 100 ms, so the 10 s default allows about 100 tries. It returns 0 once the deadline
// passes.
XWindowId X11Person::wait_for(const std::string& title, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (XWindowId w = find(title)) return w;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

bool X11Person::viewable(XWindowId w) {
    XWindowAttributes attrs;
    XSync(dpy(display_), False);
    // For a vanished window the quiet handler lets this return 0, which reads as not viewable.
    if (!XGetWindowAttributes(dpy(display_), w, &attrs)) return false;
    return attrs.map_state == IsViewable;
}

bool X11Person::urgent(XWindowId w) {
    XSync(dpy(display_), False);
    XWMHints* hints = XGetWMHints(dpy(display_), w);
    bool is_urgent = hints && (hints->flags & XUrgencyHint);
    if (hints) XFree(hints);
    return is_urgent;
}

void X11Person::request_close(XWindowId w) {
    Display* d = dpy(display_);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    // With format 32 the data holds longs: l[0] names the protocol and l[1] is the timestamp.
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask, the message goes to the client that created the window. XFlush
    // sends it at once rather than leaving it queued.
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
}

void X11Person::size(XWindowId w, int& width, int& height) {
    XWindowAttributes attrs{};
    // attrs starts zeroed, so a failed query yields 0 by 0.
    XGetWindowAttributes(dpy(display_), w, &attrs);
    width = attrs.width;
    height = attrs.height;
}

bool X11Person::click(XWindowId w, int x, int y) {
    // xdotool is a separate client, so pending requests are flushed before it acts.
    XFlush(dpy(display_));
    const std::string id = std::to_string(w);
    const std::string cmd = "xdotool windowraise " + id + " mousemove --sync --window " + id + " " +
                            std::to_string(x) + " " + std::to_string(y) + " click 1";
    // Only a zero exit status from the whole xdotool chain counts as a click.
    return std::system(cmd.c_str()) == 0;
}

}  // namespace vanto_ai
