// Windows of the web-view shell: what a window is built with, and the handle
// through which any thread sends it requests.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vanto_ai::shell {

class WindowHandle;

// Logical pixels.
struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// What a window shows: an embedded file of the asset table, or an external URL.
struct WindowContent {
    enum class Kind { Embedded, External };
    Kind kind = Kind::Embedded;
    std::string value;  // embedded: a path such as "index.html"; external: the URL text

    static WindowContent embedded(std::string path) { return {Kind::Embedded, std::move(path)}; }
    static WindowContent external(std::string url) { return {Kind::External, std::move(url)}; }
    // The URL the web view loads.
    std::string url() const;
};

// A download, as the download handler sees it at its start and at its end.
struct DownloadEvent {
    enum class Stage { Started, Finished };
    Stage stage = Stage::Started;
    std::string url;
    // Started: the name the server or page suggested, as the web view gives it
    // (possibly empty). The shell alone turns it into a file name.
    std::string suggested_name;
    // Started: the folder to save in; none at the start, which leaves the web
    // view's own choice (shell::downloads_folder). The handler may set it.
    std::optional<std::filesystem::path> folder;
    // Finished: where it went.
    std::filesystem::path destination;
    bool succeeded = false;  // Finished only
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused };

class WindowEvent {
public:
    explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
    WindowEventKind kind() const { return kind_; }
    // Only a close request can be prevented; the window then stays as it is.
    void prevent_close() { prevented_ = kind_ == WindowEventKind::CloseRequested; }
    bool close_prevented() const { return prevented_; }

private:
    WindowEventKind kind_;
    bool prevented_ = false;
};

// Handlers run on the main thread, inside the event loop.
// Navigation: the top frame is about to load `url`; true allows it. Only the
// top frame's navigations come here: each load (the window's first address,
// navigate(), links, scripts, forms, history), each redirect of it (a 302 to
// a custom scheme such as a sign-in callback included), and addresses the
// view can't show (mailto:, a custom scheme). A frame's never do: frames load
// as their page and its policy allow. WebKitGTK 4.1 (2.50) doesn't say at its
// navigation decision which frame a navigation is for (only the response
// decision and the view's load events are the top frame's alone), so a load
// meets the handler when the top frame starts it, as its first request goes
// out: that request may reach the server, but false stops the load there and
// the page stays as it was, nothing of the refused load shown. A redirect
// meets the handler before it is followed.
using NavigationHandler = std::function<bool(const std::string& url)>;
// A request for a new window: a link with a new-window target, or a script's
// window.open. It is always refused; the handler may act on the URL. Which
// requests reach on_new_window, and which on_refused_window, is told by
// WindowConfig::new_windows_without_input.
using NewWindowHandler = std::function<void(const std::string& url)>;
// At the start of a download (the folder may be chosen) and at its end; false
// at the start cancels the download. The shell names the file in the folder.
using DownloadHandler = std::function<bool(DownloadEvent& event)>;
using WindowEventHandler = std::function<void(const WindowHandle& window, WindowEvent& event)>;
// The top frame finished loading `url`.
using PageLoadHandler = std::function<void(const std::string& url)>;

struct WindowConfig {
    std::string label;
    WindowContent content;
    std::string title;
    std::optional<Size> inner_size;
    std::optional<Size> min_inner_size;
    bool centered = false;
    bool always_on_top = false;
    bool focused = true;  // the window and its web view take the focus when shown
    bool visible = true;  // false: built hidden, shown by a later request
    bool incognito = false;  // private web view: nothing stored beyond the window
    // Runs at document start in the top frame of every page the window loads.
    std::optional<std::string> init_script;
    NavigationHandler on_navigation;  // none: every navigation allowed
    NewWindowHandler on_new_window;   // none: new windows refused silently
    // False, as browsers' pop-up blockers do: a script's request for a new
    // window that no click or key of the person led to (on load, on a timer,
    // from a frame) never reaches on_new_window; it goes to on_refused_window.
    // True: every request goes to on_new_window.
    bool new_windows_without_input = false;
    NewWindowHandler on_refused_window;  // none: such requests are dropped silently
    DownloadHandler on_download;      // none: downloads go to the web view's own folder
    WindowEventHandler on_event;      // besides the application's handler
    PageLoadHandler on_page_load;
};

// Receives the JSON text of the script's completion value, or an error text.
// Runs on the main thread.
using EvalCallback = std::function<void(Result<std::string> json)>;

// Where and how a script runs in the window's page (its top frame).
struct EvalOptions {
    // Empty: the page's own script world, whose globals and prototypes the
    // page may have changed. Otherwise an isolated world of this name: the
    // same document, but globals and DOM prototypes of its own, which the
    // page can neither see nor change; shared by every script given the same
    // name, for the life of the document.
    std::string world;
    // True: the script runs as a person's input would, with user activation
    // (whatever the page does while it runs may open windows, write the
    // clipboard and the like). False: the page gets no transient activation
    // from it; the script must then be an expression (its value is the
    // answer) and must name a world.
    bool as_input = true;
};

// Implemented by the GTK shell and by the test fake.
class WindowBackend {
public:
    virtual ~WindowBackend() = default;
    virtual const std::string& label() const = 0;
    // Any thread. False once the window is destroyed.
    virtual bool alive() const = 0;
    virtual Status<> show() = 0;
    virtual Status<> hide() = 0;
    virtual Status<> unminimize() = 0;
    virtual Status<> set_focus() = 0;
    virtual Status<> request_user_attention() = 0;
    virtual Status<> set_title(std::string title) = 0;
    virtual Status<> navigate(std::string url) = 0;
    virtual Status<> destroy() = 0;
    virtual Status<> eval(std::string script, const EvalOptions& options, EvalCallback on_done) = 0;
};

// A window, by reference; cheap to copy, usable from any thread. Every request
// is carried out by the event loop: it returns once queued, failing only when
// the window is already gone.
class WindowHandle {
public:
    WindowHandle() = default;
    explicit WindowHandle(std::shared_ptr<WindowBackend> backend) : backend_(std::move(backend)) {}

    bool valid() const { return backend_ != nullptr; }
    // Empty for an invalid handle.
    const std::string& label() const;
    // Any thread.
    bool alive() const { return backend_ && backend_->alive(); }

    // Any thread, each of them.
    Status<> show() const;
    Status<> hide() const;
    Status<> unminimize() const;
    Status<> set_focus() const;
    // Critical attention: the window asks to be noticed until it is focused.
    Status<> request_user_attention() const;
    Status<> set_title(std::string title) const;
    Status<> navigate(std::string url) const;
    Status<> destroy() const;
    // Any thread; `on_done` runs on the main thread, at most once, and not at
    // all when the page never answers (callers bound their own wait). Without
    // options: in the page's own world, as input.
    Status<> eval(std::string script, EvalCallback on_done) const;
    Status<> eval(std::string script, const EvalOptions& options, EvalCallback on_done) const;

    WindowBackend* backend() const { return backend_.get(); }
    bool operator==(const WindowHandle& other) const { return backend_ == other.backend_; }

private:
    std::shared_ptr<WindowBackend> backend_;
};

}  // namespace vanto_ai::shell
