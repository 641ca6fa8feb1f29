#include "agent/setup.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/agent.h"
#include "agent/log.h"
#include "platform/os/files.h"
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

StoredTokenRead::StoredTokenRead(std::chrono::milliseconds limit)
    : deadline_(std::chrono::steady_clock::now() + limit) {}

bool StoredTokenRead::finish(const std::function<void()>& deliver) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (state_ == State::GivenUp) return false;
        state_ = State::Delivering;
    }
    // Outside this lock: the delivery takes the Agent lock, and no other lock
    // may be held while it is taken.
    deliver();
    {
        std::lock_guard<std::mutex> guard(lock_);
        state_ = State::Finished;
    }
    done_.notify_all();
    return true;
}

bool StoredTokenRead::finished() const {
    std::lock_guard<std::mutex> guard(lock_);
    return state_ == State::Finished;
}

void StoredTokenRead::wait() const {
    std::unique_lock<std::mutex> guard(lock_);
    done_.wait_until(guard, deadline_, [this] { return state_ != State::Reading; });
    if (state_ == State::Reading) {
        state_ = State::GivenUp;
        return;
    }
    // A delivery under way is only the Agent lock's short update.
    done_.wait(guard, [this] { return state_ != State::Delivering; });
}

void wait_for_stored_token(const Agent& agent) {
    if (!agent.app.valid()) return;
    if (auto read = agent.app.state().get<StoredTokenRead>()) read->wait();
}

Status<> agent_setup(const shell::AppHandle& app, const Endpoints& endpoints, AgentSetupOptions options) {
    auto data_dir = resolve_data_folder(options);
    if (!data_dir) return make_error(data_dir.error());
    // Owner-only: the folder holds the settings and the sealed token.
    if (auto made = os::make_private_dir(data_dir.value()); !made) {
        std::error_code ec;
        if (!std::filesystem::is_directory(data_dir.value(), ec)) return make_error(made.error());
        // There, but not ours to narrow: the program still runs.
        log_always("the data folder couldn't be made private: " + made.error());
    }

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
    auto token_read = std::make_shared<StoredTokenRead>(options.token_read_limit);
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
            // Dropped when the waits gave up on the read: a sign-in or a
            // sign-out may have happened since.
            (void)token_read->finish([&] { agent->with_inner([&](AgentInner& in) { in.token = std::move(token); }); });
            (void)send_sync_request(*agent);  // the receiver is alive: this can't fail in practice
        }).detach();
    } catch (const std::exception& e) {
        return make_error(std::string("the device agent's threads couldn't be started: ") + e.what());
    }
    return ok_status();
}

}  // namespace vanto_ai::agent
