// One window of the GTK shell: a ShellWindow holding a WebKitWebView, its
// handlers on the view's signals, and the requests other threads send it.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/gtk/gtk_internal.h"
#include "platform/shell/downloads.h"

namespace vanto_ai::gtk {
namespace {

// Signal data: keeps the window object alive for as long as the connection.
gpointer hold(const std::shared_ptr<ShellWindow>& window) { return new std::shared_ptr<ShellWindow>(window); }
void release(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<ShellWindow>*>(data); }
ShellWindow& self_of(gpointer data) { return **static_cast<std::shared_ptr<ShellWindow>*>(data); }

template <class F>
void connect(gpointer instance, const char* signal, F* callback, const std::shared_ptr<ShellWindow>& window) {
    g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(callback), hold(window), release,
                          G_CONNECT_DEFAULT);
}

// The script world's message handler whose answer ends the user activation
// that every evaluation starts with (see ShellWindow::eval).
constexpr const char* kYieldHandler = "vantoYield";

// Hands the JSON text of a finished evaluation to its callback.
void deliver(std::unique_ptr<shell::EvalCallback> done, JSCValue* value, GError* error) {
    Result<std::string> answer = make_error("the script gave no value");
    if (!value) {
        answer = make_error(error ? std::string(error->message) : "the script failed");
        if (error) g_error_free(error);
    } else {
        char* json = jsc_value_to_json(value, 0);
        if (json) {
            answer = std::string(json);
            g_free(json);
        } else {
            answer = make_error("the script's value has no JSON form");
        }
        g_object_unref(value);
    }
    if (*done) (*done)(std::move(answer));
}

}  // namespace

ShellWindow::ShellWindow(std::weak_ptr<GtkShell> shell, shell::WindowConfig config)
    : shell_(std::move(shell)), config_(std::move(config)) {}

Status<> ShellWindow::create(WebKitWebContext* context, const std::string* bridge) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto add_script = [&](const std::string& source) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    if (bridge) add_script(*bridge);
    has_bridge_ = bridge != nullptr;
    if (config_.init_script) add_script(*config_.init_script);

    GObject* made = static_cast<GObject*>(g_object_new(webkit_web_view_get_type(), "web-context", context,
                                                       "user-content-manager", content, "is-ephemeral",
                                                       config_.incognito ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    if (!made) return make_error("the web view could not be made");
    view_ = WEBKIT_WEB_VIEW(made);
    // Every script's window request comes to the new-window hooks, where the
    // window's own rule judges it (WebKit's pop-up blocker would drop those
    // without a click unseen).
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view_), TRUE);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
    if (config_.inner_size) gtk_window_set_default_size(GTK_WINDOW(window_), config_.inner_size->width,
                                                        config_.inner_size->height);
    if (config_.min_inner_size)
        gtk_widget_set_size_request(GTK_WIDGET(view_), config_.min_inner_size->width, config_.min_inner_size->height);
    if (config_.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    if (config_.always_on_top) gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    if (!config_.focused) gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    auto self = shared_from_this();
    g_object_set_data_full(G_OBJECT(view_), "vanto-window", new std::weak_ptr<ShellWindow>(self),
                           [](gpointer p) { delete static_cast<std::weak_ptr<ShellWindow>*>(p); });
    connect(window_, "delete-event", &ShellWindow::on_delete, self);
    connect(window_, "destroy", &ShellWindow::on_destroy, self);
    connect(window_, "hide", &ShellWindow::on_hide, self);
    connect(window_, "focus-in-event", &ShellWindow::on_focus_in, self);
    connect(window_, "focus-out-event", &ShellWindow::on_focus_out, self);
    connect(view_, "decide-policy", &ShellWindow::on_decide_policy, self);
    connect(view_, "create", &ShellWindow::on_create, self);
    connect(view_, "load-changed", &ShellWindow::on_load_changed, self);
    connect(view_, "load-failed", &ShellWindow::on_load_failed, self);
    connect(view_, "resource-load-started", &ShellWindow::on_resource_load_started, self);

    webkit_web_view_load_uri(view_, config_.content.url().c_str());
    gtk_widget_show(GTK_WIDGET(view_));
    if (config_.visible) {
        gtk_widget_show(window_);
        if (config_.focused) present_and_focus();
    }
    return ok_status();
}

bool ShellWindow::visible() const { return window_ && gtk_widget_get_visible(window_); }

void ShellWindow::present_and_focus() {
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

Status<> ShellWindow::request(std::function<void(ShellWindow&)> op) {
    if (!alive_) return make_error("the window " + config_.label + " is gone");
    auto shell = shell_.lock();
    if (!shell) return make_error("the application has ended");
    if (shell->is_main_thread()) {
        op(*this);
    } else {
        post_to_main([self = shared_from_this(), op = std::move(op)] {
            if (self->alive_) op(*self);
        });
    }
    return ok_status();
}

Status<> ShellWindow::show() {
    return request([](ShellWindow& w) { gtk_widget_show(w.window_); });
}
Status<> ShellWindow::hide() {
    return request([](ShellWindow& w) { gtk_widget_hide(w.window_); });
}
Status<> ShellWindow::unminimize() {
    return request([](ShellWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
}
Status<> ShellWindow::set_focus() {
    return request([](ShellWindow& w) { w.present_and_focus(); });
}
Status<> ShellWindow::request_user_attention() {
    // The urgency hint stays until the window is focused (cleared in on_focus_in).
    return request([](ShellWindow& w) { gtk_window_set_urgency_hint(GTK_WINDOW(w.window_), TRUE); });
}
Status<> ShellWindow::set_title(std::string title) {
    return request([title = std::move(title)](ShellWindow& w) { gtk_window_set_title(GTK_WINDOW(w.window_), title.c_str()); });
}
Status<> ShellWindow::navigate(std::string url) {
    return request([url = std::move(url)](ShellWindow& w) { webkit_web_view_load_uri(w.view_, url.c_str()); });
}
Status<> ShellWindow::destroy() {
    return request([](ShellWindow& w) { gtk_widget_destroy(w.window_); });
}

// WebKitGTK runs every evaluated script as if the person had clicked: the
// page has transient activation until the script ends, so whatever page code
// runs meanwhile may write the clipboard or open windows. A script that must
// not hand that out awaits, in its isolated world, the answer to a message to
// this process (WebKit answers a message nobody handles by itself): the
// activation of the call ends with its first statement, and the script runs
// on in a task of its own that has none.
Status<> ShellWindow::eval(std::string script, const shell::EvalOptions& options, shell::EvalCallback on_done) {
    return request([script = std::move(script), options, on_done = std::move(on_done)](ShellWindow& w) {
        auto* callback = new shell::EvalCallback(on_done);
        const char* world = options.world.empty() ? nullptr : options.world.c_str();
        if (options.as_input) {
            webkit_web_view_evaluate_javascript(
                w.view_, script.c_str(), static_cast<gssize>(script.size()), world, nullptr, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    GError* error = nullptr;
                    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                    deliver(std::unique_ptr<shell::EvalCallback>(static_cast<shell::EvalCallback*>(data)), value, error);
                },
                callback);
            return;
        }
        if (w.quiet_worlds_.insert(options.world).second) {
            webkit_user_content_manager_register_script_message_handler_with_reply(
                webkit_web_view_get_user_content_manager(w.view_), kYieldHandler, world);
        }
        const std::string body = std::string("await window.webkit.messageHandlers.") + kYieldHandler +
                                 ".postMessage(null);\nreturn (\n" + script + "\n);";
        webkit_web_view_call_async_javascript_function(
            w.view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, world, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                deliver(std::unique_ptr<shell::EvalCallback>(static_cast<shell::EvalCallback*>(data)), value, error);
            },
            callback);
    });
}

void ShellWindow::emit(shell::WindowEvent& event) {
    shell::WindowHandle handle(shared_from_this());
    if (config_.on_event) config_.on_event(handle, event);
    if (auto shell = shell_.lock()) {
        if (const auto& handler = shell->window_event_handler()) handler(handle, event);
    }
}

gboolean ShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    ShellWindow& self = self_of(data);
    shell::WindowEvent event(shell::WindowEventKind::CloseRequested);
    self.emit(event);
    return event.close_prevented() ? TRUE : FALSE;
}

void ShellWindow::on_destroy(GtkWidget*, gpointer data) {
    ShellWindow& self = self_of(data);
    if (!self.alive_.exchange(false)) return;
    auto keep = self.shared_from_this();
    shell::WindowEvent event(shell::WindowEventKind::Destroyed);
    self.emit(event);
    if (auto shell = self.shell_.lock()) shell->window_destroyed(&self);
    self.window_ = nullptr;
    self.view_ = nullptr;
}

void ShellWindow::on_hide(GtkWidget*, gpointer data) {
    ShellWindow& self = self_of(data);
    if (auto shell = self.shell_.lock()) shell->window_hidden();
}

gboolean ShellWindow::on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    shell::WindowEvent event(shell::WindowEventKind::Focused);
    self_of(data).emit(event);
    return FALSE;
}

gboolean ShellWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    shell::WindowEvent event(shell::WindowEventKind::Unfocused);
    self_of(data).emit(event);
    return FALSE;
}

// Which frame a navigation is for, WebKitGTK 2.50 does not say at the
// navigation decision (frames' navigations come there too, alike in every
// field). What tells the top frame apart:
// - a redirect of the top frame's load: the view's address is already the
//   target while it loads (a frame's redirect leaves it as it is);
// - the start of the top frame's load, seen through its main request
//   (resource-load-started, the view's main resource) or, when there is none,
//   its response (is_main_frame_main_resource);
// - a top-frame navigation to an address the view can't show (mailto:, a
//   custom scheme): it fails with "can't show" as soon as it starts, frames'
//   fail unseen.
// Every other navigation decision is a frame's or the start of one of those,
// and is allowed here: frames load as the page and its policy allow.
bool ShellWindow::check_top_navigation(const std::string& url) {
    top_unchecked_ = false;
    const bool allowed = !config_.on_navigation || config_.on_navigation(url);
    if (!allowed) {
        top_refused_ = true;
        if (view_) webkit_web_view_stop_loading(view_);
    }
    return allowed;
}

gboolean ShellWindow::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
    ShellWindow& self = self_of(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const char* view_uri = webkit_web_view_get_uri(view);
        const bool top_redirect = webkit_navigation_action_is_redirect(action) && webkit_web_view_is_loading(view) &&
                                  uri && view_uri && std::strcmp(uri, view_uri) == 0;
        if (top_redirect && !self.check_top_navigation(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A new window never opens; the handlers may do something with the URL.
        webkit_policy_decision_ignore(decision);
        self.new_window_requested(uri, webkit_navigation_action_is_user_gesture(action));
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        if (self.top_unchecked_) {
            const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
            self.check_top_navigation(uri ? uri : "");
        }
        if (self.top_refused_) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // What the view can't show in its top frame is downloaded.
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
            webkit_policy_decision_download(decision);
            return TRUE;
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}

void ShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    ShellWindow& self = self_of(data);
    if (event == WEBKIT_LOAD_STARTED) {
        self.top_unchecked_ = true;
        self.top_refused_ = false;
        self.top_failed_ = false;
        return;
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    self.top_unchecked_ = false;
    // A refused or failed load leaves the page as it was: nothing new finished loading.
    if (self.top_refused_ || self.top_failed_ || !self.config_.on_page_load) return;
    const char* uri = webkit_web_view_get_uri(view);
    self.config_.on_page_load(uri ? uri : "");
}

gboolean ShellWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    ShellWindow& self = self_of(data);
    self.top_failed_ = true;
    if (self.top_refused_) return TRUE;  // stopped here: the page stays, no error page
    if (self.top_unchecked_ && g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI)) {
        // Nothing loads either way; the handler still hears of it (a mail
        // link for the mail program, a sign-in callback), and the page stays.
        self.check_top_navigation(uri ? uri : "");
        return TRUE;
    }
    return FALSE;
}

void ShellWindow::on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                                           gpointer data) {
    ShellWindow& self = self_of(data);
    if (!self.top_unchecked_ || resource != webkit_web_view_get_main_resource(view)) return;
    const char* uri = webkit_uri_request_get_uri(request);
    self.check_top_navigation(uri ? uri : "");
}

GtkWidget* ShellWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    // A script's window.open, or a request that got past decide-policy: refused the same way.
    ShellWindow& self = self_of(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    self.new_window_requested(uri, webkit_navigation_action_is_user_gesture(action));
    return nullptr;
}

void ShellWindow::new_window_requested(const char* uri, bool by_input) {
    const std::string url = uri ? uri : "";
    if (by_input || config_.new_windows_without_input) {
        if (config_.on_new_window) config_.on_new_window(url);
    } else if (config_.on_refused_window) {
        config_.on_refused_window(url);
    }
}

void ShellWindow::download_started(WebKitDownload* download) {
    struct Dl {
        std::shared_ptr<ShellWindow> window;
        std::string url;
        std::optional<shell::ReservedDownload> file;
        bool failed = false;
        // Cancelled here: by the window's handler, or with its line already printed.
        bool cancelled = false;
    };
    auto* state = new Dl{shared_from_this(), "", std::nullopt, false, false};
    if (WebKitURIRequest* req = webkit_download_get_request(download)) {
        if (const char* u = webkit_uri_request_get_uri(req)) state->url = u;
    }
    g_object_set_data_full(G_OBJECT(download), "vanto-download", state,
                           [](gpointer p) { delete static_cast<Dl*>(p); });

    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* d, const gchar* suggested, gpointer) -> gboolean {
                         auto* st = static_cast<Dl*>(g_object_get_data(G_OBJECT(d), "vanto-download"));
                         auto cancel = [&](std::optional<std::string> reason) {
                             // A download that can't be saved is never dropped in silence.
                             if (reason) std::fputs(shell::unsaved_download_line(st->url, *reason).c_str(), stderr);
                             st->cancelled = true;
                             webkit_download_cancel(d);
                             return TRUE;
                         };
                         shell::DownloadEvent event;
                         event.stage = shell::DownloadEvent::Stage::Started;
                         event.url = st->url;
                         event.suggested_name = suggested ? suggested : "";
                         if (st->window->config_.on_download && !st->window->config_.on_download(event))
                             return cancel(std::nullopt);
                         // The handler's folder, else the one the web view would have used.
                         const auto folder = event.folder ? event.folder : shell::downloads_folder();
                         if (!folder) return cancel("there is no Downloads folder");
                         // The web view writes into a file made for it here, named here: it
                         // never takes the place of one that was there.
                         auto file = shell::reserve_download_file(*folder, event.suggested_name);
                         if (!file) return cancel(file.error());
                         st->file = file.value();
                         // Without this the web view refuses the file it was given, and
                         // its clean-up of that refusal deletes it.
                         webkit_download_set_allow_overwrite(d, TRUE);
                         webkit_download_set_destination(d, st->file->path.c_str());
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* error, gpointer) {
                         auto* st = static_cast<Dl*>(g_object_get_data(G_OBJECT(d), "vanto-download"));
                         st->failed = true;
                         if (st->file) shell::release_download_file(*st->file);
                         if (!st->cancelled)
                             std::fputs(shell::unsaved_download_line(
                                            st->url, error && error->message ? error->message : "the download failed")
                                            .c_str(),
                                        stderr);
                     }),
                     nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
                         auto* st = static_cast<Dl*>(g_object_get_data(G_OBJECT(d), "vanto-download"));
                         shell::DownloadEvent event;
                         event.stage = shell::DownloadEvent::Stage::Finished;
                         event.url = st->url;
                         if (const char* dest = webkit_download_get_destination(d)) event.destination = dest;
                         event.succeeded = !st->failed;
                         if (st->window->config_.on_download) (void)st->window->config_.on_download(event);
                     }),
                     nullptr);
}

}  // namespace vanto_ai::gtk
