#include "agent/setup.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/agent.h"
#include "platform/os/folders.h"


namespace vanto_ai::agent {

namespace {

Result<std::filesystem::path> resolve_data_folder(const AgentSetupOptions& options) {
    auto base = options.data_base ? options.data_base() : os::config_base_dir();
    if (!base) return make_error(base.error());
    if (options.bundle_id.empty()) return make_error(std::string("the application has no bundle identifier"));
    return base.value() / options.bundle_id;
}

}  // namespace

void StoredTokenRead::finish() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        finished_ = true;
    }
    done_.notify_all();
}

bool StoredTokenRead::finished() const {
    std::lock_guard<std::mutex> guard(lock_);
    return finished_;
}

void StoredTokenRead::wait() const {
    std::unique_lock<std::mutex> guard(lock_);
    done_.wait(guard, [this] { return finished_; });
}

void wait_for_stored_token(const Agent& agent) {
    if (!agent.app.valid()) return;
    if (auto read = agent.app.state().get<StoredTokenRead>()) read->wait();
}

Status<> agent_setup(const shell::AppHandle& app, const Endpoints& endpoints, AgentSetupOptions options) {
    auto data_dir = resolve_data_folder(options);
    if (!data_dir) return make_error(data_dir.error());
    std::error_code ec;
    std::filesystem::create_directories(data_dir.value(), ec);
    if (ec) return make_error(ec.message());

    const Settings settings = read_settings_file(data_dir.value());
    AgentInner inner;  // no token until the read below has finished
    for (const auto& [vanto, folder] : settings.folders) inner.folders.emplace(vanto, std::filesystem::path(folder));
    inner.default_mode = settings.default_mode;

    auto [sender, receiver] = make_channel<AgentMessage>();

    auto config = std::make_shared<WorkerConfig>();
    if (options.browser) config->browser = std::move(options.browser);
    config->timings = options.timings;
    if (!app.state().put<WorkerConfig>(std::move(config)))
        return make_error(std::string("the device agent is already set up"));
    auto agent = std::make_shared<Agent>(app, std::move(sender), std::make_shared<const Endpoints>(endpoints),
                                         data_dir.value(), std::move(inner));
    // Put before the Agent, so whoever finds the Agent also finds the read to wait for.
    auto token_read = std::make_shared<StoredTokenRead>();
    if (!app.state().put(token_read) || !app.state().put(agent))
        return make_error(std::string("the device agent is already set up"));

    extend_sync_window(*agent);
    // All three run until their work is done or the process ends; none is ever joined.
    try {
        std::thread(agent_worker_loop, std::move(receiver), app).detach();
        std::thread(sync_ticker_thread, app, std::stop_token()).detach();
        // The token file is opened through the Secret Service: never on this (the main) thread.
        std::thread([agent, token_read] {
            auto token = read_device_token(agent->data_dir);
            agent->with_inner([&](AgentInner& in) { in.token = std::move(token); });
            token_read->finish();
            (void)send_sync_request(*agent);  // the receiver is alive: this can't fail in practice
        }).detach();
    } catch (const std::exception& e) {
        return make_error(std::string("the device agent's threads couldn't be started: ") + e.what());
    }
    return ok_status();
}

}  // namespace vanto_ai::agent
