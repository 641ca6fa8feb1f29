// Internals of the GTK shell, shared by its source files.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/application.h"

namespace vanto_ai::gtk {

class GtkShell;

// Any thread: queues `task` on the GTK main loop.
void post_to_main(std::function<void()> task);

class ShellWindow : public shell::WindowBackend, public std::enable_shared_from_this<ShellWindow> {
public:
    ShellWindow(std::weak_ptr<GtkShell> shell, shell::WindowConfig config);

    const std::string& label() const override { return config_.label; }
    bool alive() const override { return alive_.load(); }
    Status<> show() override;
    Status<> hide() override;
    Status<> unminimize() override;
    Status<> set_focus() override;
    Status<> request_user_attention() override;
    Status<> set_title(std::string title) override;
    Status<> navigate(std::string url) override;
    Status<> destroy() override;
    Status<> eval(std::string script, const shell::EvalOptions& options, shell::EvalCallback on_done) override;

    // Main thread: makes the widgets and starts loading; the bridge script goes
    // in only when `bridge` is given. Fails when the web view can't be made.
    Status<> create(WebKitWebContext* context, const std::string* bridge);
    // Main thread, from the download-started signal.
    void download_started(WebKitDownload* download);
    const shell::WindowConfig& config() const { return config_; }
    // Any thread: the page-call bridge was given to this window when it was built.
    bool has_bridge() const { return has_bridge_; }
    // Main thread: shown on the screen (built visible or shown since, not hidden).
    bool visible() const;

private:
    // Runs `op` on the main thread (now, when already there) while the window lives.
    Status<> request(std::function<void(ShellWindow&)> op);
    void emit(shell::WindowEvent& event);
    void present_and_focus();
    // Main thread: one navigation of the top frame meets the navigation handler;
    // false refuses it. Frames never come here.
    bool check_top_navigation(const std::string& url);
    // Main thread: a request for a new window, always refused; `by_input`
    // tells whether a click or key of the person led to it.
    void new_window_requested(const char* uri, bool by_input);

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_hide(GtkWidget*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
    static void on_resource_load_started(WebKitWebView*, WebKitWebResource*, WebKitURIRequest*, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);

    std::weak_ptr<GtkShell> shell_;
    shell::WindowConfig config_;
    std::atomic<bool> alive_{true};
    std::atomic<bool> has_bridge_{false};
    // Main thread only.
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // The top frame's current load: not yet seen by the navigation handler
    // (from its start until its main request or response), refused by it, failed.
    bool top_unchecked_ = false;
    bool top_refused_ = false;
    bool top_failed_ = false;
    // The isolated worlds in which scripts have run without user activation.
    std::set<std::string> quiet_worlds_;
};

class GtkShell : public shell::AppBackend, public std::enable_shared_from_this<GtkShell> {
public:
    GtkShell(shell::AppBuilder& builder, shell::PermissionAuthority authority, std::string key);

    int run() override;
    bool is_main_thread() const override { return std::this_thread::get_id() == main_id_; }
    std::optional<shell::WindowHandle> get_window(std::string_view label) override;
    Result<shell::WindowHandle> build_window(shell::WindowConfig config) override;
    Status<> run_on_main_thread(std::function<void()> task) override;
    void exit(int code) override;
    void restart() override;
    void show_message_dialog(shell::MessageDialog dialog, shell::MessageAnswer on_answer) override;
    Result<std::optional<std::filesystem::path>> pick_folder(shell::FolderDialog dialog) override;
    Status<> open_url(std::string_view url) override;
    void release_instance() override;
    bool handed_over() const override { return handed_over_; }

    // Main thread, at the build: this process is the application's running
    // instance; a second start's activation runs the builder's handler.
    void own_instance(GApplication* instance);
    // At the build: the application runs elsewhere and was activated there.
    void mark_handed_over() { handed_over_ = true; }
    // Main thread: the context, its schemes and the download hook.
    Status<> init_context();
    // Main thread. The event loop ends when a window is destroyed or hidden
    // and no window on the screen remains.
    void window_destroyed(const ShellWindow* window);
    void window_hidden();
    const shell::WindowEventHandler& window_event_handler() const { return window_event_; }
    std::shared_ptr<ShellWindow> window_for_view(WebKitWebView* view);
    // Main thread: page calls that passed every check take turns in the order
    // they came. A call takes its turn as it arrives; settle_turn hands over
    // what to do at that turn (dispatch it, or refuse it when its body can't
    // be read), and runs it once every earlier turn has been run.
    std::uint64_t take_turn();
    void settle_turn(std::uint64_t turn, std::function<void()> go);
    // Main thread: a page call that passed every check, with its arguments read.
    void dispatch_checked(WebKitURISchemeRequest* request, const std::shared_ptr<ShellWindow>& window,
                          std::string command, std::optional<std::string> origin, nlohmann::json args,
                          bool bytes_payload, std::string bytes);

private:
    static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
    void serve_asset(WebKitURISchemeRequest* request);
    void serve_ipc(WebKitURISchemeRequest* request);
    Result<shell::WindowHandle> build_on_main(shell::WindowConfig config);
    void quit(int code);
    void end_when_nothing_visible();
    // Any thread but the main one: runs `task` there and waits for the value
    // it hands to `done`. Fails when the event loop has ended, or ends first.
    template <class T>
    Result<T> wait_on_main(std::function<void(std::function<void(Result<T>)> done)> task);
    void loop_ended();

    shell::InvokeHandler invoke_;
    std::function<void(const shell::AppHandle&)> second_start_;
    shell::SetupHook setup_;
    shell::WindowEventHandler window_event_;
    shell::AssetLookup assets_;
    const std::string key_;
    const std::string bridge_script_;
    const std::thread::id main_id_;
    WebKitWebContext* context_ = nullptr;  // main thread only
    // Set once at the build, never changed, so read from any thread.
    GApplication* instance_ = nullptr;
    bool handed_over_ = false;

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ShellWindow>, std::less<>> windows_;
    // Waits of other threads on the main thread, failed when the loop ends.
    std::map<uint64_t, std::function<void()>> waits_;
    uint64_t next_wait_ = 0;
    bool ended_ = false;
    // The page calls' turns; main thread only.
    std::uint64_t next_turn_ = 0;
    std::uint64_t next_due_ = 0;
    std::map<std::uint64_t, std::function<void()>> settled_;
    bool settling_ = false;
    int exit_code_ = 0;  // main thread only
    bool quitting_ = false;
};

// The text of a wait on an event loop that has ended.
inline constexpr const char* kLoopEndedText = "the application's event loop has ended";

template <class T>
Result<T> GtkShell::wait_on_main(std::function<void(std::function<void(Result<T>)> done)> task) {
    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<Result<T>> value;
    };
    auto wait = std::make_shared<Wait>();
    // The first value wins: the task's, or the failure of a loop that ended.
    auto settle = [wait](Result<T> value) {
        {
            std::lock_guard lock(wait->mutex);
            if (wait->value) return;
            wait->value.emplace(std::move(value));
        }
        wait->cv.notify_all();
    };
    uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return make_error(kLoopEndedText);
        id = next_wait_++;
        waits_[id] = [settle] { settle(make_error(kLoopEndedText)); };
    }
    post_to_main([task = std::move(task), settle] { task(settle); });
    std::unique_lock lock(wait->mutex);
    wait->cv.wait(lock, [&] { return wait->value.has_value(); });
    Result<T> value = std::move(*wait->value);
    lock.unlock();
    std::lock_guard done(mutex_);
    waits_.erase(id);
    return value;
}

// The page-facing bridge, injected at document start in top frames only.
std::string bridge_script(const std::string& key);

}  // namespace vanto_ai::gtk
