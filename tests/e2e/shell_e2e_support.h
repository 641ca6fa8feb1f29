// Helpers of the shell's end-to-end tests: waiting, evaluating scripts in a
// real window from the test thread, screenshots, and a small HTTP server
// holding the test pages on two origins of this machine.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <malloc.h>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "platform/shell/window.h"
#include "support/paths.h"
#include "x11_person.h"

namespace vanto_ai::e2e {

using namespace std::chrono_literals;

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

inline void screenshot(XWindowId w, const std::string& name) {
    auto path = testing::test_output_dir() / ("shell-" + name + ".png");
    std::string cmd = "import -window " + std::to_string(w) + " '" + path.string() + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "no screenshot of " << name;
}

// Evaluates `script` in the window's page; none when it gave no answer in time.
inline std::optional<Result<std::string>> eval(const shell::WindowHandle& w, const std::string& script,
                                               std::chrono::milliseconds timeout = 5s) {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    auto queued = w.eval(script, [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
    if (!queued) return Result<std::string>(make_error(queued.error()));
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// Polls `expr` until it gives something other than null.
inline nlohmann::json wait_value(const shell::WindowHandle& w, const std::string& expr,
                                 std::chrono::milliseconds timeout = 20s) {
    nlohmann::json value;
    bool got = eventually(
        [&] {
            auto r = eval(w, expr, 2s);
            if (!r || !r->ok()) return false;
            value = nlohmann::json::parse(r->value(), nullptr, false);
            return !value.is_discarded() && !value.is_null();
        },
        timeout);
    if (!got) {
        auto state = eval(w, "({ url: location.href, results: window.__results || null })", 2s);
        ADD_FAILURE() << "no value for " << expr << "; the page: "
                      << (state && state->ok() ? state->value() : std::string("(no answer)"));
        return nlohmann::json();
    }
    return value;
}

// The process's resident memory, and its peak since the last reset_peak_rss().
inline long rss_kib(const char* field = "VmRSS:") {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    }
    return -1;
}
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Hands freed memory back to the system (the address sanitizer's quarantine
// included), so what stays resident is what is still held.
void release_free_memory();

// Test pages on two origins of this machine: http://127.0.0.1:PORT (`base`)
// and http://localhost:PORT (`other`), the same server behind both.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTO_E2E_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VANTO_E2E_ASAN)
extern "C" void __sanitizer_purge_allocator();
inline void release_free_memory() { __sanitizer_purge_allocator(); }
#else
inline void release_free_memory() { malloc_trim(0); }
#endif

class PageServer {
public:
    PageServer() = default;
    ~PageServer() { stop(); }
    httplib::Server& routes() { return server_; }
    bool start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return false;
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        return true;
    }
    void stop() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string other() const { return "http://localhost:" + std::to_string(port_); }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace vanto_ai::e2e
