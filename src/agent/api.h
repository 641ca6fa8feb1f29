// The device agent's client of the control service's device API: one signed-in
// connection (ApiClient), every request the device makes, the token exchange
// of the sign-in, and the failures (ApiError) with the texts people see.
//
// Every request goes under the web app's base URL with its trailing '/'
// removed, is made once (never retried) and blocks the calling thread, which
// may be any thread except the main (UI) thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/records.h"
#include "platform/http/http.h"
#include "platform/result.h"

namespace vanto_ai::agent {

class Agent;

// The program always uses these; tests may build clients with shorter ones.
inline constexpr http::Timeouts kApiTimeouts{std::chrono::seconds(15), std::chrono::seconds(60)};
inline constexpr http::Timeouts kTokenExchangeTimeouts{std::chrono::seconds(15), std::chrono::seconds(30)};

// The failure of one request.
struct ApiError {
    enum class Kind {
        NotSignedIn,  // the answer was 401: the device token is no longer accepted
        Message,      // the answer was 409: `text` is the service's explanation
        Http,         // any other status of 400 or more: `text` and `status`
        Unreachable,  // no answer, or a success answer that can't be read: `text` says why
    };
    Kind kind = Kind::Unreachable;
    std::string text;
    uint16_t status = 0;

    static ApiError not_signed_in() { return {Kind::NotSignedIn, {}, 0}; }
    static ApiError message(std::string text) { return {Kind::Message, std::move(text), 0}; }
    static ApiError http(std::string text, uint16_t status) { return {Kind::Http, std::move(text), status}; }
    static ApiError unreachable(std::string text) { return {Kind::Unreachable, std::move(text), 0}; }

    bool is_not_signed_in() const { return kind == Kind::NotSignedIn; }
    bool operator==(const ApiError&) const = default;
};

template <class T>
using ApiResult = Result<T, ApiError>;
using ApiStatus = Status<ApiError>;

// One signed-in connection to the control service. Owned by whoever built it;
// it may be moved to another thread, and is used by one thread at a time.
struct ApiClient {
    std::string base;        // the web app URL without its trailing '/' characters
    std::string token;       // copied when the client was built
    std::string user_agent;  // "ZuruzIZ-Desktop/{version} ({platform})"
    http::HttpAgent http;    // its own connection pool
    // The most room reading one answer may take (an answer that would take
    // more is refused as unreadable); tests may set a smaller one.
    std::size_t answer_budget = kAnswerBudget;
};

// The text with every trailing '/' removed.
std::string trim_trailing_slashes(std::string_view url);
// "ZuruzIZ-Desktop/{version} ({platform})" for this build.
std::string api_user_agent();
// The call id written as one path segment: letters, digits, '-', '_' and '~'
// stay, every other byte is percent-encoded, so an id from an answer can't
// change which path is requested. Every valid id (hex digits and '-') is unchanged.
std::string call_path_segment(std::string_view call_id);

// A client for the Agent's web app URL and a copy of its token; none when no
// token is held. Takes the Agent lock only to copy the token. Any thread.
std::optional<ApiClient> build_api_client(Agent& agent, http::Timeouts timeouts = kApiTimeouts);

// A client for the web app URL's text and a device token.
ApiClient make_api_client(std::string_view web_app_url, std::string token, http::Timeouts timeouts = kApiTimeouts);
// None when no token is held.
std::optional<ApiClient> build_api_client(std::string_view web_app_url, const std::optional<std::string>& token,
                                          http::Timeouts timeouts = kApiTimeouts);

// The generic requests; path begins with '/'.
ApiResult<nlohmann::json> api_get(ApiClient& client, std::string_view path);
ApiResult<nlohmann::json> api_post_json(ApiClient& client, std::string_view path, const nlohmann::json& body);

ApiResult<std::vector<Call>> list_calls(ApiClient& client);
ApiResult<Call> fetch_call(ApiClient& client, std::string_view call_id);
ApiResult<Call> claim_call(ApiClient& client, std::string_view call_id);
ApiResult<Verdict> request_review(ApiClient& client, std::string_view call_id, const std::vector<std::string>& flags);
// Reports the call "running".
ApiStatus post_call_status(ApiClient& client, std::string_view call_id);
ApiStatus post_call_result(ApiClient& client, std::string_view call_id, std::string_view status,
                           std::string_view output, std::string_view summary, std::string_view error);
// Stops the calls of one vanto, or of every vanto with none.
ApiStatus stop_calls(ApiClient& client, std::optional<int64_t> vanto);
// Any success, and a 401, count as done.
ApiStatus logout_device(ApiClient& client);
ApiResult<Hello> fetch_hello(ApiClient& client);

// The sign-in's exchange of a one-time code for a device token, on a one-off
// HTTP agent and without the device token, under the Agent's web app URL.
// Blocks the calling thread (the sign-in's, never the main thread).
ApiResult<std::string> exchange_code(const Agent& agent, std::string_view code, std::string_view device_name,
                                     http::Timeouts timeouts = kTokenExchangeTimeouts);
// The same under a web app URL's text.
ApiResult<std::string> exchange_code(std::string_view web_app_url, std::string_view code,
                                     std::string_view device_name, http::Timeouts timeouts = kTokenExchangeTimeouts);

// A failed request (no answer, or an answer with a status of 400 or more) as an ApiError.
ApiError classify_api_error(const http::Outcome& outcome);
// The person-facing text of an ApiError.
std::string format_api_error(const ApiError& error);

// The device name sent with the token exchange, from this build's profile
// prefix and the environment (COMPUTERNAME, then HOSTNAME, then the system's
// host name).
std::string device_name();
// The rule itself: the first of the names that is set and valid UTF-8 is
// taken (system_host is asked only when both variables fail); a taken name
// that is not empty is added in parentheses, otherwise the prefix stands alone.
std::string device_name_from(std::string_view prefix, const std::optional<std::string>& computername,
                             const std::optional<std::string>& hostname,
                             const std::function<std::optional<std::string>()>& system_host);

}  // namespace vanto_ai::agent
