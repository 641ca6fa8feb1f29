/*
 * Stands in for the desktop shell in tests. FakeShell runs its own main thread that executes
 * posted tasks in order and builds FakeWindow objects. Each window records the requests it accepts
 * and reports destroy and hide back to the shell, while tests drive window events, dialogs,
 * invokes and navigation through simulate_ and invoke calls. Tasks run with the loop mutex
 * released, and posted and done counters let drain wait for everything queued so far. Handlers
 * from the window config run on the loop thread, and closing or hiding the last visible window
 * during run() posts exit(0), which releases run().
 */
#include "support/fake_shell.h"

#include <algorithm>
#include <iostream>

namespace vanto_ai::testing {

// ---- FakeWindow ----

FakeWindow::FakeWindow(std::weak_ptr<FakeShell> shell, shell::WindowConfig config)
    : shell_(shell), config_(std::move(config)) {
    visible_ = config_.visible;
    title_ = config_.title;
    // Visibility, title and URL start from the config; later requests change these copies, never
    // config_.
    url_ = config_.content.url();
}

bool FakeWindow::alive() const {
    std::lock_guard lock(mutex_);
    return alive_;
}

// Every request passes here: it is refused once the window is destroyed or while fail_requests
// holds an error, and is logged only when accepted, so requests() lists just the accepted ones.
Status<> FakeWindow::record(std::string request) {
    std::lock_guard lock(mutex_);
    if (!alive_) return make_error("the window " + config_.label + " is gone");
    if (failure_) return make_error(*failure_);
    requests_.push_back(std::move(request));
    return ok_status();
}

Status<> FakeWindow::show() {
    auto s = record("show");
    if (s) { std::lock_guard lock(mutex_); visible_ = true; }
    return s;
}
Status<> FakeWindow::hide() {
    auto s = record("hide");
    if (!s) return s;
    {
        std::lock_guard lock(mutex_);
        visible_ = false;
    }
    // The window lock is released first because window_hidden calls visible() on every live
    // window, this one included.
    if (auto app = shell_.lock()) app->window_hidden();
    return s;
}
Status<> FakeWindow::unminimize() {
    auto s = record("unminimize");
    if (s) { std::lock_guard lock(mutex_); minimized_ = false; }
    return s;
}
Status<> FakeWindow::set_focus() { return record("focus"); }
Status<> FakeWindow::request_user_attention() {
    auto s = record("attention");
    if (s) { std::lock_guard lock(mutex_); ++attention_; }
    return s;
}
Status<> FakeWindow::set_title(std::string title) {
    auto s = record("title:" + title);
    if (s) { std::lock_guard lock(mutex_); title_ = std::move(title); }
    return s;
}
Status<> FakeWindow::navigate(std::string url) {
    auto app = shell_.lock();
    if (!app) return make_error("the application has ended");
    auto s = record("navigate:" + url);
    if (!s) return s;
    // As on the real shell, a requested navigation passes the navigation handler.
    app->post([this, self = app->window(config_.label), url = std::move(url)] {
        bool allowed = !config_.on_navigation || config_.on_navigation(url);
        if (allowed) { std::lock_guard lock(mutex_); url_ = url; }
    });
    return s;
}
Status<> FakeWindow::destroy() {
    auto app = shell_.lock();
    if (!app) return make_error("the application has ended");
    auto s = record("destroy");
    if (!s) return s;
    // The request is logged first; the shell then marks the window dead and posts the Destroyed
    // event.
    app->window_destroyed(this);
    return s;
}
Status<> FakeWindow::eval(std::string script, const shell::EvalOptions& options, shell::EvalCallback on_done) {
    auto app = shell_.lock();
    if (!app) return make_error("the application has ended");
    auto s = record("eval");
    if (!s) return s;
    {
        std::lock_guard lock(mutex_);
        // Scripts and options are kept even when no responder is set, so tests can check what was
        // sent to a page that never answers.
        scripts_.push_back(script);
        eval_options_.push_back(options);
    }
    app->post([this, self = app->window(config_.label), script = std::move(script),
                  on_done = std::move(on_done)] {
        EvalResponder responder;
        {
            std::lock_guard lock(mutex_);
            // The responder is copied under the lock and called outside it, so it may call back
            // into this window without blocking on mutex_.
            responder = responder_;
        }
        if (!responder) return;  // the page never answers
        auto answer = responder(script);
        // A responder that returns nothing leaves on_done uncalled, as for a result that never
        // arrives.
        if (answer && on_done) on_done(std::move(*answer));
    });
    return s;
}

bool FakeWindow::visible() const { std::lock_guard lock(mutex_); return visible_; }
bool FakeWindow::minimized() const { std::lock_guard lock(mutex_); return minimized_; }
std::string FakeWindow::title() const { std::lock_guard lock(mutex_); return title_; }
std::string FakeWindow::url() const { std::lock_guard lock(mutex_); return url_; }
int FakeWindow::attention_requests() const { std::lock_guard lock(mutex_); return attention_; }
std::vector<std::string> FakeWindow::requests() const { std::lock_guard lock(mutex_); return requests_; }
std::vector<std::string> FakeWindow::evaluated_scripts() const { std::lock_guard lock(mutex_); return scripts_; }
std::vector<shell::EvalOptions> FakeWindow::evaluation_options() const {
    std::lock_guard lock(mutex_);
    return eval_options_;
}
void FakeWindow::set_eval_responder(EvalResponder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}
// Passing nullopt clears the failure, and requests are accepted again.
void FakeWindow::fail_requests(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

// ---- FakeShell ----

Result<std::shared_ptr<FakeShell>> FakeShell::create(shell::AppBuilder builder) {
    // If the permissions can't be taken from the builder, no shell and no loop thread are created.
    auto authority = builder.take_permissions();
    if (!authority) return make_error(authority.error());
    // The shell must be owned by a shared_ptr because build_window hands each window
    // weak_from_this().
    return std::shared_ptr<FakeShell>(new FakeShell(builder, std::move(authority.value())));
}

FakeShell::FakeShell(shell::AppBuilder& builder, shell::PermissionAuthority authority)
    : AppBackend(builder.state_ptr(), std::move(authority)),
      invoke_(std::move(builder.invoke_handler())),
      setup_(std::move(builder.setup_hook())),
      window_event_(std::move(builder.window_event_handler())),
      assets_(std::move(builder.asset_lookup())) {
    // The loop thread holds its own shared_ptr to Loop, so that state outlives the shell when the
    // thread is detached in the destructor.
    main_ = std::thread(&FakeShell::main_loop, loop_);
    std::unique_lock lock(loop_->mutex);
    // Waits until the loop thread has published its id, so is_main_thread is right from the first
    // call.
    loop_->cv.wait(lock, [&] { return loop_->id != std::thread::id(); });
}

FakeShell::~FakeShell() {
    {
        std::lock_guard lock(loop_->mutex);
        loop_->stopping = true;
    }
    loop_->cv.notify_all();
    if (main_.joinable()) {
        // Joining from the loop thread itself would throw, so the thread is detached there and
        // finishes on its own Loop pointer after seeing stopping.
        if (std::this_thread::get_id() == main_.get_id())
            main_.detach();  // the last handle went away in a task on the main thread
        else
            main_.join();
    }
}

void FakeShell::main_loop(std::shared_ptr<Loop> loop) {
    std::unique_lock lock(loop->mutex);
    loop->id = std::this_thread::get_id();
    loop->cv.notify_all();
    for (;;) {
        loop->cv.wait(lock, [&] { return loop->stopping || !loop->queue.empty(); });
        if (loop->stopping) return;  // tasks left behind belong to a shell that is gone
        auto task = std::move(loop->queue.front());
        loop->queue.pop_front();
        // The lock is dropped while the task runs, so tasks may post further tasks and other
        // threads may queue meanwhile.
        lock.unlock();
        task();
        // Captures are destroyed before the lock is taken again: if they held the last shell
        // handle, the destructor runs here and needs the loop mutex itself.
        task = nullptr;
        lock.lock();
        // done counts finished tasks; drain compares it with posted.
        ++loop->done;
        loop->cv.notify_all();
    }
}

void FakeShell::post(std::function<void()> task) {
    {
        std::lock_guard lock(loop_->mutex);
        loop_->queue.push_back(std::move(task));
        ++loop_->posted;
    }
    loop_->cv.notify_all();
}

void FakeShell::drain() {
    // On the loop thread this returns at once, since waiting there for its own queue would never
    // end.
    if (is_main_thread()) return;
    std::unique_lock lock(loop_->mutex);
    // Only tasks posted before this call are awaited; tasks those post later may still be pending.
    // E.g. posted 5 and done 3: it returns once two more tasks finish.
    size_t target = loop_->posted;
    loop_->cv.wait(lock, [&] { return loop_->done >= target || loop_->stopping; });
}

void FakeShell::run_on_main_and_wait(const std::function<void()>& task) {
    // On the loop thread the task runs inline, because posting and waiting would block the only
    // thread that could run it.
    if (is_main_thread()) {
        task();
        return;
    }
    std::promise<void> finished;
    // The reference captures stay valid because this call doesn't return until the task has set
    // the promise.
    post([&] {
        task();
        finished.set_value();
    });
    finished.get_future().wait();
}

int FakeShell::run() {
    {
        std::lock_guard lock(mutex_);
        // running_ is set before setup, so destroying or hiding the last visible window during
        // setup already ends the loop.
        running_ = true;
    }
    (void)start();
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return exit_code_.has_value(); });
    return *exit_code_;
}

Status<> FakeShell::start() {
    Status<> result = ok_status();
    // The setup hook runs on the loop thread and the caller waits for its status.
    run_on_main_and_wait([&] {
        if (setup_) result = setup_(handle());
    });
    // A failed setup stores its text and the setup-failure exit code, and the notify releases
    // run().
    if (!result) {
        std::lock_guard lock(mutex_);
        setup_failure_ = shell::setup_failure_text(result.error());
        exit_code_ = shell::kSetupFailureExitCode;
        cv_.notify_all();
    }
    return result;
}

std::optional<std::string> FakeShell::setup_failure() const {
    std::lock_guard lock(mutex_);
    return setup_failure_;
}

bool FakeShell::is_main_thread() const { return std::this_thread::get_id() == loop_->id; }

std::optional<shell::WindowHandle> FakeShell::get_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::nullopt;
    return shell::WindowHandle(it->second);
}

Result<shell::WindowHandle> FakeShell::build_window(shell::WindowConfig config) {
    Result<shell::WindowHandle> result = make_error("not built");
    // Worked out before config is moved into the window below.
    const bool bridge = permissions().names_window(config.label);
    run_on_main_and_wait([&] {
        std::lock_guard lock(mutex_);
        // Builds are refused once any exit code is set, a setup failure included.
        if (exit_code_) {
            result = make_error("the window can't be built: the application's event loop has ended");
            return;
        }
        // fail_next_build affects one build only: the error is cleared when it is used, and it
        // wins over a duplicate label.
        if (build_failure_) {
            result = make_error(*build_failure_);
            build_failure_.reset();
            return;
        }
        if (windows_.count(config.label)) {
            result = make_error("a window labelled " + config.label + " already exists");
            return;
        }
        auto window = std::make_shared<FakeWindow>(weak_from_this(), std::move(config));
        window->has_bridge_ = bridge;
        // windows_ holds live windows by label. all_windows_ keeps each window after it is
        // destroyed so tests can still inspect it, and a later window with the same label replaces
        // the entry.
        windows_[window->label()] = window;
        all_windows_[window->label()] = window;
        result = shell::WindowHandle(window);
    });
    return result;
}

Status<> FakeShell::run_on_main_thread(std::function<void()> task) {
    // Always reports success, since the task is only queued.
    post(std::move(task));
    return ok_status();
}

void FakeShell::exit(int code) {
    std::lock_guard lock(mutex_);
    // The first exit code wins; later calls only wake the waiters.
    if (!exit_code_) exit_code_ = code;
    cv_.notify_all();
}

void FakeShell::restart() {
    std::lock_guard lock(mutex_);
    ++restarts_;
}

void FakeShell::release_instance() {
    std::lock_guard lock(mutex_);
    ++instance_releases_;
}

int FakeShell::instance_releases() const {
    std::lock_guard lock(mutex_);
    return instance_releases_;
}

void FakeShell::show_message_dialog(shell::MessageDialog dialog, shell::MessageAnswer on_answer) {
    std::lock_guard lock(mutex_);
    // Each dialog's callback sits at the same index in answers_, which answer_dialog relies on.
    dialogs_.push_back({std::move(dialog), false});
    answers_.push_back(std::move(on_answer));
    cv_.notify_all();
}

bool FakeShell::answer_dialog(size_t index, bool confirmed) {
    shell::MessageAnswer answer;
    {
        std::lock_guard lock(mutex_);
        // An index out of range or a dialog already answered returns false, so each callback runs
        // at most once.
        if (index >= dialogs_.size() || dialogs_[index].answered) return false;
        dialogs_[index].answered = true;
        answer = std::move(answers_[index]);
    }
    // The answer arrives off the main thread, as on the real shell.
    std::thread t([&] {
        if (answer) answer(confirmed);
    });
    t.join();
    return true;
}

bool FakeShell::wait_for_dialogs(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns false when fewer than count dialogs were shown before the timeout.
    return cv_.wait_for(lock, timeout, [&] { return dialogs_.size() >= count; });
}

std::vector<FakeDialog> FakeShell::dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
}

Result<std::optional<std::filesystem::path>> FakeShell::pick_folder(shell::FolderDialog) {
    // From the loop thread this fails without counting a dialog; otherwise it counts the call and
    // returns the set answer, where an empty optional means no folder.
    if (is_main_thread()) return make_error("the folder dialog can't be shown from the main thread");
    std::lock_guard lock(mutex_);
    ++folder_dialogs_;
    return folder_answer_;
}

void FakeShell::set_folder_answer(std::optional<std::filesystem::path> answer) {
    std::lock_guard lock(mutex_);
    folder_answer_ = std::move(answer);
}

int FakeShell::folder_dialogs() const {
    std::lock_guard lock(mutex_);
    return folder_dialogs_;
}

Status<> FakeShell::open_url(std::string_view url) {
    // Links the shared check rejects fail before any set failure is considered, and they are never
    // recorded.
    if (!shell::link_opener_accepts(url)) return make_error("only http, https and mailto links are opened");
    std::lock_guard lock(mutex_);
    if (open_failure_) return make_error(*open_failure_);
    opened_.emplace_back(url);
    return ok_status();
}

std::vector<std::string> FakeShell::opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

void FakeShell::fail_open_url(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    open_failure_ = std::move(error);
}

void FakeShell::fail_next_build(std::string error) {
    std::lock_guard lock(mutex_);
    build_failure_ = std::move(error);
}

std::optional<int> FakeShell::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

bool FakeShell::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

int FakeShell::restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
}

std::shared_ptr<FakeWindow> FakeShell::window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    // Looks in all_windows_, so destroyed windows are still returned.
    auto it = all_windows_.find(label);
    return it == all_windows_.end() ? nullptr : it->second;
}

std::vector<std::string> FakeShell::window_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    // Lists live windows only.
    for (const auto& [label, w] : windows_) labels.push_back(label);
    return labels;
}

void FakeShell::window_destroyed(FakeWindow* window) {
    std::shared_ptr<FakeWindow> self;
    std::vector<std::shared_ptr<FakeWindow>> left;
    bool running = false;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(window->label());
        // Only the live entry for this exact window is removed. A second destroy, or an old window
        // whose label now belongs to a newer one, returns here without effect.
        if (it == windows_.end() || it->second.get() != window) return;
        self = it->second;
        windows_.erase(it);
        // The other windows are copied so their visibility can be read after the shell lock is
        // dropped.
        for (const auto& [label, other] : windows_) left.push_back(other);
        running = running_;
    }
    {
        // The shell lock and the window lock are taken one after the other, never nested.
        std::lock_guard lock(window->mutex_);
        window->alive_ = false;
        window->visible_ = false;
    }
    const bool visible_left = std::any_of(left.begin(), left.end(), [](const auto& w) { return w->visible(); });
    // ends is fixed now, so whether the loop stops depends on the windows at destroy time, not
    // when the task runs. E.g. the only visible window destroyed during run(): nothing visible is
    // left, Destroyed is emitted, then exit(0). self keeps the window alive until then.
    post([this, self, ends = running && !visible_left] {
        shell::WindowEvent event(shell::WindowEventKind::Destroyed);
        emit(self, event);
        // The real shell's rule: hidden windows don't keep the loop going.
        if (ends) exit(0);
    });
}

void FakeShell::window_hidden() {
    std::vector<std::shared_ptr<FakeWindow>> live;
    bool running = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [label, w] : windows_) live.push_back(w);
        running = running_;
    }
    // visible() takes each window's lock, so it is read only after the shell lock is released.
    const bool visible_left = std::any_of(live.begin(), live.end(), [](const auto& w) { return w->visible(); });
    // As on the real shell, a hide that leaves nothing on the screen ends the loop too.
    if (running && !visible_left) post([this] { exit(0); });
}

// The window's own handler runs first and the application-wide one second, both on the same event
// object, so changes the first makes are seen by the second and by the caller.
void FakeShell::emit(const std::shared_ptr<FakeWindow>& window, shell::WindowEvent& event) {
    shell::WindowHandle handle(window);
    if (window->config_.on_event) window->config_.on_event(handle, event);
    if (window_event_) window_event_(handle, event);
}

std::shared_ptr<std::future<InvokeOutcome>> FakeShell::invoke_async(const std::string& label,
                                                                    std::optional<std::string> origin,
                                                                    const std::string& command,
                                                                    nlohmann::json args) {
    // The promise is shared so the resolver, which may run after this task has returned, can still
    // fulfil it.
    auto promise = std::make_shared<std::promise<InvokeOutcome>>();
    auto future = std::make_shared<std::future<InvokeOutcome>>(promise->get_future());
    post([this, label, origin = std::move(origin), command, args = std::move(args), promise] {
        shell::InvokeRequest request;
        request.command = command;
        request.args = args;
        request.app = handle();
        if (auto w = get_window(label)) request.window = *w;
        request.resolver = shell::InvokeResolver(command, [promise](bool resolved, std::string text) {
            // Parsing without exceptions: text that isn't JSON gives a discarded value, and the
            // raw text is kept beside it.
            nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
            promise->set_value(InvokeOutcome{resolved, std::move(value), std::move(text)});
        });
        // An unknown label and a window without the bridge are rejected here, before dispatch_call
        // is reached.
        if (!request.window.valid()) {
            request.resolver.reject("no window labelled " + label);
            return;
        }
        if (!window(label)->has_bridge()) {
            request.resolver.reject(shell::not_allowed_text(command));
            return;
        }
        shell::dispatch_call(permissions(), invoke_, std::move(request), shell::CallSource{label, origin});
    });
    return future;
}

std::optional<InvokeOutcome> FakeShell::invoke(const std::string& label, std::optional<std::string> origin,
                                               const std::string& command, nlohmann::json args,
                                               std::chrono::milliseconds timeout) {
    auto future = invoke_async(label, std::move(origin), command, std::move(args));
    // nullopt means no answer arrived within the timeout.
    if (future->wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future->get();
}

bool FakeShell::simulate_navigation(const std::string& label, const std::string& url) {
    auto w = window(label);
    if (!w || !w->alive()) return false;
    bool allowed = false;
    // Unlike navigate, this runs the handler at once and returns its decision; without a handler
    // the navigation is allowed.
    run_on_main_and_wait([&] {
        allowed = !w->config_.on_navigation || w->config_.on_navigation(url);
        if (allowed) {
            std::lock_guard lock(w->mutex_);
            w->url_ = url;
        }
    });
    return allowed;
}

void FakeShell::simulate_new_window(const std::string& label, const std::string& url, bool by_input) {
    auto w = window(label);
    if (!w || !w->alive()) return;
    run_on_main_and_wait([&] {
        const shell::WindowConfig& c = w->config_;
        // Windows opened by input, or by windows set to accept them without input, go to
        // on_new_window; all others go to on_refused_window if it is set.
        if (by_input || c.new_windows_without_input) {
            if (c.on_new_window) c.on_new_window(url);
        } else if (c.on_refused_window) {
            c.on_refused_window(url);
        }
    });
}

bool FakeShell::simulate_download(const std::string& label, shell::DownloadEvent& event) {
    auto w = window(label);
    if (!w || !w->alive()) return false;
    // Without a download handler the download is allowed.
    bool allowed = true;
    run_on_main_and_wait([&] {
        if (w->config_.on_download) allowed = w->config_.on_download(event);
    });
    return allowed;
}

bool FakeShell::simulate_close_request(const std::string& label) {
    auto w = window(label);
    if (!w || !w->alive()) return false;
    bool prevented = false;
    run_on_main_and_wait([&] {
        shell::WindowEvent event(shell::WindowEventKind::CloseRequested);
        emit(w, event);
        prevented = event.close_prevented();
    });
    // A prevented close leaves the window in place and returns false.
    if (prevented) return false;
    window_destroyed(w.get());
    // Waits for the Destroyed event, and any exit it brings, that window_destroyed has just
    // posted.
    drain();
    return true;
}

void FakeShell::simulate_focus(const std::string& label, bool focused) {
    auto w = window(label);
    if (!w || !w->alive()) return;
    run_on_main_and_wait([&] {
        shell::WindowEvent event(focused ? shell::WindowEventKind::Focused : shell::WindowEventKind::Unfocused);
        emit(w, event);
    });
}

void FakeShell::simulate_page_load(const std::string& label) {
    auto w = window(label);
    if (!w || !w->alive()) return;
    // The URL is read before switching threads; it reflects the last navigation that was allowed.
    const std::string url = w->url();
    run_on_main_and_wait([&] {
        if (w->config_.on_page_load) w->config_.on_page_load(url);
    });
}

}  // namespace vanto_ai::testing
