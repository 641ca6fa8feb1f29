// The desktop web-view shell's application handle. Cheap to copy, shareable
// across threads; the GTK shell and the test fake each provide a backend.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/shell/acl.h"
#include "platform/shell/dialogs.h"
#include "platform/shell/state.h"
#include "platform/shell/window.h"

namespace vanto_ai::shell {

// What every shell implementation provides. Callers use AppHandle.
class AppBackend {
public:
    explicit AppBackend(std::shared_ptr<StateRegistry> state, PermissionAuthority permissions)
        : state_(state ? std::move(state) : std::make_shared<StateRegistry>()),
          permissions_(std::move(permissions)) {}
    virtual ~AppBackend() = default;
    AppBackend(const AppBackend&) = delete;
    AppBackend& operator=(const AppBackend&) = delete;

    StateRegistry& state() { return *state_; }
    PermissionAuthority& permissions() { return permissions_; }

    // Runs the event loop on the calling (main) thread until exit(), or until a
    // window is destroyed or hidden and no visible window remains (hidden ones
    // don't keep it going; it then ends with 0); returns the exit code.
    virtual int run() = 0;
    virtual bool is_main_thread() const = 0;
    virtual std::optional<WindowHandle> get_window(std::string_view label) = 0;
    virtual Result<WindowHandle> build_window(WindowConfig config) = 0;
    virtual Status<> run_on_main_thread(std::function<void()> task) = 0;
    virtual void exit(int code) = 0;
    virtual void restart() = 0;
    // Gives up this process's claim to be the application's one running
    // instance (none by default).
    virtual void release_instance() {}
    // The build found the application already running and handed over to it.
    virtual bool handed_over() const { return false; }
    virtual void show_message_dialog(MessageDialog dialog, MessageAnswer on_answer) = 0;
    virtual Result<std::optional<std::filesystem::path>> pick_folder(FolderDialog dialog) = 0;
    virtual Status<> open_url(std::string_view url) = 0;

private:
    std::shared_ptr<StateRegistry> state_;
    PermissionAuthority permissions_;
};

class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppBackend> backend) : backend_(std::move(backend)) {}

    bool valid() const { return backend_ != nullptr; }
    AppBackend* backend() const { return backend_.get(); }

    // The state registry (any thread): app.state().put(...), app.state().get<T>().
    StateRegistry& state() const { return backend_->state(); }
    // The permission authority; setup adds runtime capabilities to it.
    PermissionAuthority& permissions() const { return backend_->permissions(); }
    Status<> add_capability(Capability capability) const;

    // Any thread.
    bool is_main_thread() const;
    // Any thread. None when no live window has that label.
    std::optional<WindowHandle> get_window(std::string_view label) const;
    // Any thread; from another thread it waits for the main thread to build the
    // window. Fails when the label is taken, the web view can't be made, or the
    // event loop has ended (or ends before the window was built). The window
    // gets the page-call bridge only when some capability (static, or added at
    // run time before this call) names its label.
    Result<WindowHandle> build_window(WindowConfig config) const;
    // Any thread; the task runs later on the main thread.
    Status<> run_on_main_thread(std::function<void()> task) const;
    // Any thread: ends the event loop, and with it the process, with `code`.
    void exit(int code) const;
    // Any thread: starts this program's executable again and ends this process.
    void restart() const;
    // Any thread: gives up this process's claim to be the application's one
    // running instance, so that a start of the program from now on runs on
    // its own instead of handing over to this one (an installed update that
    // starts itself). Nothing for an application without that claim.
    void release_single_instance() const;

    // Any thread; returns at once. The dialog is shown from the main thread; its
    // answer reaches `on_answer` on a thread that is not the main thread.
    void show_message_dialog(MessageDialog dialog, MessageAnswer on_answer) const;
    // A thread that is not the main thread: blocks until the person chooses a
    // folder (its path) or cancels (none). Fails when called on the main thread.
    Result<std::optional<std::filesystem::path>> pick_folder(FolderDialog dialog = {}) const;
    // Any thread: hands an http, https or mailto URL to the desktop's default
    // handler. Fails with a text for any other scheme or when no handler took it.
    Status<> open_url(std::string_view url) const;

private:
    friend class WeakAppHandle;
    std::shared_ptr<AppBackend> backend_;
};

// A reference to the application that does not keep it alive: for handlers
// that the application's own windows hold, which would otherwise hold it in a
// cycle. Cheap to copy, any thread.
class WeakAppHandle {
public:
    WeakAppHandle() = default;
    explicit WeakAppHandle(const AppHandle& app) : backend_(app.backend_) {}
    // Any thread. None once the application is gone.
    std::optional<AppHandle> lock() const {
        auto backend = backend_.lock();
        if (!backend) return std::nullopt;
        return AppHandle(std::move(backend));
    }

private:
    std::weak_ptr<AppBackend> backend_;
};

// The setup routine's failure, as the shell reports it before ending the process with 101:
// "Failed to setup app: error encountered during setup hook: {error}".
std::string setup_failure_text(std::string_view error);
inline constexpr int kSetupFailureExitCode = 101;

// The link opener's rule: the lower-cased scheme of `url` is http, https or mailto.
bool link_opener_accepts(std::string_view url);

}  // namespace vanto_ai::shell
