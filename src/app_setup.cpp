#include "app_setup.h"

#include <nlohmann/json.hpp>

#include <thread>
#include <utility>

#include "agent/agent.h"
#include "agent/browser.h"
#include "agent/setup.h"
#include "app_version.h"
#include "dispatch.h"
#include "main_window_policy.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/downloads.h"
#include "updates/updates.h"
#include "window_events.h"

namespace vanto_ai {

std::string main_init_script(const Endpoints& endpoints, std::string_view platform) {
    // Written in order: the page may show or compare the object's text.
    nlohmann::ordered_json app;
    app["platform"] = platform;
    app["updates"] = true;
    app["version"] = kAppVersion;
    return "window.__VANTO_AI__ = " + nlohmann::json(endpoints.web_app.href()).dump() +
           "; window.__VANTO_AI_APP__ = Object.freeze(" + app.dump() + ");";
}

shell::Capability page_capability(const Endpoints& endpoints) {
    shell::Capability capability;
    capability.identifier = kPageCapabilityId;
    capability.windows = {std::string(kMainWindowLabel)};
    capability.local = false;  // the start page, a local page of the same window, gets nothing
    capability.remote_urls = {origin_pattern(endpoints.web_app)};
    capability.permissions = {std::string(kPageCommandsPermission)};
    return capability;
}

shell::WindowConfig main_window_config(const shell::AppHandle& app, const Endpoints& endpoints,
                                       std::optional<std::filesystem::path> downloads) {
    shell::WindowConfig config;
    config.label = kMainWindowLabel;
    config.content = shell::WindowContent::embedded(std::string(kStartPage));
    config.title = kMainWindowTitle;
    config.inner_size = kMainWindowSize;
    config.min_inner_size = kMainWindowMinSize;
    config.init_script = main_init_script(endpoints);
    config.on_navigation = [endpoints, app](const std::string& target) {
        return main_navigation_guard(endpoints, app, target);
    };
    config.on_new_window = [app](const std::string& requested) { main_new_window_handler(app, requested); };
    config.on_refused_window = [](const std::string& requested) { main_refused_window_handler(requested); };
    config.on_download = [downloads = std::move(downloads)](shell::DownloadEvent& event) {
        return main_download_handler(downloads, event);
    };
    return config;
}

Status<> setup_app(const shell::AppHandle& app, const SetupContext& context) {
    if (auto added = app.add_capability(page_capability(context.endpoints)); !added) return added;

    agent::AgentSetupOptions agent_options;
    agent_options.bundle_id = context.bundle_id;
    agent_options.browser = std::make_shared<agent::AgentBrowser>();
    if (auto agent = agent::agent_setup(app, context.endpoints, std::move(agent_options)); !agent) return agent;

    // Without the desktop's Downloads setting, ~/Downloads; none only without a home folder.
    std::optional<std::filesystem::path> downloads = shell::downloads_folder();

    auto window = app.build_window(main_window_config(app, context.endpoints, std::move(downloads)));
    if (!window) return make_error(window.error());

    updates::start_update_timer(app);
    return ok_status();
}

void end_waiting_approval(const shell::AppHandle& app, std::chrono::milliseconds limit) {
    auto agent = app.state().get<agent::Agent>();
    if (!agent) return;
    // The step still waiting, or the one whose approval window's close ended the loop.
    std::optional<DeniedStep> step = deny_waiting_step(*agent);
    if (!step) {
        auto kept = app.state().get<ClosedApprovalDenial>();
        if (!kept) return;
        std::lock_guard lock(kept->lock);
        step = kept->step;
    }
    if (!step) return;
    // The worker renews the vanto's activity once the step is over and its result posted.
    auto reported = [&] {
        return agent->with_inner([&](agent::AgentInner& inner) {
            auto it = inner.activity.find(step->vanto);
            return it != inner.activity.end() && std::optional<runtime::Instant>(it->second) != step->activity_before;
        });
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reported() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

shell::AppBuilder assemble_app(std::shared_ptr<const SetupContext> context) {
    shell::AppBuilder builder;
    updates::register_updater(builder);
    // The commands that run as tasks find the run time here.
    builder.state().put(std::make_shared<runtime::Runtime>());
    builder.invoke_handler(invoke_handler);
    builder.setup([context = std::move(context)](const shell::AppHandle& app) { return setup_app(app, *context); });
    // Where a close of the approval window leaves its denial for the program's end.
    builder.state().put(std::make_shared<ClosedApprovalDenial>());
    // The builder's registry becomes the application's, where the Agent will be.
    builder.on_window_event([state = builder.state_ptr()](const shell::WindowHandle& window, shell::WindowEvent& event) {
        on_approval_close(*state, window, event);
    });
    return builder;
}

void bring_main_window_forward(const shell::AppHandle& app) {
    auto main = app.get_window(kMainWindowLabel);
    if (!main) return;
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
}

void give_config(shell::AppBuilder& builder, const AppConfig& config) {
    // A second start hands over to the running program, known by the bundle id.
    builder.single_instance(config.identifier, bring_main_window_forward);
    builder.permissions(shell_manifest(config));
    builder.capabilities(shell_capabilities(config));
    builder.assets(shell_asset_lookup(config));
}

}  // namespace vanto_ai
