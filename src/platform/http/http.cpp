/*
 * Sends HTTP requests through one reused libcurl easy handle per agent, and follows redirects
 * itself rather than letting libcurl do it. send() holds the agent's mutex for the whole exchange
 * and loops over hops. On each hop, perform() resets the handle's options, sets them from the
 * request and the agent's settings, and collects the body into a size-capped buffer. After a 3xx
 * with a Location, send() compares origins with origin_of(), applies the redirect and https rules,
 * rewrites a copy of the request and goes round again, all within one overall deadline.
 * global_init() runs libcurl's process-wide set-up once, and its result decides whether an agent
 * gets a handle at all.
 */
#include "platform/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <optional>
#include <mutex>

namespace vanto_ai::http {
namespace {

// Counted in send(), where the first request is hop 0: five redirects are followed, and a redirect
// in the sixth answer ends the request with an error.
constexpr long kMaxRedirects = 5;

// g_curl_init_result is written only inside call_once, so every reader that went through
// global_init() first sees the stored result.
std::once_flag g_curl_once;
CURLcode g_curl_init_result = CURLE_OK;

// Compares ASCII letters without regard to case, as HTTP header names are compared. Names of
// different length never match: "content-type" matches "Content-Type", but "Content-Types" does
// not.
bool same_header_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The write target for one exchange. The two flags let perform() tell a size cut or an allocation
// failure apart from other libcurl errors, since libcurl sees both only as a short write.
struct BodySink {
    std::string text;
    std::size_t limit = kMaxAnswerBytes;
    bool over_limit = false;
    bool out_of_memory = false;
};

// libcurl's write callback, handed size times count bytes per call. The test subtracts the stored
// size from the limit instead of adding n to it, so the sum cannot overflow. With a limit of 10
// and 8 bytes held, a 3-byte chunk is refused and a 2-byte one is taken.
size_t append_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    size_t n = size * count;
    if (n > sink->limit - sink->text.size()) {
        sink->over_limit = true;
        return 0;  // any other count than n ends the transfer
    }
    // No exception may pass through libcurl's C frames.
    try {
        sink->text.append(data, n);
    } catch (const std::bad_alloc&) {
        sink->out_of_memory = true;
        return 0;
    }
    return n;
}

// Writes a limit that is a whole number of MiB in MiB, and anything else in bytes: 67108864 gives
// "64 MiB", 1000 gives "1000 bytes" and 0 gives "0 bytes".
std::string limit_text(std::size_t bytes) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// Owns a libcurl header list and frees it when it goes out of scope, which covers every early
// return in perform().
struct HeaderList {
    curl_slist* head = nullptr;
    ~HeaderList() { curl_slist_free_all(head); }
    bool add(const std::string& line) {
        // curl_slist_append returns null on failure and leaves the old list as it was, so head is
        // replaced only on success and the destructor still frees what was built.
        curl_slist* next = curl_slist_append(head, line.c_str());
        if (next == nullptr) return false;
        head = next;
        return true;
    }
};

// One exchange on the handle, redirects not followed; the whole request
// may take at most `left`. Holds the agent's lock (the caller's).
Outcome perform(CURL* h, const Request& request, std::size_t answer_limit, const std::filesystem::path& ca_path,
                bool https_only, const Timeouts& timeouts, std::chrono::milliseconds left) {
    // Reset keeps the live connections, the TLS session and DNS caches: only options go.
    curl_easy_reset(h);

    // libcurl writes a detailed message here on failure. The buffer starts zero-filled, so an
    // empty first byte means libcurl wrote nothing.
    char error_text[CURL_ERROR_SIZE] = {0};
    BodySink body;
    body.limit = answer_limit;
    HeaderList headers;
    bool has_content_type = false;
    bool header_ok = true;
    for (const auto& [name, value] : request.headers) {
        if (same_header_name(name, "Content-Type")) has_content_type = true;
        // Once an add fails, header_ok short-circuits the remaining adds, and the request ends
        // with "out of memory" before any option is set.
        header_ok = header_ok && headers.add(name + ": " + value);
    }
    // libcurl adds Accept, Expect and, for a POST, a form Content-Type of its own
    // unless told not to; the service is to see only the headers asked for.
    header_ok = header_ok && headers.add("Accept:") && headers.add("Expect:");
    // A header name with a colon and no value tells libcurl to drop its own header. The empty
    // Content-Type is needed only for a POST whose caller set none.
    if (request.method == Method::Post && !has_content_type) header_ok = header_ok && headers.add("Content-Type:");
    if (!header_ok) return make_error(NoAnswer{"out of memory"});

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Limits the protocols libcurl will speak for this URL, so with https_only set, a plain http
    // address fails inside curl_easy_perform.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, https_only ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // The connect limit never exceeds what is left of the overall deadline: with a 15000 ms
    // connect limit and 4000 ms left, both limits become 4000 ms.
    const auto connect = std::min(timeouts.connect, left);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // Checking of the peer certificate and of the host name is always on; the CA setting below
    // changes only which certificates are trusted.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca_file = ca_path.string();
    // An empty path keeps libcurl's default store. A set file replaces it, and CAPATH is cleared
    // so that no certificate directory is consulted as well.
    if (!ca_file.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.head);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    // The explicit size lets the body hold zero bytes or embedded nulls, and stops libcurl from
    // measuring it with strlen. An absent body sends zero bytes from an empty literal. POSTFIELDS
    // points at the request's own data, which lives until curl_easy_perform returns.
    if (request.method == Method::Post) {
        static const char kEmpty[] = "";
        const std::string* payload = request.body ? &*request.body : nullptr;
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(payload != nullptr ? payload->size() : 0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload != nullptr ? payload->data() : kEmpty);
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    // Blocks until the exchange ends; append_body runs inside this call.
    CURLcode code = curl_easy_perform(h);
    // The handle keeps pointers to these locals; drop them before they go.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    // Checked before the libcurl code, because a refused write reaches libcurl only as a write
    // error, and the sink's flags give the real reason.
    if (body.over_limit) return make_error(NoAnswer{"the answer is larger than " + limit_text(body.limit)});
    if (body.out_of_memory) return make_error(NoAnswer{"out of memory"});
    if (code != CURLE_OK) {
        // Prefers libcurl's detailed message and falls back to the generic text for the code.
        std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
        return make_error(NoAnswer{std::move(text)});
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A status outside 100 to 999 cannot be a three-digit HTTP status. If libcurl reports no
    // status, the value stays 0 and also ends up here.
    if (status < 100 || status > 999) return make_error(NoAnswer{"the answer had no valid HTTP status"});
    return Response{static_cast<uint16_t>(status), std::move(body.text)};
}

// Scheme, host and port, as libcurl itself reads the URL it would connect to.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const char* url) {
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return std::nullopt;
    std::optional<Origin> origin;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        auto lower = [](std::string text) {
            for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return text;
        };
        origin = Origin{lower(scheme), lower(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    return origin;
}

}  // namespace

void global_init() {
    // Later calls return at once. Calls that race on the first use wait until the winning call's
    // curl_global_init has finished.
    std::call_once(g_curl_once, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpAgent::Impl {
    Timeouts timeouts;
    std::mutex mutex;
    // One request at a time: the handle and its connection cache are not shareable.
    std::size_t answer_limit = kMaxAnswerBytes;  // guarded by mutex
    bool https_only = false;                     // guarded by mutex
    Redirects redirects = Redirects::SameOrigin;  // guarded by mutex
    std::filesystem::path ca_file;               // guarded by mutex; empty: the system store
    // Null when libcurl's global set-up failed or curl_easy_init returned null; send() then
    // answers with an error instead of using it.
    CURL* handle = nullptr;

    ~Impl() {
        if (handle != nullptr) curl_easy_cleanup(handle);
    }
};

// A handle is created only when global set-up succeeded. The timeouts are fixed here and are read
// later without the mutex.
HttpAgent::HttpAgent(Timeouts timeouts) : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->timeouts = timeouts;
    if (g_curl_init_result == CURLE_OK) impl_->handle = curl_easy_init();
}

HttpAgent::~HttpAgent() = default;
HttpAgent::HttpAgent(HttpAgent&&) noexcept = default;
HttpAgent& HttpAgent::operator=(HttpAgent&&) noexcept = default;

// A moved-from agent has no Impl, so it reports default-constructed Timeouts from a shared static.
const Timeouts& HttpAgent::timeouts() const {
    static const Timeouts kNone{};
    return impl_ ? impl_->timeouts : kNone;
}

// Like the other setters, this does nothing on a moved-from agent. It waits for the mutex, so a
// new value applies to the next send() and never to one already running.
void HttpAgent::set_answer_limit(std::size_t bytes) {
    if (!impl_) return;
    std::lock_guard lock(impl_->mutex);
    impl_->answer_limit = bytes;
}

void HttpAgent::set_https_only(bool https_only) {
    if (!impl_) return;
    std::lock_guard lock(impl_->mutex);
    impl_->https_only = https_only;
}

void HttpAgent::set_redirects(Redirects redirects) {
    if (!impl_) return;
    std::lock_guard lock(impl_->mutex);
    impl_->redirects = redirects;
}

void HttpAgent::set_ca_file(std::filesystem::path file) {
    if (!impl_) return;
    std::lock_guard lock(impl_->mutex);
    impl_->ca_file = std::move(file);
}

Outcome HttpAgent::send(const Request& request) {
    if (!impl_ || impl_->handle == nullptr) {
        return make_error(NoAnswer{g_curl_init_result != CURLE_OK ? curl_easy_strerror(g_curl_init_result)
                                                                  : "the HTTP client couldn't be set up"});
    }
    std::lock_guard lock(impl_->mutex);
    CURL* h = impl_->handle;
    // Redirects are followed here rather than by libcurl, so that each target
    // is judged before anything (a POST body above all) is sent to it.
    const Request* sending = &request;
    std::optional<Request> redirected;  // a copy only once a redirect changes the request
    // The deadline spans every hop, so redirects share one total time: with a 60000 ms total and
    // 58500 ms already spent, the next hop gets 1500 ms for connecting and everything else.
    const auto deadline = std::chrono::steady_clock::now() + impl_->timeouts.total;
    for (long followed = 0;; ++followed) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return make_error(NoAnswer{curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)});
        auto answer =
            perform(h, *sending, impl_->answer_limit, impl_->ca_file, impl_->https_only, impl_->timeouts, left);
        if (!answer) return answer;
        const uint16_t status = answer->status;
        // Only these statuses are followed; others, such as 300 or 304, are returned as answers.
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        char* location = nullptr;
        // CURLINFO_REDIRECT_URL gives the Location resolved against the URL just used, even though
        // libcurl does not follow it. A redirect status with no Location is returned as an answer.
        if (!redirect || curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr)
            return answer;
        if (followed == kMaxRedirects)
            return make_error(NoAnswer{"Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed"});
        const std::string target = location;
        char* effective = nullptr;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
        // The URL libcurl actually used is the base for the origin check; the requested URL is the
        // fallback.
        const auto from = origin_of(effective != nullptr ? effective : sending->url.c_str());
        const auto to = origin_of(target.c_str());
        if (!from || !to) return make_error(NoAnswer{"the answer redirected to an address that can't be read"});
        if (impl_->https_only && to->scheme != "https")
            return make_error(NoAnswer{"the answer redirected to an address that is not https, which is refused"});
        const bool same_origin = *from == *to;
        if (impl_->redirects == Redirects::SameOrigin && !same_origin)
            return make_error(NoAnswer{"the answer redirected to another origin, which is refused"});
        // The caller's request is copied at the first redirect only. Later hops edit that copy in
        // place, so each hop's changes build on the previous ones.
        if (!redirected) redirected = request;
        Request& current = *redirected;
        sending = &current;
        // Once stripped, these headers stay off for every later hop, even one that leads back to
        // the first origin.
        if (!same_origin) {
            // The credentials were meant for the first origin alone.
            std::erase_if(current.headers, [](const auto& header) {
                return same_header_name(header.first, "Authorization") || same_header_name(header.first, "Cookie");
            });
        }
        // As browsers do: 303, and 301 or 302 after a POST, go on as a GET
        // without the body; 307 and 308 repeat the request as it was.
        if (current.method == Method::Post && (status == 301 || status == 302 || status == 303)) {
            current.method = Method::Get;
            current.body.reset();
            std::erase_if(current.headers,
                          [](const auto& header) { return same_header_name(header.first, "Content-Type"); });
        }
        // The loop goes round with the new URL, and the deadline and hop count are checked again
        // at the top.
        current.url = target;
    }
}

}  // namespace vanto_ai::http
