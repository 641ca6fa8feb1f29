// What the page tests do to a real window: evaluate scripts in its page and
// wait for answers, click and type into it as a person would (xdotool), take
// screenshots, and switch the desktop's colour scheme.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "platform/shell/app.h"
#include "platform/shell/window.h"
#include "x11_person.h"

namespace vanto_ai::e2e {

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// The JSON text of the script's completion value, its error, or none when the
// page gave no answer in time. Any thread but the main one.
std::optional<Result<std::string>> eval(const shell::WindowHandle& w, const std::string& script,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The completion value; null when the script failed or gave no answer.
nlohmann::json eval_json(const shell::WindowHandle& w, const std::string& script);
// Evaluates `expr` until it gives something other than null; null (and a
// test failure naming the page's address) when it never does.
nlohmann::json wait_value(const shell::WindowHandle& w, const std::string& expr,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A left click at the centre of the element with this id, through the X server.
bool click_element(const shell::WindowHandle& w, XWindowId x, const std::string& id);
// A left click at a point of the window (CSS pixels: the screen is not scaled).
bool click_at(XWindowId x, int left, int top);
// Focuses the window and presses the keys, e.g. "ctrl+Return" or "Escape".
bool press(XWindowId x, const std::string& keys);

// Saves the window as test-output/{name}.png; false when that failed.
bool screenshot(XWindowId x, const std::string& name);

// Makes the desktop prefer dark colours (or not); pages follow it through
// prefers-color-scheme. Any thread; returns once the main thread has done it.
void prefer_dark(const shell::AppHandle& app, bool dark);

}  // namespace vanto_ai::e2e
