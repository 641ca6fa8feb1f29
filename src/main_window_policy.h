// The main window's policy: which navigations stay inside the app, what
// opens outside, the web app's logout, and which folder downloads land in.
// The handlers run on the main thread, inside the shell's callbacks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "endpoints/endpoints.h"
#include "platform/shell/app.h"
#include "platform/shell/window.h"

namespace vanto_ai {

// The web app's logout pages, matched exactly against the path.
inline constexpr std::string_view kLogoutPaths[] = {"/auth/logout/", "/accounts/logout/"};

// Starts the device's sign-out off the main thread; the guard never waits for it.
using SignOutStarter = void (*)(shell::AppHandle app);
// Starts agent::sign_out_worker_thread on a detached thread of its own.
void start_sign_out_thread(shell::AppHandle app);

// Before the main window navigates (top frame or sub-frame): a logout page of
// the web app starts the sign-out; internal URLs are allowed; anything else
// is handed to open_external and refused. Main thread.
bool main_navigation_guard(const Endpoints& endpoints, const shell::AppHandle& app, const std::string& target,
                           SignOutStarter start_sign_out = start_sign_out_thread);

// A page of the main window asks for a new window: none is made; the URL goes
// to open_external, whatever it is. Main thread.
void main_new_window_handler(const shell::AppHandle& app, const std::string& requested);

// A page of the main window asked by script for a new window that no click
// or key led to: nothing opens, and "[links] {url} was not opened: the page
// asked for a window without a click" is printed (the URL escaped) so the
// person can tell why. Main thread.
void main_refused_window_handler(std::string_view requested);

// Hands http, https and mailto URLs to the desktop's default handler through
// the shell's link opener and prints "[links] could not open {}: {}" when that
// fails; every other scheme is dropped without a word. Main thread.
void open_external(const shell::AppHandle& app, std::string_view target);

// Downloads of the main window: at the start, they go to the Downloads folder
// found at setup (left to the web view's own folder when there is none); the
// shell names the file in it. Never refuses. Main thread.
bool main_download_handler(const std::optional<std::filesystem::path>& downloads, shell::DownloadEvent& event);

}  // namespace vanto_ai
