// What the agent browser's end-to-end programs share: a real GTK application
// whose setup starts the test's body on a thread of its own (as the agent
// worker runs beside the event loop), the dev service serving the test pages,
// and a look at the X server for the windows' titles and sizes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/browser.h"
#include "fixtures/devservice/devservice.h"
#include "platform/shell/app.h"
#include "x11_person.h"

namespace vanto_ai::agent {
// How a failed check shows an inspected element.
inline void PrintTo(const PageElement& element, std::ostream* os) {
    *os << "{\"" << element.line << "\", " << (element.password ? "password" : "not a password") << "}";
}
}  // namespace vanto_ai::agent

namespace vanto_ai::browser_e2e {

using namespace std::chrono_literals;

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds timeout = 15s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

// Builds the application, runs `setup` in its setup hook (main thread), then
// `body` on a thread of its own; the application ends when the body returns.
// Returns the event loop's exit code.
int run_beside_app(const std::function<Status<>(const shell::AppHandle&)>& setup,
                   const std::function<void(const shell::AppHandle&)>& body);

// The top-level window whose UTF-8 title (_NET_WM_NAME) is exactly `title`, or 0.
XWindowId find_titled(const std::string& title, std::chrono::milliseconds timeout = 10s);

// Saves a picture of the window in the test output folder.
void screenshot(XWindowId window, const std::string& name);

}  // namespace vanto_ai::browser_e2e
