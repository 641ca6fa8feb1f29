// The step worker: the one thread that takes up the calls the control service
// hands to this computer and carries each from the first fetch to the posted
// result; the sync ticker that keeps it listing while the web app is in use;
// and stop_steps, which stops the work of one vanto or of all.
//
// The worker reaches the service through an ApiClient built for each pass from
// the Agent's token and web app URL, and the agent browser through the
// BrowserPort of its WorkerConfig, which agent_setup puts into the
// application's state registry beside the Agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/api.h"
#include "agent/approval.h"
#include "agent/browser_port.h"
#include "agent/records.h"
#include "agent/safety.h"
#include "agent/shell.h"
#include "platform/os/profile.h"
#include "platform/shell/app.h"

namespace vanto_ai::agent {

// Every wait and period of the worker. The program always uses the defaults;
// tests build the worker with short ones.
struct WorkerTimings {
    // The sync ticker's sleep between checks.
    std::chrono::milliseconds sync_period{2'000};
    ApprovalTimings approval{};
    RunnerTimings runner{};
    http::Timeouts api = kApiTimeouts;
};

// What the worker needs beside the Agent; kept in the state registry.
struct WorkerConfig {
    // The agent browser; never null once set up.
    std::shared_ptr<BrowserPort> browser = std::make_shared<NoBrowser>();
    WorkerTimings timings{};
    // The current user's home folder (none when it can't be found).
    std::function<std::optional<std::filesystem::path>()> home_dir;
};

// The worker's configuration from the Agent's registry; the defaults (no
// browser) when none was put there. Any thread.
std::shared_ptr<const WorkerConfig> worker_config(const Agent& agent);

// Takes messages until the channel ends: sync requests list and handle the
// device's calls, call ids are handled one by one. Worker thread.
void agent_worker_loop(Receiver<AgentMessage> receiver, shell::AppHandle app);

// Every sync period, while a token is held and the sync window is open,
// queues a sync request unless one is already waiting. Never ends in the
// program; tests end it through the stop token. Ticker thread.
void sync_ticker_thread(shell::AppHandle app, std::stop_token stop = {});
// One check of the ticker: true when a sync request was sent. Ticker thread.
bool sync_tick(Agent& agent);

// Lists the device's calls and handles each. Worker thread.
void sync_calls(Agent& agent);
// Takes up one call id (at most once per run). Worker thread.
void handle_call(Agent& agent, const std::string& call_id);
// Carries a fetched, pending call from the claim to the posted result. Worker thread.
ApiStatus run_call(Agent& agent, ApiClient& client, const Call& call);
// Runs the step of a call with its stop flag. Worker thread.
StepOutcome dispatch_step(Agent& agent, const Call& call, const StopFlag& stop);

// Marks the vanto (all vantos with none) stopped, stops its waiting approval
// and its running command, and tells the service on a thread of its own.
// The caller's thread; never waits for the step to end.
void stop_steps(Agent& agent, std::optional<std::int64_t> vanto);
// Tells the service to stop the calls of the vanto (all with none). A thread of its own.
void stop_call_thread(std::optional<std::int64_t> vanto, ApiClient client);

// ---- Pieces of run_call, exposed for tests (pure, any thread) --------------

// "chat" is chat, "auto" is auto, any other text is manual.
Mode call_mode(std::string_view mode_text);

// The step as shown in the approval window.
ApprovalRequest build_approval_request(const Call& call, const std::vector<SafetyConcern>& findings,
                                       const std::optional<PageElement>& element,
                                       const std::optional<std::filesystem::path>& project_folder,
                                       const os::PlatformProfile& profile = os::kProfile);

// The worker's reading of "timeout_seconds" for the approval's facts.
std::uint64_t approval_timeout_seconds(const nlohmann::json& arguments);

// The diagnostic "step {id}: {name} {arguments}". The text a browser_type step
// types (it can be a password) is replaced by kHiddenTypedText.
std::string step_taken_diagnostic(const Call& call);
inline constexpr std::string_view kHiddenTypedText = "[typed text not logged]";

// The compact JSON text of a value, as the worker writes it in diagnostics
// and approval details.
std::string compact_json(const nlohmann::json& value);

}  // namespace vanto_ai::agent
