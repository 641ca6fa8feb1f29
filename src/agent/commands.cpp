/*
 * Implements the page commands' bodies against the Agent held in the application's state registry.
 * Commands that take text arguments (a mode name, call id, folder path, window label or decision
 * name) check them before find_agent runs. A malformed argument is therefore rejected with its own
 * text even when no Agent exists. Changes go through Agent::with_inner, and agent_set_default and
 * code_set_dir follow theirs with save_settings. picked_folder_text and is_call_id are pure pieces
 * that the folder dialog and relay commands build on.
 */
#include "agent/commands.h"

#include <memory>
#include <utility>

#include "agent/agent.h"
#include "agent/approval.h"
#include "agent/approval_slot.h"
#include "agent/signin.h"
#include "agent/worker.h"
#include "platform/os/paths.h"
#include "platform/text/utf8.h"
#include "platform/url/url.h"

namespace vanto_ai::agent {

namespace {

// An invalid handle and an app with no Agent registered both give kNoAgentText.
Result<std::shared_ptr<Agent>> find_agent(const shell::AppHandle& app) {
    std::shared_ptr<Agent> agent = app.valid() ? app.state().get<Agent>() : nullptr;
    if (!agent) return make_error(std::string(kNoAgentText));
    return agent;
}

bool is_approval_window(const shell::WindowHandle& window) {
    return window.valid() && window.label() == kApprovalWindowLabel;
}

bool is_hex_or_dash(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// native() is the raw system text; it is made valid UTF-8 so that it can be answered to the page
// as text.
std::string path_text(const std::filesystem::path& path) { return text::to_valid_utf8(path.native()); }

}  // namespace

std::string not_a_full_path_text(std::string_view dir) {
    return "\xE2\x80\x9C" + std::string(dir) + "\xE2\x80\x9D isn't a full path.";
}

std::string no_folder_text(std::string_view dir) { return "There is no folder at " + std::string(dir) + "."; }

bool is_call_id(std::string_view text) {
    // The length is checked first, so only 36-byte texts are scanned; a 32-digit id written
    // without dashes is refused at once.
    if (text.size() != 36) return false;
    for (char c : text)
        if (!is_hex_or_dash(c)) return false;
    return true;
}

std::optional<std::string> picked_folder_text(std::string_view answer) {
    const os::PathRules& rules = os::native_path_rules();
    // A full path is answered as given, only made valid UTF-8, and no URL parsing is tried on it.
    if (rules.is_full(answer)) return text::to_valid_utf8(answer);
    auto url = url::parse(answer);
    // An answer that doesn't parse, isn't a file URL or has an opaque path gives none.
    if (!url || url->scheme != "file" || url->opaque_path) return std::nullopt;
    // The parser already turns the host localhost into the empty host.
    if (url->host && url->host->kind != url::HostKind::Empty) return std::nullopt;
    std::string path;
    // Each segment is decoded on its own and the segments are joined with '/', so the segments
    // "home" and "my%20dir" give "/home/my dir".
    for (const auto& segment : url->path) {
        std::string part = url::percent_decode(segment);
        // A decoded '/' would name a different folder than the segment did,
        // and the system would stop reading at a NUL: no such folder exists.
        if (part.find('/') != std::string::npos || part.find('\0') != std::string::npos) return std::nullopt;
        path += '/';
        path += part;
    }
    // A file URL with no path segments names the root folder.
    if (path.empty()) path = "/";
    return text::to_valid_utf8(path);
}

Result<AgentStatus> agent_state(const shell::AppHandle& app, std::optional<std::int64_t> vanto) {
    auto agent = find_agent(app);
    if (!agent) return make_error(agent.error());
    return report_status(**agent, vanto);
}

Result<AgentStatus> agent_set_mode(const shell::AppHandle& app, std::optional<std::int64_t> vanto,
                                   std::string_view mode_text) {
    // The mode is parsed before the Agent is looked up, so an unknown mode reports
    // kUnknownModeText even when there is no Agent.
    const std::optional<Mode> mode = parse_mode_name(mode_text);
    if (!mode) return make_error(std::string(kUnknownModeText));
    auto found = find_agent(app);
    if (!found) return make_error(found.error());
    Agent& agent = **found;
    // With a vanto, that vanto's entry is set or overwritten; without one, only the default
    // changes and every per-vanto entry stays.
    agent.with_inner([&](AgentInner& inner) {
        if (vanto) {
            inner.modes[*vanto] = *mode;
        } else {
            inner.default_mode = *mode;
        }
    });
    // Per-vanto modes live in memory only; a default set here is saved by the
    // next save of the settings.
    if (*mode == Mode::Chat && vanto && is_busy(agent, *vanto)) stop_steps(agent, vanto);
    return report_status(agent, vanto);
}

Status<> agent_set_default(const shell::AppHandle& app, std::string_view mode_text) {
    const std::optional<Mode> mode = parse_mode_name(mode_text);
    if (!mode) return make_error(std::string(kUnknownModeText));
    auto agent = find_agent(app);
    if (!agent) return make_error(agent.error());
    (*agent)->with_inner([&](AgentInner& inner) { inner.default_mode = *mode; });
    save_settings(**agent);  // a failed save is printed there and changes no answer
    return ok_status();
}

Result<Prepared> agent_prepare(const shell::AppHandle& app, std::optional<std::int64_t> vanto,
                               std::optional<std::int64_t> user) {
    auto agent = find_agent(app);
    if (!agent) return make_error(agent.error());
    return prepare_device(**agent, vanto, user);
}

Status<> agent_relay(const shell::AppHandle& app, std::string_view call) {
    if (!is_call_id(call)) return make_error(std::string(kNotAStepText));
    auto agent = find_agent(app);
    if (!agent) return make_error(agent.error());
    // The sync window is extended even when the worker has ended and the send is dropped.
    extend_sync_window(**agent);
    (void)(*agent)->worker.send(AgentMessage{std::string(call)});  // a worker that has ended drops it
    return ok_status();
}

Status<> agent_sync(const shell::AppHandle& app) {
    auto agent = find_agent(app);
    if (!agent) return make_error(agent.error());
    // Without a token nothing is sent and the call still succeeds; the result of send_sync_request
    // is ignored either way.
    const bool linked = (*agent)->with_inner([](AgentInner& inner) { return inner.token.has_value(); });
    if (linked) (void)send_sync_request(**agent);
    return ok_status();
}

Result<std::optional<std::string>> code_dir(const shell::AppHandle& app, std::int64_t vanto) {
    auto agent = find_agent(app);
    if (!agent) return make_error(agent.error());
    auto folder = find_project_folder(**agent, vanto);
    // A vanto with no recorded folder is a success that carries none, not an error.
    if (!folder) return std::optional<std::string>();
    return std::optional<std::string>(path_text(*folder));
}

Result<std::optional<std::string>> code_set_dir(const shell::AppHandle& app, std::int64_t vanto,
                                                const std::optional<std::string>& dir) {
    // Both checks run before the Agent lookup, and fullness is tested first, so a relative text
    // gets not_a_full_path_text even if a folder of that name exists.
    if (dir) {
        const os::PathRules& rules = os::native_path_rules();
        if (!rules.is_full(*dir)) return make_error(not_a_full_path_text(*dir));
        if (!rules.is_folder(*dir)) return make_error(no_folder_text(*dir));
    }
    auto agent = find_agent(app);
    if (!agent) return make_error(agent.error());
    (*agent)->with_inner([&](AgentInner& inner) {
        if (dir) {
            inner.folders[vanto] = std::filesystem::path(*dir);  // as sent: not made canonical
        } else {
            inner.folders.erase(vanto);
        }
    });
    save_settings(**agent);
    return dir;
}

Result<std::optional<std::string>> code_pick_dir(const shell::AppHandle& app) {
    shell::FolderDialog dialog;
    dialog.title = std::string(kPickFolderTitle);
    auto chosen = app.pick_folder(std::move(dialog));
    // A dialog that couldn't be shown is an error, while a cancelled one (a success holding no
    // path) answers none.
    if (!chosen) return make_error("The folder dialog couldn't be shown: " + chosen.error());
    if (!chosen.value()) return std::optional<std::string>();
    // picked_folder_text may itself give none, when the answer is neither a full path nor a local
    // file URL.
    return picked_folder_text(chosen.value()->native());
}

Result<std::optional<ApprovalRequest>> approval_current(const shell::AppHandle& app,
                                                        const shell::WindowHandle& window) {
    // The window label is checked before anything else, so any other window is refused without the
    // Agent being looked up.
    if (!is_approval_window(window)) return make_error(std::string(kOnlyApprovalWindowText));
    auto agent = find_agent(app);
    if (!agent) return make_error(agent.error());
    return read_pending_approval((*agent)->approvals);
}

Result<bool> approval_decide(const shell::AppHandle& app, const shell::WindowHandle& window, std::string_view id,
                             std::string_view decision_text) {
    if (!is_approval_window(window)) return make_error(std::string(kOnlyApprovalWindowText));
    // The decision name is parsed before the Agent lookup; record_decision supplies the true or
    // false answer.
    const std::optional<Decision> decision = parse_decision_name(decision_text);
    if (!decision) return make_error(std::string(kUnknownAnswerText));
    auto agent = find_agent(app);
    if (!agent) return make_error(agent.error());
    return record_decision((*agent)->approvals, id, *decision);
}

}  // namespace vanto_ai::agent
