#include "agent/api.h"

#include <cstdlib>

#include "agent/agent.h"
#include "app_version.h"
#include "endpoints/endpoints.h"
#include "platform/os/computer.h"
#include "platform/os/profile.h"

namespace vanto_ai::agent {
namespace {

using nlohmann::json;

constexpr std::string_view kRefused = "The request was refused.";

ApiError unexpected_answer(const std::string& decode_text) {
    return ApiError::unreachable("unexpected answer: " + decode_text);
}

std::string compact(const json& value) {
    // Texts that are not valid UTF-8 (command output can be anything) must not
    // make the write fail; they are sent with U+FFFD in their place.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

http::Request make_request(const ApiClient& client, http::Method method, std::string_view path) {
    http::Request request;
    request.method = method;
    request.url = client.base;
    request.url.append(path);
    request.headers.emplace_back("Authorization", "Bearer " + client.token);
    request.headers.emplace_back("User-Agent", client.user_agent);
    return request;
}

void set_json_body(http::Request& request, const json& body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = compact(body);
}

http::Outcome send_get(ApiClient& client, std::string_view path) {
    return client.http.send(make_request(client, http::Method::Get, path));
}

http::Outcome send_post(ApiClient& client, std::string_view path, const json& body) {
    http::Request request = make_request(client, http::Method::Post, path);
    set_json_body(request, body);
    return client.http.send(request);
}

// Step 3 of every request: no answer, or one with a status of 400 or more.
std::optional<ApiError> failure_of(const http::Outcome& outcome) {
    if (!outcome.ok() || outcome->status >= 400) return classify_api_error(outcome);
    return std::nullopt;
}

// Step 4: a success answer must be JSON, and a typed one its record. Typed
// answers are read from the text straight into their records, so members no
// record names are never built.
template <class T>
ApiResult<T> from_answer(AnswerResult<T> read) {
    if (read) return std::move(read).value();
    if (read.error().kind == AnswerError::Kind::Unexpected) return make_error(unexpected_answer(read.error().text));
    return make_error(ApiError::unreachable(std::move(read.error().text)));
}

ApiResult<json> read_answer(const http::Outcome& outcome, std::size_t budget) {
    if (auto failed = failure_of(outcome)) return make_error(std::move(*failed));
    auto value = parse_service_json(outcome->body, budget);
    if (!value) return make_error(ApiError::unreachable(std::move(value.error())));
    return std::move(value).value();
}

// An answer whose value is not used must still be JSON.
ApiStatus read_nothing(const http::Outcome& outcome) {
    if (auto failed = failure_of(outcome)) return make_error(std::move(*failed));
    return from_answer(check_answer_json(outcome->body));
}

std::string call_path(std::string_view call_id, std::string_view action) {
    std::string path = "/api/device/calls/";
    path += call_path_segment(call_id);
    path += '/';
    if (!action.empty()) {
        path += action;
        path += '/';
    }
    return path;
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= s.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not Unicode.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> system_host_name() { return os::computer_name(); }

}  // namespace

std::string trim_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

std::string api_user_agent() {
    std::string text = "ZuruzIZ-Desktop/";
    text += kAppVersion;
    text += " (";
    text += os::kProfile.platform_name;
    text += ')';
    return text;
}

std::string call_path_segment(std::string_view call_id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(call_id.size());
    for (char ch : call_id) {
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '~';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

ApiClient make_api_client(std::string_view web_app_url, std::string token, http::Timeouts timeouts) {
    return ApiClient{trim_trailing_slashes(web_app_url), std::move(token), api_user_agent(), http::HttpAgent(timeouts)};
}

std::optional<ApiClient> build_api_client(std::string_view web_app_url, const std::optional<std::string>& token,
                                          http::Timeouts timeouts) {
    if (!token) return std::nullopt;
    return make_api_client(web_app_url, *token, timeouts);
}

std::optional<ApiClient> build_api_client(Agent& agent, http::Timeouts timeouts) {
    std::optional<std::string> token = agent.with_inner([](AgentInner& inner) { return inner.token; });
    if (!token) return std::nullopt;
    return make_api_client(agent.endpoints->web_app.href(), std::move(*token), timeouts);
}

ApiResult<std::string> exchange_code(const Agent& agent, std::string_view code, std::string_view device_name,
                                     http::Timeouts timeouts) {
    return exchange_code(agent.endpoints->web_app.href(), code, device_name, timeouts);
}

ApiResult<json> api_get(ApiClient& client, std::string_view path) {
    return read_answer(send_get(client, path), client.answer_budget);
}

ApiResult<json> api_post_json(ApiClient& client, std::string_view path, const json& body) {
    return read_answer(send_post(client, path, body), client.answer_budget);
}

ApiResult<std::vector<Call>> list_calls(ApiClient& client) {
    http::Outcome outcome = send_get(client, "/api/device/calls/");
    if (auto failed = failure_of(outcome)) return make_error(std::move(*failed));
    return from_answer(read_call_list_answer(outcome->body, client.answer_budget));
}

ApiResult<Call> fetch_call(ApiClient& client, std::string_view call_id) {
    http::Outcome outcome = send_get(client, call_path(call_id, ""));
    if (auto failed = failure_of(outcome)) return make_error(std::move(*failed));
    return from_answer(read_call_answer(outcome->body, client.answer_budget));
}

ApiResult<Call> claim_call(ApiClient& client, std::string_view call_id) {
    http::Outcome outcome = send_post(client, call_path(call_id, "claim"), json::object());
    if (auto failed = failure_of(outcome)) return make_error(std::move(*failed));
    return from_answer(read_call_answer(outcome->body, client.answer_budget));
}

ApiResult<Verdict> request_review(ApiClient& client, std::string_view call_id, const std::vector<std::string>& flags) {
    json body = json::object();
    body["flags"] = flags;
    http::Outcome outcome = send_post(client, call_path(call_id, "review"), body);
    if (auto failed = failure_of(outcome)) return make_error(std::move(*failed));
    return from_answer(read_verdict_answer(outcome->body, client.answer_budget));
}

ApiStatus post_call_status(ApiClient& client, std::string_view call_id) {
    return read_nothing(send_post(client, call_path(call_id, "status"), json{{"status", "running"}}));
}

ApiStatus post_call_result(ApiClient& client, std::string_view call_id, std::string_view status,
                           std::string_view output, std::string_view summary, std::string_view error) {
    json body = {{"status", status}, {"output", output}, {"summary", summary}, {"error", error}};
    return read_nothing(send_post(client, call_path(call_id, "result"), body));
}

ApiStatus stop_calls(ApiClient& client, std::optional<int64_t> vanto) {
    json body = json::object();
    body["vanto"] = vanto ? json(*vanto) : json(nullptr);
    return read_nothing(send_post(client, "/api/device/calls/stop/", body));
}

ApiStatus logout_device(ApiClient& client) {
    http::Request request = make_request(client, http::Method::Post, "/api/mobile/auth/logout/");
    http::Outcome outcome = client.http.send(request);
    if (outcome.ok() && (outcome->status < 400 || outcome->status == 401)) return Unit{};
    return make_error(classify_api_error(outcome));
}

ApiResult<Hello> fetch_hello(ApiClient& client) {
    http::Outcome outcome = send_get(client, "/api/device/hello/");
    if (auto failed = failure_of(outcome)) return make_error(std::move(*failed));
    return from_answer(read_hello_answer(outcome->body, client.answer_budget));
}

ApiResult<std::string> exchange_code(std::string_view web_app_url, std::string_view code,
                                     std::string_view device_name, http::Timeouts timeouts) {
    http::HttpAgent agent(timeouts);
    http::Request request;
    request.method = http::Method::Post;
    request.url = trim_trailing_slashes(web_app_url) + "/api/mobile/auth/token/";
    request.headers.emplace_back("User-Agent", api_user_agent());
    set_json_body(request, json{{"code", code}, {"device_name", device_name}, {"app_version", kAppVersion}});
    http::Outcome outcome = agent.send(request);
    if (auto failed = failure_of(outcome)) return make_error(std::move(*failed));
    auto token = from_answer(read_string_member(outcome->body, "token"));
    if (!token) return make_error(std::move(token.error()));
    if (!token.value()) return make_error(ApiError::unreachable("no token in the answer"));
    return std::move(*token.value());
}

ApiError classify_api_error(const http::Outcome& outcome) {
    if (!outcome.ok()) return ApiError::unreachable(outcome.error().description);
    const http::Response& response = outcome.value();
    if (response.status == 401) return ApiError::not_signed_in();
    // A body that is not JSON counts as null: no "error" member.
    auto member = read_string_member(response.body, "error");
    std::string text = member && member.value() ? std::move(*member.value()) : std::string(kRefused);
    if (response.status == 409) return ApiError::message(std::move(text));
    return ApiError::http(std::move(text), response.status);
}

std::string format_api_error(const ApiError& error) {
    switch (error.kind) {
        case ApiError::Kind::NotSignedIn:
            return "This computer is not signed in to Vanto AI any more.";
        case ApiError::Kind::Message:
            return error.text;
        case ApiError::Kind::Http:
            return error.text + " (HTTP " + std::to_string(error.status) + ")";
        case ApiError::Kind::Unreachable:
            break;
    }
    return "Vanto AI couldn't be reached (" + error.text + ").";
}

std::string device_name_from(std::string_view prefix, const std::optional<std::string>& computername,
                             const std::optional<std::string>& hostname,
                             const std::function<std::optional<std::string>()>& system_host) {
    std::optional<std::string> taken;
    if (computername && valid_utf8(*computername)) {
        taken = computername;
    } else if (hostname && valid_utf8(*hostname)) {
        taken = hostname;
    } else if (system_host) {
        // Windows always sets COMPUTERNAME; Linux sets neither variable for
        // programs, so the system's host name stands in last.
        auto host = system_host();
        if (host && valid_utf8(*host)) taken = std::move(host);
    }
    std::string name(prefix);
    if (taken && !taken->empty()) name += " (" + *taken + ")";
    return name;
}

std::string device_name() {
    return device_name_from(os::kProfile.device_name_prefix, env("COMPUTERNAME"), env("HOSTNAME"), &system_host_name);
}

}  // namespace vanto_ai::agent
