// A fake of the whole shell API for unit tests: no display, no GTK. It has a
// "main thread" of its own (a task queue on a thread) so that code which must
// run there, or must not, behaves as it would on the real shell. Tests drive
// what a person or a page would do through the simulate_* calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/application.h"

namespace vanto_ai::testing {

class FakeShell;

class FakeWindow : public shell::WindowBackend {
public:
    // Answers a script evaluation: a value (the JSON text or an error) or none,
    // for a page that never answers. Runs on the fake main thread.
    using EvalResponder = std::function<std::optional<Result<std::string>>(const std::string& script)>;

    FakeWindow(std::weak_ptr<FakeShell> shell, shell::WindowConfig config);

    const std::string& label() const override { return config_.label; }
    bool alive() const override;
    Status<> show() override;
    Status<> hide() override;
    Status<> unminimize() override;
    Status<> set_focus() override;
    Status<> request_user_attention() override;
    Status<> set_title(std::string title) override;
    Status<> navigate(std::string url) override;
    Status<> destroy() override;
    Status<> eval(std::string script, const shell::EvalOptions& options, shell::EvalCallback on_done) override;

    // Inspection, any thread.
    const shell::WindowConfig& config() const { return config_; }
    // As on the real shell: given when some capability named the label at build time.
    bool has_bridge() const { return has_bridge_; }
    bool visible() const;
    bool minimized() const;
    std::string title() const;
    std::string url() const;
    int attention_requests() const;
    // Every request in order: "show", "hide", "unminimize", "focus", "attention",
    // "title:{t}", "navigate:{url}", "destroy", "eval".
    std::vector<std::string> requests() const;
    std::vector<std::string> evaluated_scripts() const;
    // The options of each evaluation, in the same order.
    std::vector<shell::EvalOptions> evaluation_options() const;
    void set_eval_responder(EvalResponder responder);
    // Makes every later request fail with `error` (none: succeed again).
    void fail_requests(std::optional<std::string> error);

private:
    friend class FakeShell;
    Status<> record(std::string request);

    std::weak_ptr<FakeShell> shell_;
    shell::WindowConfig config_;
    bool has_bridge_ = false;  // set once, before the window is shared
    mutable std::mutex mutex_;
    bool alive_ = true;
    bool visible_ = false;
    bool minimized_ = false;
    std::string title_;
    std::string url_;
    int attention_ = 0;
    std::vector<std::string> requests_;
    std::vector<std::string> scripts_;
    std::vector<shell::EvalOptions> eval_options_;
    EvalResponder responder_;
    std::optional<std::string> failure_;
};

struct FakeDialog {
    shell::MessageDialog dialog;
    bool answered = false;
};

struct InvokeOutcome {
    bool resolved = false;
    nlohmann::json value;
    std::string text;  // the answer exactly as the page would receive it
};

class FakeShell : public shell::AppBackend, public std::enable_shared_from_this<FakeShell> {
public:
    // Fails as the real build does: an invalid static capability.
    static Result<std::shared_ptr<FakeShell>> create(shell::AppBuilder builder = {});
    ~FakeShell() override;

    shell::AppHandle handle() { return shell::AppHandle(shared_from_this()); }

    // AppBackend. While run() runs, the loop's rules are the real shell's: it
    // ends with exit(), or with 0 when a window is destroyed or hidden and no
    // visible window remains. Without run() (tests of one piece, with no main window)
    // only exit() ends it. Once it has ended no window can be built.
    int run() override;  // start(), then waits for the loop to end; returns its code
    bool is_main_thread() const override;
    std::optional<shell::WindowHandle> get_window(std::string_view label) override;
    Result<shell::WindowHandle> build_window(shell::WindowConfig config) override;
    Status<> run_on_main_thread(std::function<void()> task) override;
    void exit(int code) override;
    void restart() override;
    void show_message_dialog(shell::MessageDialog dialog, shell::MessageAnswer on_answer) override;
    Result<std::optional<std::filesystem::path>> pick_folder(shell::FolderDialog dialog) override;
    Status<> open_url(std::string_view url) override;
    void release_instance() override;

    // Runs the setup hook on the fake main thread and waits for it. A failure
    // is recorded as the real shell reports it: setup_failure_text() and exit code 101.
    Status<> start();
    std::optional<std::string> setup_failure() const;

    // Waits until every task queued on the fake main thread so far has run.
    void drain();
    // Runs `task` on the fake main thread and waits for it (inline when already there).
    void run_on_main_and_wait(const std::function<void()>& task);

    // Page calls, as the bridge delivers them: refused for a window without the
    // bridge, then the permission check against the window's label and the
    // Origin header, then the invoke handler.
    std::shared_ptr<std::future<InvokeOutcome>> invoke_async(const std::string& label,
                                                             std::optional<std::string> origin,
                                                             const std::string& command, nlohmann::json args);
    // Waits up to `timeout` for the answer; none when there was none by then.
    std::optional<InvokeOutcome> invoke(const std::string& label, std::optional<std::string> origin,
                                        const std::string& command, nlohmann::json args = nlohmann::json::object(),
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // What a page or a person does; each runs the window's handlers on the main thread.
    // A navigation in the top frame; true when the handler allowed it (the URL is then the window's).
    // Frames' navigations never reach the handler, on the real shell either.
    bool simulate_navigation(const std::string& label, const std::string& url);
    // A page asks for a new window (always refused); the handler sees the URL.
    // `by_input`: a click or key of the person led to it; without, the
    // window's on_refused_window hears of it unless it takes new windows without input.
    void simulate_new_window(const std::string& label, const std::string& url, bool by_input = true);
    // A download event for the window's download handler; the event's destination may change.
    bool simulate_download(const std::string& label, shell::DownloadEvent& event);
    // The close button: window events run; true when the window was closed.
    bool simulate_close_request(const std::string& label);
    void simulate_focus(const std::string& label, bool focused);
    // The top frame finished loading the window's current URL.
    void simulate_page_load(const std::string& label);

    // Dialogs shown so far, in order.
    std::vector<FakeDialog> dialogs() const;
    // Answers dialog `index` as the person would; the callback runs on a new thread,
    // which this joins before it returns. False when there is no such unanswered dialog.
    bool answer_dialog(size_t index, bool confirmed);
    // Waits until at least `count` dialogs were shown.
    bool wait_for_dialogs(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The folder dialog's answer (default: cancelled), and how often it was shown.
    void set_folder_answer(std::optional<std::filesystem::path> answer);
    int folder_dialogs() const;

    std::vector<std::string> opened_urls() const;
    void fail_open_url(std::optional<std::string> error);
    void fail_next_build(std::string error);

    std::optional<int> exit_code() const;
    // run() has been called (and the loop's own end rule applies).
    bool running() const;
    int restarts() const;
    // How often the claim to be the application's one running instance was given up.
    int instance_releases() const;
    // Every window built so far, the destroyed ones included, by label (the latest of each label).
    std::shared_ptr<FakeWindow> window(const std::string& label) const;
    std::vector<std::string> window_labels() const;  // live ones

private:
    friend class FakeWindow;
    // The fake main thread's queue; shared with the thread so that the shell may
    // be dropped by a task running on it.
    struct Loop {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::function<void()>> queue;
        size_t posted = 0;
        size_t done = 0;
        bool stopping = false;
        std::thread::id id;
    };
    FakeShell(shell::AppBuilder& builder, shell::PermissionAuthority authority);
    static void main_loop(std::shared_ptr<Loop> loop);
    void post(std::function<void()> task);
    void window_destroyed(FakeWindow* window);
    void window_hidden();
    void emit(const std::shared_ptr<FakeWindow>& window, shell::WindowEvent& event);

    shell::InvokeHandler invoke_;
    shell::SetupHook setup_;
    shell::WindowEventHandler window_event_;
    shell::AssetLookup assets_;

    std::shared_ptr<Loop> loop_ = std::make_shared<Loop>();
    std::thread main_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;

    std::map<std::string, std::shared_ptr<FakeWindow>> windows_;  // live
    std::map<std::string, std::shared_ptr<FakeWindow>> all_windows_;
    std::vector<FakeDialog> dialogs_;
    std::vector<shell::MessageAnswer> answers_;
    std::optional<std::filesystem::path> folder_answer_;
    int folder_dialogs_ = 0;
    std::vector<std::string> opened_;
    std::optional<std::string> open_failure_;
    std::optional<std::string> build_failure_;
    std::optional<int> exit_code_;
    bool running_ = false;  // run() was called
    int restarts_ = 0;
    int instance_releases_ = 0;
    std::optional<std::string> setup_failure_;
};

}  // namespace vanto_ai::testing
