// The device agent's state: one Agent per process, built once during setup,
// shared by the page commands, the window handlers, the worker, the sync
// ticker and the sign-in and sign-out threads; never replaced.
//
// Lock discipline: the Agent lock (taken through with_inner) guards every
// field of AgentInner and is held only to copy values out or write values in:
// no request, file access, sleep, wait, window request or channel send under
// it. The approval slot and the running record have locks of their own, and no
// code holds two of these three at once. The only nesting: sign-in holds
// signin_lock and takes the Agent lock inside it, never the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "agent/approval_slot.h"
#include "agent/channel.h"
#include "agent/log.h"
#include "agent/records.h"
#include "agent/token_file.h"
#include "platform/runtime/clock.h"
#include "platform/shell/app.h"

namespace vanto_ai {
struct Endpoints;  // endpoints/endpoints.h
}

namespace vanto_ai::agent {

// A sync request: list the device's calls and handle each.
struct SyncRequest {
    bool operator==(const SyncRequest&) const = default;
};
// The item of the worker's channel: a call id to handle, or a sync request.
using AgentMessage = std::variant<std::string, SyncRequest>;

// The step being carried out: its vanto and its stop flag (false when made),
// shared with the command runner.
struct RunningStep {
    std::int64_t vanto = 0;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// The last good device hello.
struct HelloCache {
    runtime::Instant received_at;
    std::int64_t session = 0;
    std::int64_t user_id = 0;
    bool enabled = false;
};

// The fields under the Agent lock, in this order.
struct AgentInner {
    std::optional<std::string> token;  // signed in ("linked") exactly while held
    std::optional<HelloCache> hello_cache;
    std::optional<runtime::Instant> sync_until;
    std::map<std::int64_t, Mode> modes;  // memory only, never saved
    std::map<std::int64_t, std::filesystem::path> folders;
    std::set<std::int64_t> stopped;
    std::set<std::string> in_hand;
    std::map<std::int64_t, runtime::Instant> activity;
    Mode default_mode = Mode::Auto;
};

class Agent {
public:
    // Builds the Agent of agent_setup: app and browser are two clones of the
    // handle; the clock is the real monotonic one unless a test gives its own.
    Agent(shell::AppHandle app_handle, Sender<AgentMessage> worker_end,
          std::shared_ptr<const Endpoints> endpoints_copy, std::filesystem::path data_folder, AgentInner inner,
          const runtime::Clock& clock = runtime::steady_clock());
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // 1. Looks up shared state and makes window requests.
    const shell::AppHandle app;
    // 2. The sending end of the worker's queue; sending is thread-safe.
    const Sender<AgentMessage> worker;
    // 3. The handle the agent browser and the element inspection work through.
    const shell::AppHandle browser;
    // 4. The web app and control service URLs (an immutable copy).
    const std::shared_ptr<const Endpoints> endpoints;
    // 5. Holds settings.json and device-token.
    const std::filesystem::path data_dir;

    // 6. The Agent lock: runs f(AgentInner&) under it and gives f's result.
    // Any thread; f must only copy or update.
    template <class F>
    decltype(auto) with_inner(F&& f) {
        std::lock_guard<std::mutex> guard(lock_);
        return std::forward<F>(f)(inner_);
    }

    // 7. The step waiting for the person's answer.
    ApprovalSlot approvals;
    // 8. The step being carried out, under its own lock.
    std::mutex running_lock;
    std::optional<RunningStep> running;
    // 9. Serialises the device sign-in; guards nothing.
    std::mutex signin_lock;
    // 10. A sync request is queued and not yet taken by the worker.
    std::atomic<bool> sync_pending{false};

    const runtime::Clock& clock() const { return clock_; }

private:
    std::mutex lock_;
    AgentInner inner_;
    const runtime::Clock& clock_;
};

// How long the sync window lasts after each extension.
inline constexpr std::chrono::seconds kSyncWindow{1200};
// A vanto counts as busy for this long after its last activity.
inline constexpr std::chrono::seconds kBusyAfterActivity{90};

// sync_until := now + 1200 s. Any thread.
void extend_sync_window(Agent& agent);

// Sends a sync request through sync_pending: only when none is queued yet.
// True when one was sent. Any thread.
bool send_sync_request(Agent& agent);

// Writes default_mode and folders to settings.json in the pretty form; a
// failure prints the always-printed line and memory keeps the values. Main thread.
void save_settings(Agent& agent);

// settings.json of the data folder, or the defaults when it is missing, not a
// regular file (a FIFO there never holds up start-up), unreadable, not UTF-8
// or doesn't decode. Silent. Setup (main thread).
Settings read_settings_file(const std::filesystem::path& data_dir);

// The AgentInner that setup starts with: the token, the settings' folders
// (each path from its text) and default mode, everything else empty.
AgentInner make_agent_inner(const Settings& settings, std::optional<std::string> token);

// A copy of the vanto's project folder, or none. Any thread.
std::optional<std::filesystem::path> find_project_folder(Agent& agent, std::int64_t vanto);

// The vanto's own mode, else the default mode. Any thread.
Mode resolve_mode(Agent& agent, std::optional<std::int64_t> vanto);

// A waiting approval or a running step of the vanto, else (unless stopped)
// activity fewer than 90 whole seconds ago. Any thread.
bool is_busy(Agent& agent, std::int64_t vanto);

// The status given to pages (not one atomic snapshot). Main thread.
AgentStatus report_status(Agent& agent, std::optional<std::int64_t> vanto);

// log_diagnostic, log_always: agent/log.h. read_device_token,
// save_device_token: agent/token_file.h.
// Clears token and hello_cache, then deletes the token file. Any thread.
void forget_device_token(Agent& agent);

// Trims Unicode White_Space at both ends of UTF-8 text.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace vanto_ai::agent
