// The GTK shell's application: the main loop, window bookkeeping, the private
// asset and IPC schemes, restart and exit.
#include "platform/gtk/gtk_app.h"

#include <sodium.h>
#include <cstring>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <vector>

#include "platform/gtk/gtk_internal.h"
#include "platform/os/files.h"
#include "platform/os/profile.h"

namespace vanto_ai::gtk {
namespace {

constexpr const char* kKeyHeader = "X-Vanto-Key";

std::string random_key() {
    unsigned char bytes[24];
    randombytes_buf(bytes, sizeof bytes);
    static const char* hex = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        key += hex[b >> 4];
        key += hex[b & 15];
    }
    return key;
}

// Compares without an early exit, so the time taken says nothing about the key.
bool same_key(const char* given, const std::string& key) {
    if (!given || std::strlen(given) != key.size()) return false;
    return sodium_memcmp(given, key.data(), key.size()) == 0;
}

void finish(WebKitURISchemeRequest* request, guint status, const char* content_type, std::string body,
            SoupMessageHeaders* headers) {
    gsize length = body.size();
    gpointer data = g_memdup2(body.data(), length);
    GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(length), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    // The header set replaces the response's headers, the content type among them.
    if (!headers) headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

SoupMessageHeaders* cors_headers(const std::optional<std::string>& origin) {
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The answer of a refused call is readable too, so the page learns why.
    soup_message_headers_append(h, "Access-Control-Allow-Origin", origin ? origin->c_str() : "*");
    soup_message_headers_append(h, "Access-Control-Allow-Methods", "POST, OPTIONS");
    soup_message_headers_append(h, "Access-Control-Allow-Headers", "Content-Type, X-Vanto-Key");
    soup_message_headers_append(h, "Cache-Control", "no-store");
    soup_message_headers_append(h, "Vary", "Origin");
    return h;
}

void finish_call(WebKitURISchemeRequest* request, const std::optional<std::string>& origin, bool resolved,
                 const std::string& value_text) {
    // The value is spliced in as written, so records keep their key order.
    std::string envelope = resolved ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
    envelope += value_text;
    envelope += '}';
    finish(request, 200, "application/json", envelope, cors_headers(origin));
}

void refuse_call(WebKitURISchemeRequest* request, const std::optional<std::string>& origin, const std::string& text) {
    finish_call(request, origin, false, nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<std::string> command_of(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    return uri ? shell::ipc_command_of(uri) : std::nullopt;
}

// A call that passed every check. Its body is read, and its arguments parsed,
// on a thread of the GIO pool while the main loop goes on; it is dispatched at
// its turn, once every call that came before it has been dispatched or refused.
struct BodyRead {
    std::weak_ptr<GtkShell> shell;
    std::uint64_t turn;
    WebKitURISchemeRequest* request;  // held
    GInputStream* body;               // held; none for a call without a body
    std::shared_ptr<ShellWindow> window;
    std::string command;
    std::optional<std::string> origin;
    bool bytes_payload;
    // Written by the reading thread, read back on the main thread once it is done.
    std::string bytes;
    nlohmann::json args;
    std::optional<std::string> failure;

    ~BodyRead() {
        if (body) g_object_unref(body);
        g_object_unref(request);
    }
};

void read_body(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto& read = *static_cast<BodyRead*>(data);
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        GError* error = nullptr;
        gssize n = g_input_stream_read(read.body, chunk.data(), chunk.size(), nullptr, &error);
        if (n < 0) {
            g_error_free(error);
            read.failure = "the call's arguments could not be read";
            break;
        }
        if (n == 0) break;
        // The loop stops at the cap: nothing beyond it is read or kept.
        if (read.bytes.size() + static_cast<size_t>(n) > shell::kMaxCallBody) {
            read.failure = shell::call_too_large_text();
            break;
        }
        read.bytes.append(chunk.data(), static_cast<size_t>(n));
    }
    if (!read.failure && !read.bytes_payload) {
        auto args = shell::parse_call_args(read.bytes);
        if (args) {
            read.args = std::move(args.value());
            std::string().swap(read.bytes);
        } else {
            read.failure = args.error();
        }
    }
    g_task_return_boolean(task, TRUE);
}

// Main thread, at the call's turn.
void dispatch_at_turn(BodyRead& read) {
    auto shell = read.shell.lock();
    if (!shell || read.failure) {
        refuse_call(read.request, read.origin, read.failure.value_or(shell::not_allowed_text(read.command)));
        return;
    }
    shell->dispatch_checked(read.request, read.window, std::move(read.command), std::move(read.origin),
                            std::move(read.args), read.bytes_payload, std::move(read.bytes));
}

void body_read(GObject*, GAsyncResult* result, gpointer) {
    // Taken over here, on the main thread: it holds the scheme request and the window.
    std::shared_ptr<BodyRead> read(static_cast<BodyRead*>(g_task_get_task_data(G_TASK(result))));
    auto shell = read->shell.lock();
    if (!shell) return dispatch_at_turn(*read);
    shell->settle_turn(read->turn, [read] { dispatch_at_turn(*read); });
}

}  // namespace

void post_to_main(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::string bridge_script(const std::string& key) {
    // The key lives only in this closure. Everything invoke needs is captured
    // before any page script runs, and the objects it hands to fetch have no
    // prototype: fetch looks up every member of its options and of the header
    // record, and on a plain object a missing one would reach a getter the
    // page defined on Object.prototype (and see the key beside it). Arrays and
    // Headers objects are never handed over, so their prototypes play no part.
    return R"JS((function () {
  if (window.top !== window || window.__VANTO_SHELL__) return;
  var key = ")JS" + key + R"JS(";
  var send = window.fetch.bind(window);
  var create = Object.create, freeze = Object.freeze, define = Object.defineProperty;
  var stringify = JSON.stringify, parse = JSON.parse;
  var Bytes = ArrayBuffer, isView = ArrayBuffer.isView;
  var encode = encodeURIComponent, text = String;
  function invoke(command, args) {
    var raw = args instanceof Bytes || isView(args);
    var url = "vanto-ipc://localhost/" + encode(text(command));
    var body = raw ? args : stringify(args === undefined ? {} : args);
    var headers = create(null);
    headers["Content-Type"] = raw ? "application/octet-stream" : "application/json";
    headers["X-Vanto-Key"] = key;
    var init = create(null);
    init.method = "POST";
    init.headers = headers;
    init.body = body;
    return send(url, init).then(function (r) { return r.text(); }).then(function (answer) {
      answer = parse(answer);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  var shell = create(null);
  shell.invoke = invoke;
  var property = create(null);
  property.value = freeze(shell);
  define(window, "__VANTO_SHELL__", property);
})();)JS";
}

namespace {

// The desktop's one-instance rule (GApplication on the session bus): the
// first process to register the id owns it, later ones find it taken. None
// when the id is not one or the bus can't be used: the program then runs on
// its own, as it would without a desktop session.
GApplication* register_instance(const std::string& id) {
    if (!g_application_id_is_valid(id.c_str())) return nullptr;
    GApplication* instance = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(instance, nullptr, &error)) {
        if (error) g_error_free(error);
        g_object_unref(instance);
        return nullptr;
    }
    return instance;
}

}  // namespace

Result<shell::App> build_app(shell::AppBuilder builder) {
    // Both parts of every window's WM_CLASS, whatever the executable is called, so
    // a desktop groups the windows under the launcher's StartupWMClass (GTK's
    // start sets the class from the name, so the class is set after it).
    g_set_prgname("vanto-ai");
    // First, before anything of a second start is made: it only hands over.
    GApplication* instance = builder.instance_id().empty() ? nullptr : register_instance(builder.instance_id());
    auto authority = builder.take_permissions();
    if (!authority) return make_error(authority.error());
    if (instance && g_application_get_is_remote(instance)) {
        g_application_activate(instance);  // the running one's "activate"
        if (GDBusConnection* bus = g_application_get_dbus_connection(instance))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(instance);
        auto handed = std::make_shared<GtkShell>(builder, std::move(authority.value()), std::string());
        handed->mark_handed_over();
        return shell::App(handed);
    }
    if (!gtk_init_check(nullptr, nullptr)) return make_error("GTK could not be started: no display");
    gdk_set_program_class("vanto-ai");
    if (sodium_init() < 0) return make_error("the random number source could not be started");
    auto shell = std::make_shared<GtkShell>(builder, std::move(authority.value()), random_key());
    if (auto ok = shell->init_context(); !ok) return make_error(ok.error());
    if (instance) shell->own_instance(instance);
    return shell::App(shell);
}

GtkShell::GtkShell(shell::AppBuilder& builder, shell::PermissionAuthority authority, std::string key)
    : AppBackend(builder.state_ptr(), std::move(authority)),
      invoke_(std::move(builder.invoke_handler())),
      second_start_(std::move(builder.second_start_handler())),
      setup_(std::move(builder.setup_hook())),
      window_event_(std::move(builder.window_event_handler())),
      assets_(std::move(builder.asset_lookup())),
      key_(std::move(key)),
      bridge_script_(bridge_script(key_)),
      main_id_(std::this_thread::get_id()) {}

Status<> GtkShell::init_context() {
    // WebKit's own places (the user's data and cache folders joined with the
    // program's name), named here so they can be made owner-only before WebKit
    // writes to them: its cache holds the pages it loaded, the sign-in page
    // with its callback code among them. Found wider, they are narrowed.
    const char* name = g_get_prgname() != nullptr ? g_get_prgname() : "vanto-ai";
    const std::filesystem::path web_data = std::filesystem::path(g_get_user_data_dir()) / name;
    const std::filesystem::path web_cache = std::filesystem::path(g_get_user_cache_dir()) / name;
    for (const auto& folder : {web_data, web_cache}) {
        if (auto made = os::make_private_dir(folder); !made)
            std::fprintf(stderr, "[vanto-ai] the web view's folder %s couldn't be made private: %s\n", folder.c_str(),
                         made.error().c_str());
    }
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (!context_) return make_error("the web view context could not be made");
    auto* weak_asset = new std::weak_ptr<GtkShell>(weak_from_this());
    auto* weak_ipc = new std::weak_ptr<GtkShell>(weak_from_this());
    auto* weak_dl = new std::weak_ptr<GtkShell>(weak_from_this());
    auto free_weak = [](gpointer p) { delete static_cast<std::weak_ptr<GtkShell>*>(p); };
    const std::string asset_scheme(os::kProfile.asset_scheme);
    const std::string ipc_scheme(os::kProfile.ipc_scheme);
    webkit_web_context_register_uri_scheme(context_, asset_scheme.c_str(), &GtkShell::on_asset_request, weak_asset,
                                           free_weak);
    webkit_web_context_register_uri_scheme(context_, ipc_scheme.c_str(), &GtkShell::on_ipc_request, weak_ipc,
                                           free_weak);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, ipc_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ipc_scheme.c_str());
    g_signal_connect_data(context_, "download-started", G_CALLBACK(&GtkShell::on_download_started), weak_dl,
                          [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<GtkShell>*>(p); },
                          G_CONNECT_DEFAULT);
    return ok_status();
}

void GtkShell::own_instance(GApplication* instance) {
    instance_ = instance;
    auto* weak = new std::weak_ptr<GtkShell>(weak_from_this());
    g_signal_connect_data(
        instance_, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
            auto shell = static_cast<std::weak_ptr<GtkShell>*>(data)->lock();
            if (shell && shell->second_start_) shell->second_start_(shell::AppHandle(shell));
        }),
        weak, [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<GtkShell>*>(p); }, G_CONNECT_DEFAULT);
}

void GtkShell::release_instance() {
    if (!instance_) return;
    GDBusConnection* bus = g_application_get_dbus_connection(instance_);
    const char* id = g_application_get_application_id(instance_);
    if (!bus || !id) return;
    // The name goes back to the bus at once; the process keeps its windows.
    GError* error = nullptr;
    GVariant* answer =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "ReleaseName", g_variant_new("(s)", id), G_VARIANT_TYPE("(u)"),
                                    G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (answer) g_variant_unref(answer);
    if (error) {
        std::fprintf(stderr, "[vanto-ai] the program's name on the session bus could not be given up: %s\n",
                     error->message);
        g_error_free(error);
    }
}

int GtkShell::run() {
    if (handed_over_) return 0;
    post_to_main([self = shared_from_this()] {
        if (!self->setup_) return;
        auto result = self->setup_(shell::AppHandle(self));
        if (!result) {
            std::fprintf(stderr, "%s\n", shell::setup_failure_text(result.error()).c_str());
            std::fflush(stderr);
            self->quit(shell::kSetupFailureExitCode);
        }
    });
    gtk_main();
    loop_ended();
    return exit_code_;
}

void GtkShell::quit(int code) {
    if (quitting_) return;
    quitting_ = true;
    exit_code_ = code;
    gtk_main_quit();
}

void GtkShell::loop_ended() {
    std::map<uint64_t, std::function<void()>> waits;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        waits.swap(waits_);
    }
    // Nothing queued for the main thread runs any more; whoever waits for it hears so.
    for (auto& [id, fail] : waits) fail();
}

std::optional<shell::WindowHandle> GtkShell::get_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end() || !it->second->alive()) return std::nullopt;
    return shell::WindowHandle(it->second);
}

Result<shell::WindowHandle> GtkShell::build_window(shell::WindowConfig config) {
    if (is_main_thread()) return build_on_main(std::move(config));
    auto built = wait_on_main<shell::WindowHandle>(
        [self = shared_from_this(), config = std::move(config)](std::function<void(Result<shell::WindowHandle>)> done) mutable {
            done(self->build_on_main(std::move(config)));
        });
    // Only the wait's own failure (the loop ended first) needs naming here;
    // the build's own errors read the same on every thread.
    if (!built && built.error() == kLoopEndedText)
        return make_error(std::string("the window can't be built: ") + kLoopEndedText);
    return built;
}

Result<shell::WindowHandle> GtkShell::build_on_main(shell::WindowConfig config) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return make_error(std::string("the window can't be built: ") + kLoopEndedText);
    }
    if (config.label.empty()) return make_error("a window needs a label");
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(config.label);
        if (it != windows_.end() && it->second->alive())
            return make_error("a window labelled " + config.label + " already exists");
    }
    auto window = std::make_shared<ShellWindow>(weak_from_this(), std::move(config));
    {
        std::lock_guard lock(mutex_);
        windows_[window->label()] = window;
    }
    // Only a window that some capability names can call commands at all, so
    // only such a window gets the bridge (a browser window showing any site never does).
    const bool bridge = permissions().names_window(window->label());
    if (auto made = window->create(context_, bridge ? &bridge_script_ : nullptr); !made) {
        std::lock_guard lock(mutex_);
        windows_.erase(window->label());
        return make_error(made.error());
    }
    return shell::WindowHandle(window);
}

void GtkShell::window_destroyed(const ShellWindow* window) {
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(window->label());
        if (it != windows_.end() && it->second.get() == window) windows_.erase(it);
    }
    end_when_nothing_visible();
}

void GtkShell::window_hidden() { end_when_nothing_visible(); }

void GtkShell::end_when_nothing_visible() {
    bool visible_left = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [label, other] : windows_) visible_left = visible_left || other->visible();
    }
    // A hidden window (the approval window between steps) keeps nothing going
    // that a person could see or close, so it does not keep the program alive,
    // however it came to be the last one.
    if (!visible_left) quit(0);
}

std::shared_ptr<ShellWindow> GtkShell::window_for_view(WebKitWebView* view) {
    if (!view) return nullptr;
    auto* weak = static_cast<std::weak_ptr<ShellWindow>*>(g_object_get_data(G_OBJECT(view), "vanto-window"));
    return weak ? weak->lock() : nullptr;
}

Status<> GtkShell::run_on_main_thread(std::function<void()> task) {
    if (!task) return make_error("no task");
    post_to_main(std::move(task));
    return ok_status();
}

void GtkShell::exit(int code) {
    post_to_main([self = shared_from_this(), code] { self->quit(code); });
}

void GtkShell::restart() {
    post_to_main([self = shared_from_this()] {
        // The new process must find the application not running, or it would hand over to this one.
        self->release_instance();
        gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
        if (!exe) {
            self->quit(0);
            return;
        }
        gchar* argv[] = {exe, nullptr};
        GError* error = nullptr;
        if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
            std::fprintf(stderr, "[vanto-ai] the program could not be started again: %s\n", error->message);
            g_error_free(error);
        }
        g_free(exe);
        self->quit(0);
    });
}

Status<> GtkShell::open_url(std::string_view url) {
    if (!shell::link_opener_accepts(url)) return make_error("only http, https and mailto links are opened");
    std::string text(url);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
        std::string reason = error ? error->message : "no application took the link";
        if (error) g_error_free(error);
        return make_error(reason);
    }
    return ok_status();
}

// ---- The asset scheme ----

void GtkShell::on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
    auto shell = static_cast<std::weak_ptr<GtkShell>*>(self)->lock();
    if (!shell) {
        finish(request, 404, "text/plain", "Not Found", nullptr);
        return;
    }
    shell->serve_asset(request);
}

void GtkShell::serve_asset(WebKitURISchemeRequest* request) {
    const std::string expected = shell::asset_url("");
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<shell::Asset> asset;
    // Only the host "localhost" serves files.
    if (assets_ && uri && path && std::string_view(uri).substr(0, expected.size()) == expected) {
        asset = assets_(path);
    }
    if (!asset) {
        finish(request, 404, "text/plain", "Not Found", nullptr);
        return;
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!asset->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    finish(request, 200, asset->content_type.empty() ? "application/octet-stream" : asset->content_type.c_str(),
           std::move(asset->bytes), headers);
}

// ---- The IPC scheme ----

void GtkShell::on_ipc_request(WebKitURISchemeRequest* request, gpointer self) {
    auto shell = static_cast<std::weak_ptr<GtkShell>*>(self)->lock();
    if (!shell) {
        finish(request, 503, "text/plain", "", nullptr);
        return;
    }
    shell->serve_ipc(request);
}

void GtkShell::serve_ipc(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    std::optional<std::string> origin;
    if (const char* o = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr) origin = o;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::string_view(method) == "OPTIONS") {
        finish(request, 204, "text/plain", "", cors_headers(origin));
        return;
    }
    auto command = command_of(request);
    // Every check comes before the body is touched: a caller that fails one
    // costs a look at its headers and hears only that it is not allowed,
    // whatever it sent.
    auto refuse = [&] { refuse_call(request, origin, shell::not_allowed_text(command.value_or(""))); };
    if (!method || std::string_view(method) != "POST" || !command) return refuse();
    if (!same_key(headers ? soup_message_headers_get_one(headers, kKeyHeader) : nullptr, key_)) return refuse();
    auto window = window_for_view(webkit_uri_scheme_request_get_web_view(request));
    if (!window || !window->alive() || !window->has_bridge()) return refuse();
    if (!permissions().allows(*command, shell::CallSource{window->label(), origin})) return refuse();

    // The call's turn is taken here, as it arrives: whatever its body costs to
    // read, it is dispatched after every call that came before it.
    const std::uint64_t turn = take_turn();
    const char* type = headers ? soup_message_headers_get_one(headers, "Content-Type") : nullptr;
    const bool bytes_payload = type && std::string_view(type).rfind("application/octet-stream", 0) == 0;
    // The body stream is already ours (the request hands over its reference).
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    g_object_ref(request);
    auto* read = new BodyRead{weak_from_this(), turn, request, body, window, std::move(*command), std::move(origin),
                              bytes_payload, {}, {}, {}};
    if (!body) {
        std::shared_ptr<BodyRead> ready(read);
        settle_turn(turn, [ready] { dispatch_at_turn(*ready); });
        return;
    }
    GTask* task = g_task_new(nullptr, nullptr, &body_read, nullptr);
    g_task_set_task_data(task, read, nullptr);  // body_read frees it
    g_task_run_in_thread(task, &read_body);
    g_object_unref(task);
}

std::uint64_t GtkShell::take_turn() { return next_turn_++; }

void GtkShell::settle_turn(std::uint64_t turn, std::function<void()> go) {
    settled_.emplace(turn, std::move(go));
    // Should a dispatch bring another call here (a body that runs the main
    // loop), the loop already running further up takes it.
    if (settling_) return;
    settling_ = true;
    for (auto it = settled_.find(next_due_); it != settled_.end(); it = settled_.find(next_due_)) {
        auto due = std::move(it->second);
        settled_.erase(it);
        ++next_due_;
        due();
    }
    settling_ = false;
}

void GtkShell::dispatch_checked(WebKitURISchemeRequest* request, const std::shared_ptr<ShellWindow>& window,
                                std::string command, std::optional<std::string> origin, nlohmann::json args,
                                bool bytes_payload, std::string bytes) {
    shell::InvokeRequest call;
    call.command = command;
    call.app = shell::AppHandle(shared_from_this());
    call.window = shell::WindowHandle(window);
    call.args = std::move(args);
    call.bytes_payload = bytes_payload;
    call.bytes.assign(bytes.begin(), bytes.end());
    g_object_ref(request);
    call.resolver = shell::InvokeResolver(command, [request, origin](bool resolved, std::string value) {
        // The scheme request is finished on the main thread, whoever answered.
        post_to_main([request, origin, resolved, value = std::move(value)] {
            finish_call(request, origin, resolved, value);
            g_object_unref(request);
        });
    });
    if (!window->alive()) {
        call.resolver.reject(shell::not_allowed_text(command));
        return;
    }
    shell::dispatch_call(permissions(), invoke_, std::move(call), shell::CallSource{window->label(), std::move(origin)});
}

void GtkShell::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    auto shell = static_cast<std::weak_ptr<GtkShell>*>(self)->lock();
    if (!shell) return;
    if (auto window = shell->window_for_view(webkit_download_get_web_view(download)))
        window->download_started(download);
}

}  // namespace vanto_ai::gtk

#if defined(__SANITIZE_ADDRESS__)
// GTK, fontconfig and the web engine keep caches for the life of the process
// and never free them; the leak checker is told so, our own code stays checked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libcairo.so\n"
           "leak:libharfbuzz.so\n"
           "leak:libatk-bridge-2.0.so\n"
           "leak:libatk-1.0.so\n"
           "leak:libatspi.so\n"
           "leak:libdbus-1.so\n"
           "leak:libsoup-3.0.so\n"
           "leak:libEGL_mesa.so\n"
           "leak:libgallium\n";
}
#endif
