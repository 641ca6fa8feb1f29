// The program assembled on the web-view shell: the builder with its plug-ins,
// states and handlers (start-up steps 2 to 5), the generated configuration
// handed to it, and the setup routine that the shell runs once the event loop
// is ready (the page capability, the device agent, the main window with its
// init script and policy, the update timer). main.cpp drives these in order;
// tests build the same application on the shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_config.h"
#include "endpoints/endpoints.h"
#include "platform/result.h"
#include "platform/shell/application.h"

namespace vanto_ai {

inline constexpr std::string_view kPageCapabilityId = "vanto-ai-page";
inline constexpr std::string_view kPageCommandsPermission = "allow-page-commands";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "Vanto AI";
inline constexpr std::string_view kStartPage = "index.html";
inline constexpr shell::Size kMainWindowSize{1280, 840};
inline constexpr shell::Size kMainWindowMinSize{760, 540};

// What setup is given beside the application: the endpoints read at start and
// the bundle identifier (the data folder's name), known once the generated
// configuration is built.
struct SetupContext {
    Endpoints endpoints;
    std::string bundle_id;
};

// "window.__VANTO_AI__ = {url}; window.__VANTO_AI_APP__ = Object.freeze({...});"
// with the web app URL as a JSON string and the keys platform, updates, version
// in that order. Any thread.
std::string main_init_script(const Endpoints& endpoints, std::string_view platform = os::kProfile.platform_name);

// The runtime capability "vanto-ai-page": the page commands for remote pages of
// the web app's origin in the main window, never for local pages. Any thread.
shell::Capability page_capability(const Endpoints& endpoints);

// The main window: the start page, its title and sizes, the init script and
// the three policy handlers. Any thread.
shell::WindowConfig main_window_config(const shell::AppHandle& app, const Endpoints& endpoints,
                                       std::optional<std::filesystem::path> downloads);

// The setup routine, in order: capability, agent setup, Downloads folder, init
// script, main window, update timer. The first failure ends it. Main thread,
// once, when the event loop is ready.
Status<> setup_app(const shell::AppHandle& app, const SetupContext& context);

// How long the end of the program waits for the worker to report a step that
// the end denied.
inline constexpr std::chrono::milliseconds kEndDenialReportLimit{5000};

// After the event loop has ended, before the process does: a step still
// waiting for the person's approval ends as denied, as a close of the approval
// window ends it, and the worker gets up to `limit` to report that (or the
// denial of the close that ended the loop) to the control service. Returns at
// once when no denied step is still to be reported. Main thread.
void end_waiting_approval(const shell::AppHandle& app, std::chrono::milliseconds limit = kEndDenialReportLimit);

// Start-up steps 2 to 5: a builder with the updater (its facility and the
// Updates state), the run time, the command dispatcher, setup (reading
// `context` when it runs) and the window-event handler. The link opener and
// the dialogs are built into the shell. Main thread, before anything starts.
shell::AppBuilder assemble_app(std::shared_ptr<const SetupContext> context);

// The running program's answer to a second start of it: its main window is
// shown, un-minimised and focused. Main thread.
void bring_main_window_forward(const shell::AppHandle& app);

// Gives the builder the configuration's permission manifest, static
// capabilities and embedded files, and makes the program one instance per
// desktop session under its bundle id (a second start brings the running
// one's main window forward); `config` must live as long as the application.
// Main thread, after the configuration thread has ended.
void give_config(shell::AppBuilder& builder, const AppConfig& config);

}  // namespace vanto_ai
