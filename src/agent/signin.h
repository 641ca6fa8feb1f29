// The device's sign-in to the control service and its sign-out: the hello
// check with its cache, the window sign-in through the web app's sign-in page
// and its custom-scheme callback, the token exchange, and prepare_device,
// the agent side of the page command agent_prepare.
//
// Locks: signin_lock is taken only when no token is held and is held through
// the whole window sign-in (window, wait, exchange, file write, new token);
// the Agent lock is taken inside it for copies and updates only, never the
// other way round. The hello requests run without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/api.h"
#include "agent/channel.h"
#include "agent/records.h"
#include "endpoints/endpoints.h"
#include "platform/result.h"
#include "platform/shell/app.h"
#include "platform/shell/window.h"

namespace vanto_ai::agent {

// Every wait and period of the sign-in. The program always uses the
// defaults; tests pass shorter ones.
struct SigninTimings {
    // One turn of the wait for the code: a look at the channel, then at the window.
    std::chrono::milliseconds turn{400};
    // The window is shown (and focused) once the wait has lasted longer than this.
    std::chrono::milliseconds show_after{1500};
    // A wait longer than this ends the sign-in.
    std::chrono::milliseconds limit = std::chrono::seconds(300);
    // A good hello younger than this answers sign_in without a request.
    std::chrono::milliseconds hello_cache = std::chrono::seconds(300);
    http::Timeouts api = kApiTimeouts;
    http::Timeouts exchange = kTokenExchangeTimeouts;
};

// The texts of the sign-in's failures.
inline constexpr std::string_view kSignInFailedText = "This computer couldn't be signed in to Vanto AI.";
inline constexpr std::string_view kSignInWindowClosedText = "The sign-in window closed.";
inline constexpr std::string_view kSignInCancelledText = "Sign-in was cancelled.";
inline constexpr std::string_view kSignInTooLongText = "Sign-in took too long.";
inline constexpr std::string_view kSignInWindowFailedText = "The sign-in window couldn't be opened: ";

// The sign-in window's label, title and inner size.
inline constexpr std::string_view kSignInWindowLabel = "sign-in";
inline constexpr std::string_view kSignInWindowTitle = "Sign in \u2014 Vanto AI";
inline constexpr shell::Size kSignInWindowSize{520, 680};

// The session when the device is enabled, none when it is not, or the error
// text. At most two hellos and at most two windows. A thread of the run
// time's blocking pool, never the main thread (the code arrives through the
// main thread).
Result<std::optional<std::int64_t>> sign_in(Agent& agent, std::optional<std::int64_t> user,
                                            const SigninTimings& timings = SigninTimings{});

// The window sign-in, with signin_lock held by the caller: opens the sign-in
// window hidden on the start page, waits for the callback's code, exchanges
// it, saves the token file and sets the new token. The window is gone
// whatever the ending. Blocking pool, never the main thread.
Status<> window_sign_in(Agent& agent, const SigninTimings& timings = SigninTimings{});

// The web app URL's text without its trailing '/' characters, followed by
// "/api/mobile/auth/start/".
std::string signin_start_url(const Endpoints& endpoints);

// The sign-in window: every property of its table, loading `start`, with a
// navigation handler that owns `codes` (the channel's only sender) and a copy
// of the endpoints. The sender is dropped when the window is destroyed, which
// the receiver sees as a closed channel. Any thread.
shell::WindowConfig signin_window_config(const url::Url& start, Sender<std::string> codes, const Endpoints& endpoints);

// The sign-in window's navigation rule for `url`: the callback (scheme
// "zuruziz" in any letter case, host exactly "auth") is always refused, and
// its first "code" pair, form-decoded and possibly empty, is sent on `codes`
// (a failed send is ignored). Any other URL is allowed exactly when
// is_internal_url holds for it. True allows. Main thread.
bool signin_navigation_handler(const Sender<std::string>& codes, const Endpoints& endpoints, const std::string& url);

// Signs in for a vanto that is not in chat mode (taking it out of the stopped
// set first); reports the mode, the service's session and the platform.
// Blocking pool.
Result<Prepared> prepare_device(Agent& agent, std::optional<std::int64_t> vanto, std::optional<std::int64_t> user,
                                const SigninTimings& timings = SigninTimings{});

// Forgets the token, stops every step and tells the service (on a thread of
// its own). The sign-out thread.
void sign_out(Agent& agent);

// Thread body started by the main window's navigation guard: looks up the
// Agent and signs out.
void sign_out_worker_thread(shell::AppHandle app);

// Thread body: the logout request; its result is dropped without a line.
void sign_out_request_thread(ApiClient client);

}  // namespace vanto_ai::agent
