#include "agent/signin.h"

#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "agent/setup.h"
#include "agent/worker.h"
#include "platform/os/profile.h"
#include "platform/url/url.h"

namespace vanto_ai::agent {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCallbackScheme = "zuruziz";
constexpr std::string_view kCallbackHost = "auth";
constexpr std::string_view kStartPath = "/api/mobile/auth/start/";

// What the sign-in window's handlers share: the code channel's only sender
// and the endpoints. Touched on the main thread only.
struct NavigationState {
    std::optional<Sender<std::string>> codes;
    Endpoints endpoints;
};

// The cached answer of sign_in when the cache may answer: the session, or
// none for a device that is not enabled.
std::optional<std::optional<std::int64_t>> cached_hello(Agent& agent, std::optional<std::int64_t> user,
                                                        const SigninTimings& timings) {
    const auto now = agent.clock().now();
    return agent.with_inner([&](AgentInner& in) -> std::optional<std::optional<std::int64_t>> {
        if (!in.hello_cache) return std::nullopt;
        const HelloCache& cache = *in.hello_cache;
        // Fewer than 300 whole seconds is the same as less than 300 s.
        if (now - cache.received_at >= timings.hello_cache) return std::nullopt;
        if (user && *user != cache.user_id) return std::nullopt;
        return cache.enabled ? std::optional<std::int64_t>(cache.session) : std::nullopt;
    });
}

bool token_held(Agent& agent) {
    return agent.with_inner([](AgentInner& in) { return in.token.has_value(); });
}

// How the wait for the code ended: a code, or the text the sign-in ends with.
using WaitOutcome = Result<std::string>;

WaitOutcome wait_for_code(Agent& agent, Receiver<std::string>& codes, const SigninTimings& timings) {
    const auto started = agent.clock().now();
    bool shown = false;
    for (;;) {
        if (auto code = codes.recv_for(timings.turn)) return std::move(*code);
        if (codes.is_ended()) return make_error(std::string(kSignInWindowClosedText));
        auto window = agent.app.get_window(kSignInWindowLabel);
        if (!window) return make_error(std::string(kSignInCancelledText));
        const auto waited = agent.clock().now() - started;
        if (!shown && waited > timings.show_after) {
            (void)window->show();
            (void)window->set_focus();
            shown = true;
        }
        if (waited > timings.limit) return make_error(std::string(kSignInTooLongText));
    }
}

void destroy_signin_window(Agent& agent) {
    if (auto window = agent.app.get_window(kSignInWindowLabel)) (void)window->destroy();
}

}  // namespace

std::string signin_start_url(const Endpoints& endpoints) {
    return trim_trailing_slashes(endpoints.web_app.href()) + std::string(kStartPath);
}

bool signin_navigation_handler(const Sender<std::string>& codes, const Endpoints& endpoints, const std::string& url) {
    auto parsed = url::parse(url);
    if (!parsed) return false;
    // The parser has lower-cased the scheme; the host of a URL of this scheme
    // keeps its letter case, so "auth" must match exactly.
    if (parsed->scheme == kCallbackScheme && parsed->host && parsed->host->serialize() == kCallbackHost) {
        for (auto& [name, value] : url::parse_form_urlencoded(parsed->query.value_or(std::string()))) {
            if (name != "code") continue;
            (void)codes.send(std::move(value));  // nobody waits any more: nothing to do
            break;
        }
        return false;  // the callback is never loaded
    }
    return is_internal_url(endpoints, *parsed);
}

shell::WindowConfig signin_window_config(const url::Url& start, Sender<std::string> codes,
                                         const Endpoints& endpoints) {
    auto state = std::make_shared<NavigationState>(NavigationState{std::move(codes), endpoints});
    shell::WindowConfig config;
    config.label = std::string(kSignInWindowLabel);
    config.title = std::string(kSignInWindowTitle);
    config.content = shell::WindowContent::external(start.href());
    config.inner_size = kSignInWindowSize;
    config.centered = true;
    config.visible = false;
    config.on_navigation = [state](const std::string& url) {
        // After the window's end no code can be sent; every navigation is refused.
        if (!state->codes) return false;
        return signin_navigation_handler(*state->codes, state->endpoints, url);
    };
    // The shell may keep a destroyed window's handlers for a while; the
    // sender goes with the window, so the waiting sign-in sees the channel close.
    config.on_event = [state](const shell::WindowHandle&, shell::WindowEvent& event) {
        if (event.kind() == shell::WindowEventKind::Destroyed) state->codes.reset();
    };
    return config;
}

Status<> window_sign_in(Agent& agent, const SigninTimings& timings) {
    // 1. The code channel; its sender goes to the window's handler.
    auto [sender, receiver] = make_channel<std::string>();
    // 2. The start page.
    const Endpoints endpoints = *agent.endpoints;
    const std::string start_text = signin_start_url(endpoints);
    auto start = url::parse(start_text);
    if (!start) return make_error(url::parse_failure(start_text));
    // 3. A window left over from an earlier sign-in goes first.
    destroy_signin_window(agent);
    // 4. The window, hidden. Its handle is not kept: the wait looks it up by
    // label, and the shell can drop the window's handlers once it is gone.
    {
        auto built = agent.app.build_window(signin_window_config(*start, std::move(sender), endpoints));
        if (!built) return make_error(std::string(kSignInWindowFailedText) + built.error());
    }
    // 5. The wait; 6. the window goes, whatever ended the wait.
    WaitOutcome waited = wait_for_code(agent, receiver, timings);
    destroy_signin_window(agent);
    if (!waited) return make_error(waited.error());

    // 7. The exchange.
    auto token = exchange_code(agent, waited.value(), device_name(), timings.exchange);
    if (!token) return make_error(format_api_error(token.error()));
    // 8. The token file; a failure is printed and the token still counts.
    save_device_token(agent.data_dir, token.value());
    // 9. The new token.
    agent.with_inner([&](AgentInner& in) {
        in.token = std::move(token.value());
        in.hello_cache.reset();
        log_diagnostic("this computer is signed in");
    });
    return ok_status();
}

Result<std::optional<std::int64_t>> sign_in(Agent& agent, std::optional<std::int64_t> user,
                                            const SigninTimings& timings) {
    // A token still being read at start-up must not look like no token.
    wait_for_stored_token(agent);
    int attempts = 0;
    for (;;) {
        // 1.
        if (attempts >= 2) return make_error(std::string(kSignInFailedText));
        // 2.
        if (auto cached = cached_hello(agent, user, timings)) return *cached;
        // 3. The token is looked at twice, around signin_lock, so that a
        // second caller finds the first one's token and opens no window.
        if (!token_held(agent)) {
            std::lock_guard<std::mutex> signing_in(agent.signin_lock);
            if (!token_held(agent)) {
                auto signed_in = window_sign_in(agent, timings);
                if (!signed_in) return make_error(signed_in.error());
            }
        }
        // 4. The hello step.
        ++attempts;
        auto client = build_api_client(agent, timings.api);
        if (!client) continue;  // forgotten meanwhile
        // 5.
        auto hello = fetch_hello(*client);
        if (!hello) {
            if (hello.error().is_not_signed_in()) {
                forget_device_token(agent);
                continue;
            }
            return make_error(format_api_error(hello.error()));
        }
        // 6.
        if (user && hello->user.id != *user) {
            log_diagnostic("this computer was signed in as " + hello->user.email + "; signing in again");
            forget_device_token(agent);
            continue;
        }
        // 7.
        const auto now = agent.clock().now();
        agent.with_inner([&](AgentInner& in) {
            in.hello_cache = HelloCache{now, hello->session, hello->user.id, hello->enabled};
        });
        if (!hello->enabled) return std::optional<std::int64_t>();
        return std::optional<std::int64_t>(hello->session);
    }
}

Result<Prepared> prepare_device(Agent& agent, std::optional<std::int64_t> vanto, std::optional<std::int64_t> user,
                                const SigninTimings& timings) {
    const std::string platform(os::kProfile.platform_name);
    const Mode mode = resolve_mode(agent, vanto);
    if (mode == Mode::Chat) return Prepared{std::string(mode_name(Mode::Chat)), std::nullopt, platform};
    // Taken out before the sign-in, so a failed sign-in still un-stops it.
    if (vanto) agent.with_inner([&](AgentInner& in) { in.stopped.erase(*vanto); });
    auto session = sign_in(agent, user, timings);
    if (!session) return make_error(session.error());
    if (!session.value()) return Prepared{std::string(mode_name(Mode::Chat)), std::nullopt, platform};
    extend_sync_window(agent);
    return Prepared{std::string(mode_name(mode)), session.value(), platform};
}

void sign_out(Agent& agent) {
    // A token read at start-up after this sign-out would bring it back.
    wait_for_stored_token(agent);
    auto client = build_api_client(agent);
    forget_device_token(agent);
    stop_steps(agent, std::nullopt);
    if (!client) return;
    try {
        std::thread(sign_out_request_thread, std::move(*client)).detach();
    } catch (const std::exception&) {
        // No thread: the service isn't told; the device has signed out here all the same.
    }
}

void sign_out_worker_thread(shell::AppHandle app) {
    if (auto agent = app.state().get<Agent>()) sign_out(*agent);
}

void sign_out_request_thread(ApiClient client) { (void)logout_device(client); }

}  // namespace vanto_ai::agent
