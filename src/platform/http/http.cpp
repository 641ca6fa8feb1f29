#include "platform/http/http.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace vanto_ai::http {
namespace {

constexpr long kMaxRedirects = 5;

std::once_flag g_curl_once;
CURLcode g_curl_init_result = CURLE_OK;

bool same_header_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

struct BodySink {
    std::string text;
    std::size_t limit = kMaxAnswerBytes;
    bool over_limit = false;
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    size_t n = size * count;
    if (n > sink->limit - sink->text.size()) {
        sink->over_limit = true;
        return 0;  // any other count than n ends the transfer
    }
    sink->text.append(data, n);
    return n;
}

std::string limit_text(std::size_t bytes) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

struct HeaderList {
    curl_slist* head = nullptr;
    ~HeaderList() { curl_slist_free_all(head); }
    bool add(const std::string& line) {
        curl_slist* next = curl_slist_append(head, line.c_str());
        if (next == nullptr) return false;
        head = next;
        return true;
    }
};

}  // namespace

void global_init() {
    std::call_once(g_curl_once, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpAgent::Impl {
    Timeouts timeouts;
    std::mutex mutex;
    // One request at a time: the handle and its connection cache are not shareable.
    std::size_t answer_limit = kMaxAnswerBytes;  // guarded by mutex
    bool https_only = false;                     // guarded by mutex
    std::filesystem::path ca_file;               // guarded by mutex; empty: the system store
    CURL* handle = nullptr;

    ~Impl() {
        if (handle != nullptr) curl_easy_cleanup(handle);
    }
};

HttpAgent::HttpAgent(Timeouts timeouts) : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->timeouts = timeouts;
    if (g_curl_init_result == CURLE_OK) impl_->handle = curl_easy_init();
}

HttpAgent::~HttpAgent() = default;
HttpAgent::HttpAgent(HttpAgent&&) noexcept = default;
HttpAgent& HttpAgent::operator=(HttpAgent&&) noexcept = default;

const Timeouts& HttpAgent::timeouts() const {
    static const Timeouts kNone{};
    return impl_ ? impl_->timeouts : kNone;
}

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
    // Reset keeps the live connections, the TLS session and DNS caches: only options go.
    curl_easy_reset(h);

    char error_text[CURL_ERROR_SIZE] = {0};
    BodySink body;
    body.limit = impl_->answer_limit;
    HeaderList headers;
    bool has_content_type = false;
    bool header_ok = true;
    for (const auto& [name, value] : request.headers) {
        if (same_header_name(name, "Content-Type")) has_content_type = true;
        header_ok = header_ok && headers.add(name + ": " + value);
    }
    // libcurl adds Accept, Expect and, for a POST, a form Content-Type of its own
    // unless told not to; the service is to see only the headers asked for.
    header_ok = header_ok && headers.add("Accept:") && headers.add("Expect:");
    if (request.method == Method::Post && !has_content_type) header_ok = header_ok && headers.add("Content-Type:");
    if (!header_ok) return make_error(NoAnswer{"out of memory"});

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    const char* protocols = impl_->https_only ? "https" : "http,https";
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_->timeouts.connect.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeouts.total.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca_file = impl_->ca_file.string();
    if (!ca_file.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.head);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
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

    CURLcode code = curl_easy_perform(h);
    // The handle keeps pointers to these locals; drop them before they go.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (body.over_limit) return make_error(NoAnswer{"the answer is larger than " + limit_text(body.limit)});
    if (code != CURLE_OK) {
        std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
        return make_error(NoAnswer{std::move(text)});
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 100 || status > 999) return make_error(NoAnswer{"the answer had no valid HTTP status"});
    return Response{static_cast<uint16_t>(status), std::move(body.text)};
}

}  // namespace vanto_ai::http
