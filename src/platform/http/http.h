// A small blocking HTTP client over libcurl.
//
// One HttpAgent owns one connection cache: connections are reused between the
// requests made through that agent and never shared with another agent.
// Requests carry only the headers the caller names (plus what HTTP itself
// needs: Host and Content-Length), follow at most five redirects (by default
// only within the request's origin), verify TLS against the system's
// certificate store and read the whole answer into memory, up to a size limit
// (64 MiB unless set otherwise).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace vanto_ai::http {

struct Timeouts {
    // Time to set up the connection (name lookup, TCP and TLS).
    std::chrono::milliseconds connect{15'000};
    // The whole request, connecting included; there is no separate read or write limit.
    std::chrono::milliseconds total{60'000};
};

// The largest answer body read into memory; a larger one ends the request
// without an answer, so a broken or hostile peer can't exhaust the memory.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;

enum class Method { Get, Post };

// Which redirects an agent follows. A refused one ends the request without an answer.
enum class Redirects {
    // Only to the origin (scheme, host and port) of the address redirected
    // from: a request body, the sign-in code or a step's output, never goes
    // anywhere else, and https never turns into http.
    SameOrigin,
    // To any http or https address (only https ones with set_https_only); a
    // hop to another origin drops the Authorization and Cookie headers.
    AnyOrigin,
};

struct Request {
    Method method = Method::Get;
    std::string url;
    // Sent exactly as given, in this order; nothing else is added.
    std::vector<std::pair<std::string, std::string>> headers;
    // A POST without a body sends an empty one (Content-Length: 0).
    std::optional<std::string> body;
};

// An answer with any status, 4xx and 5xx included; the redirects allowed have
// been followed (a 3xx without a Location is an answer too).
struct Response {
    uint16_t status = 0;
    std::string body;
};

// The request got no answer: connection, name lookup, TLS, time-out or a
// malformed answer. The text is libcurl's description of what went wrong.
struct NoAnswer {
    std::string description;
};

using Outcome = Result<Response, NoAnswer>;

class HttpAgent {
public:
    explicit HttpAgent(Timeouts timeouts = {});
    ~HttpAgent();
    HttpAgent(HttpAgent&&) noexcept;
    HttpAgent& operator=(HttpAgent&&) noexcept;
    HttpAgent(const HttpAgent&) = delete;
    HttpAgent& operator=(const HttpAgent&) = delete;

    // Blocks the calling thread (any thread) until the answer is read or a
    // time-out ends it. Requests through one agent are made one at a time.
    Outcome send(const Request& request);

    const Timeouts& timeouts() const;

    // Replaces kMaxAnswerBytes for the requests that follow (tests use small
    // ones). Any thread.
    void set_answer_limit(std::size_t bytes);

    // Requests that follow use https only, redirects included. Any thread.
    void set_https_only(bool https_only);

    // Replaces the redirect rule (Redirects::SameOrigin unless set) for the
    // requests that follow. Any thread.
    void set_redirects(Redirects redirects);

    // Requests that follow trust only the certificates in this file, in place
    // of the system store. For tests with a certificate of their own; the
    // program never sets it. Any thread.
    void set_ca_file(std::filesystem::path file);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Makes libcurl's one-time global set-up; HttpAgent calls it itself, and it is
// safe to call from any thread, any number of times.
void global_init();

}  // namespace vanto_ai::http
