// The backend-independent parts of the shell API: handle forwarding, the
// resolver, the dispatch of page calls.
#include <atomic>
#include <mutex>

#include "platform/os/profile.h"
#include "platform/shell/app.h"
#include "platform/shell/assets.h"
#include "platform/shell/invoke.h"
#include "platform/shell/window.h"

namespace vanto_ai::shell {
namespace {
// Errors the handle forwarders below return when their handle holds no backend, instead of calling
// through a null pointer.
Err<std::string> no_window() { return make_error("the window handle is empty"); }
Err<std::string> no_app() { return make_error("the application handle is empty"); }
}  // namespace

// One leading slash is dropped, so "/index.html" and "index.html" both give "{asset
// scheme}://localhost/index.html"; only one is dropped, so "//a" keeps a leading '/'.
std::string asset_url(std::string_view path) {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(os::kProfile.asset_scheme) + "://localhost/" + std::string(path);
}

// Embedded content is a path under the asset scheme and becomes its URL; any other kind is used as
// given.
std::string WindowContent::url() const { return kind == Kind::Embedded ? asset_url(value) : value; }

// An empty handle answers with a function-level static empty string, so the returned reference
// stays valid after the call.
const std::string& WindowHandle::label() const {
    static const std::string empty;
    return backend_ ? backend_->label() : empty;
}

Status<> WindowHandle::show() const { return backend_ ? backend_->show() : no_window(); }
Status<> WindowHandle::hide() const { return backend_ ? backend_->hide() : no_window(); }
Status<> WindowHandle::unminimize() const { return backend_ ? backend_->unminimize() : no_window(); }
Status<> WindowHandle::set_focus() const { return backend_ ? backend_->set_focus() : no_window(); }
Status<> WindowHandle::request_user_attention() const {
    return backend_ ? backend_->request_user_attention() : no_window();
}
Status<> WindowHandle::set_title(std::string title) const {
    return backend_ ? backend_->set_title(std::move(title)) : no_window();
}
Status<> WindowHandle::navigate(std::string url) const {
    return backend_ ? backend_->navigate(std::move(url)) : no_window();
}
Status<> WindowHandle::destroy() const { return backend_ ? backend_->destroy() : no_window(); }
Status<> WindowHandle::eval(std::string script, EvalCallback on_done) const {
    return eval(std::move(script), EvalOptions{}, std::move(on_done));
}
Status<> WindowHandle::eval(std::string script, const EvalOptions& options, EvalCallback on_done) const {
    if (!backend_) return no_window();
    // Checked before the backend sees the script: with as_input false, an empty world fails here
    // and never reaches the backend.
    if (!options.as_input && options.world.empty())
        return make_error("a script run without user activation needs a world of its own");
    return backend_->eval(std::move(script), options, std::move(on_done));
}

Status<> AppHandle::add_capability(Capability capability) const {
    if (!backend_) return no_app();
    return backend_->permissions().add_capability(std::move(capability));
}
bool AppHandle::is_main_thread() const { return backend_ && backend_->is_main_thread(); }
std::optional<WindowHandle> AppHandle::get_window(std::string_view label) const {
    if (!backend_) return std::nullopt;
    return backend_->get_window(label);
}
Result<WindowHandle> AppHandle::build_window(WindowConfig config) const {
    if (!backend_) return no_app();
    return backend_->build_window(std::move(config));
}
Status<> AppHandle::run_on_main_thread(std::function<void()> task) const {
    if (!backend_) return no_app();
    return backend_->run_on_main_thread(std::move(task));
}
// exit, release_single_instance, restart and show_message_dialog have no result to carry an error,
// so on an empty handle they do nothing.
void AppHandle::exit(int code) const {
    if (backend_) backend_->exit(code);
}
void AppHandle::release_single_instance() const {
    if (backend_) backend_->release_instance();
}

void AppHandle::restart() const {
    if (backend_) backend_->restart();
}
void AppHandle::show_message_dialog(MessageDialog dialog, MessageAnswer on_answer) const {
    if (backend_) backend_->show_message_dialog(std::move(dialog), std::move(on_answer));
}
Result<std::optional<std::filesystem::path>> AppHandle::pick_folder(FolderDialog dialog) const {
    if (!backend_) return no_app();
    return backend_->pick_folder(std::move(dialog));
}
Status<> AppHandle::open_url(std::string_view url) const {
    if (!backend_) return no_app();
    return backend_->open_url(url);
}

bool link_opener_accepts(std::string_view url) {
    // A scheme is a letter followed by letters, digits, '+', '-' or '.', then ':'.
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string scheme;
    for (size_t i = 0; i < colon; ++i) {
        char c = url[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!alpha && (i == 0 || !other)) return false;
        scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

std::string setup_failure_text(std::string_view error) {
    return "Failed to setup app: error encountered during setup hook: " + std::string(error);
}

struct InvokeResolver::State {
    std::string command;
    Sink sink;
    std::atomic<bool> answered{false};

    void answer(bool resolved, std::string json_text) {
        // exchange tests and marks in one atomic step, so of two threads answering at once only
        // one reaches the sink.
        if (answered.exchange(true)) return;
        if (sink) sink(resolved, std::move(json_text));
    }
    ~State() {
        // Runs when the last copy goes unanswered, rejecting with a JSON string such as "Command
        // open ended without an answer".
        if (!answered.load()) answer(false, compact(nlohmann::json("Command " + command + " ended without an answer")));
    }
    static std::string compact(const nlohmann::json& value) {
        // Invalid UTF-8 in a text becomes U+FFFD rather than failing the answer.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
};

// Only this constructor creates state; a default-constructed resolver ignores resolve and reject,
// and answered() reports true for it.
InvokeResolver::InvokeResolver(std::string command, Sink sink) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}

void InvokeResolver::resolve(const nlohmann::json& value) const {
    if (state_) state_->answer(true, State::compact(value));
}
void InvokeResolver::resolve_json_text(std::string json_text) const {
    if (state_) state_->answer(true, std::move(json_text));
}
void InvokeResolver::reject(const nlohmann::json& error) const {
    if (state_) state_->answer(false, State::compact(error));
}
bool InvokeResolver::answered() const { return !state_ || state_->answered.load(); }

std::optional<std::string> ipc_command_of(std::string_view url) {
    // The prefix is compared byte for byte, so a port, a user, another host or an upper-case
    // scheme never matches; query and fragment are cut off before decoding.
    const std::string prefix = std::string(os::kProfile.ipc_scheme) + "://localhost/";
    if (url.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view path = url.substr(prefix.size());
    path = path.substr(0, path.find_first_of("?#"));
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Decoded as the URL Standard decodes: a '%' without two hex digits stays
    // as it is, and %00 is a NUL, so a refusal names the command as it was sent.
    std::string command;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // A '%' decodes only when two hex digits follow it: "get%5Fx" gives "get_x", while "a%4"
        // and "a%zz" keep their '%' and characters as sent.
        const int high = path[i] == '%' && i + 2 < path.size() ? hex(path[i + 1]) : -1;
        const int low = high >= 0 ? hex(path[i + 2]) : -1;
        if (low < 0) {
            command += path[i];
            continue;
        }
        command += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return command;
}

std::string call_too_large_text() {
    // kMaxCallBody is 64 << 20 bytes, so shifting it back by 20 gives the 64 in the text.
    return "the call's arguments are larger than " + std::to_string(kMaxCallBody >> 20) + " MiB";
}

Result<nlohmann::json> parse_call_args(std::string_view body) {
    if (body.empty()) return nlohmann::json();
    // One pass over the text, strings skipped, before the parser builds
    // anything: a deeply nested value would later overflow the stack of
    // whoever copies or prints it.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (in_string) {
            // A backslash inside a string skips the next character, so an escaped quote doesn't
            // end the string and brackets inside strings are never counted.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxArgsDepth) return make_error("the call's arguments are nested too deeply");
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded()) return make_error("the call's arguments are not JSON");
    return value;
}

void dispatch_call(const PermissionAuthority& authority, const InvokeHandler& handler, InvokeRequest request,
                   const CallSource& source) {
    if (!authority.allows(request.command, source)) {
        request.resolver.reject(not_allowed_text(request.command));
        return;
    }
    // The resolver and command are copied first because the handler gets the request by reference
    // and may move them out. If the handler answered yet returned false, this rejection is ignored
    // under the first-answer rule.
    InvokeResolver resolver = request.resolver;
    const std::string command = request.command;
    bool handled = handler && handler(request);
    if (!handled) resolver.reject(not_found_text(command));
}

}  // namespace vanto_ai::shell
