// Internals of the GTK shell, shared by its source files.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
    Status<> eval(std::string script, shell::EvalCallback on_done) override;

    // Main thread: makes the widgets and starts loading. Fails when the web view can't be made.
    Status<> create(WebKitWebContext* context, const std::string& bridge_script);
    // Main thread, from the download-started signal.
    void download_started(WebKitDownload* download);
    const shell::WindowConfig& config() const { return config_; }

private:
    // Runs `op` on the main thread (now, when already there) while the window lives.
    Status<> request(std::function<void(ShellWindow&)> op);
    void emit(shell::WindowEvent& event);
    void present_and_focus();

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);

    std::weak_ptr<GtkShell> shell_;
    shell::WindowConfig config_;
    std::atomic<bool> alive_{true};
    // Main thread only.
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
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

    // Main thread: the context, its schemes and the download hook.
    Status<> init_context();
    void window_destroyed(const ShellWindow* window);
    const shell::WindowEventHandler& window_event_handler() const { return window_event_; }
    std::shared_ptr<ShellWindow> window_for_view(WebKitWebView* view);

private:
    static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
    void serve_asset(WebKitURISchemeRequest* request);
    void serve_ipc(WebKitURISchemeRequest* request);
    void answer_call(WebKitURISchemeRequest* request, std::string command, std::optional<std::string> origin,
                     bool key_ok, bool bytes_payload, GBytes* body);
    Result<shell::WindowHandle> build_on_main(shell::WindowConfig config);
    void quit(int code);

    shell::InvokeHandler invoke_;
    shell::SetupHook setup_;
    shell::WindowEventHandler window_event_;
    shell::AssetLookup assets_;
    const std::string key_;
    const std::string bridge_script_;
    const std::thread::id main_id_;
    WebKitWebContext* context_ = nullptr;  // main thread only

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ShellWindow>, std::less<>> windows_;
    int exit_code_ = 0;  // main thread only
    bool quitting_ = false;
};

// The page-facing bridge, injected at document start in top frames only.
std::string bridge_script(const std::string& key);

}  // namespace vanto_ai::gtk
