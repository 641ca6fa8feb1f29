/*
 * Holds the Agent's helpers: reading and saving settings.json, building the first AgentInner, the
 * folder and mode lookups, the busy test, the status for pages and the queueing of sync requests.
 * Settings go from text to paths in make_agent_inner and back to text in save_settings. Each
 * helper goes through with_inner only to copy values in or out. Clock reads, the file write and
 * the token file deletion all happen outside that lock.
 */
#include "agent/agent.h"

#include "platform/text/utf8.h"

#include "platform/os/files.h"
#include "platform/os/profile.h"

namespace vanto_ai::agent {

namespace {

constexpr const char* kSettingsFile = "settings.json";
// Far beyond any real settings file (a few hundred bytes per project folder);
// a larger one is not read at all, so it can't hold up the start or fill memory.
constexpr std::size_t kSettingsFileMax = std::size_t{16} << 20;

}  // namespace

Agent::Agent(shell::AppHandle app_handle, Sender<AgentMessage> worker_end,
             std::shared_ptr<const Endpoints> endpoints_copy, std::filesystem::path data_folder, AgentInner inner,
             const runtime::Clock& clock)
    : app(app_handle),
      worker(std::move(worker_end)),
      browser(app_handle),
      endpoints(std::move(endpoints_copy)),
      data_dir(std::move(data_folder)),
      inner_(std::move(inner)),
      clock_(clock) {}

void extend_sync_window(Agent& agent) {
    // The deadline is worked out before with_inner, so only the assignment runs under the Agent
    // lock.
    const auto until = agent.clock().now() + kSyncWindow;
    agent.with_inner([&](AgentInner& in) { in.sync_until = until; });
}

bool send_sync_request(Agent& agent) {
    // exchange sets the flag and returns its old value. A second caller before sync_pending is
    // reset gets true and returns without sending, so at most one request waits in the queue.
    if (agent.sync_pending.exchange(true)) return false;
    (void)agent.worker.send(SyncRequest{});  // a failed send (worker gone) is ignored
    return true;
}

Settings read_settings_file(const std::filesystem::path& data_dir) {
    // A link is followed, as the save follows it: the person may keep the file elsewhere.
    auto bytes = os::read_stored_file(data_dir / kSettingsFile, os::Links::Follow, kSettingsFileMax);
    // A missing, oversized or unreadable file gives the defaults, just as text that doesn't decode
    // does below.
    if (!bytes) return Settings{};
    auto settings = deserialize_settings(*bytes);  // also refuses text that isn't UTF-8
    return settings.ok() ? std::move(settings.value()) : Settings{};
}

AgentInner make_agent_inner(const Settings& settings, std::optional<std::string> token) {
    AgentInner inner;
    inner.token = std::move(token);
    // Each folder text becomes a path as written. Nothing checks that it exists.
    for (const auto& [id, text] : settings.folders) inner.folders.emplace(id, std::filesystem::path(text));
    inner.default_mode = settings.default_mode;
    return inner;
}

void save_settings(Agent& agent) {
    // Only the snapshot is taken under the lock. Serialising and writing the file follow after it
    // is released.
    Settings copy = agent.with_inner([](AgentInner& in) {
        Settings s;
        s.default_mode = in.default_mode;
        for (const auto& [id, path] : in.folders) s.folders.emplace(id, path.string());
        return s;
    });
    const std::string text = serialize_settings(copy);
    auto written = os::replace_file(agent.data_dir / kSettingsFile, text, os::Replace::KeepOld);
    if (!written) log_always("settings couldn't be saved: " + written.error());
}

std::optional<std::filesystem::path> find_project_folder(Agent& agent, std::int64_t vanto) {
    return agent.with_inner([&](AgentInner& in) -> std::optional<std::filesystem::path> {
        auto it = in.folders.find(vanto);
        if (it == in.folders.end()) return std::nullopt;
        return it->second;
    });
}

Mode resolve_mode(Agent& agent, std::optional<std::int64_t> vanto) {
    return agent.with_inner([&](AgentInner& in) {
        if (vanto) {
            auto it = in.modes.find(*vanto);
            if (it != in.modes.end()) return it->second;
        }
        return in.default_mode;
    });
}

bool is_busy(Agent& agent, std::int64_t vanto) {
    // Each test takes and releases only its own lock.
    if (auto waiting = read_pending_approval(agent.approvals); waiting && waiting->vanto == vanto) return true;
    {
        std::lock_guard<std::mutex> guard(agent.running_lock);
        if (agent.running && agent.running->vanto == vanto) return true;
    }
    // now is read once, before the lock, and compared with the stored instant.
    const auto now = agent.clock().now();
    return agent.with_inner([&](AgentInner& in) {
        // A stopped vanto is never busy from activity alone. A waiting approval or a running step,
        // tested above, still counts.
        if (in.stopped.count(vanto)) return false;
        auto it = in.activity.find(vanto);
        if (it == in.activity.end()) return false;
        // duration_cast truncates, so 90.9 s after activity gives 90 s and is not busy, while 89.9
        // s gives 89 s and still is.
        const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - it->second);
        return whole_seconds < kBusyAfterActivity;
    });
}

AgentStatus report_status(Agent& agent, std::optional<std::int64_t> vanto) {
    // resolve_mode and is_busy each take the lock by themselves before the with_inner below, so
    // the mode, busy flag and link state may come from different moments.
    const Mode mode = resolve_mode(agent, vanto);
    const bool busy = vanto ? is_busy(agent, *vanto) : false;
    AgentStatus status;
    agent.with_inner([&](AgentInner& in) {
        status.default_mode = std::string(mode_name(in.default_mode));
        status.linked = in.token.has_value();
    });
    status.mode = std::string(mode_name(mode));
    status.platform = std::string(os::kProfile.platform_name);
    status.busy = busy;
    return status;
}

std::string_view trim_unicode_white_space(std::string_view text) { return text::trim_white_space(text); }

void forget_device_token(Agent& agent) {
    agent.with_inner([](AgentInner& in) {
        // Token and hello cache are cleared in one hold of the lock. The file is deleted only
        // after it is released.
        in.token.reset();
        in.hello_cache.reset();
    });
    save_device_token(agent.data_dir, std::nullopt);
}

}  // namespace vanto_ai::agent
