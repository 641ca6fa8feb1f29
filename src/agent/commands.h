// The bodies of the agent, folder and approval page commands: what each does
// once the dispatcher (dispatch.h) has read its arguments. Each body finds the
// Agent through the application handle, makes its checks in a fixed order
// before it changes anything, and gives its answer or the person-facing text
// the call is rejected with. `agent_stop` has no body here: the dispatcher
// calls stop_steps itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/records.h"
#include "platform/result.h"
#include "platform/shell/app.h"
#include "platform/shell/window.h"

namespace vanto_ai::agent {

// The texts the bodies reject with.
inline constexpr std::string_view kUnknownModeText = "Unknown mode.";
inline constexpr std::string_view kNotAStepText = "Not a step.";
inline constexpr std::string_view kOnlyApprovalWindowText = "Only the approval window can answer.";
inline constexpr std::string_view kUnknownAnswerText = "Unknown answer.";
// No Agent in the registry: setup registers it before any page exists, so
// only a program that failed to set up says this.
inline constexpr std::string_view kNoAgentText = "Vanto AI's device agent isn't running.";
// "“{dir}” isn't a full path." with the typographic quotation marks.
std::string not_a_full_path_text(std::string_view dir);
// "There is no folder at {dir}."
std::string no_folder_text(std::string_view dir);

// The folder dialog's title.
inline constexpr std::string_view kPickFolderTitle = "Choose a folder for Vanto AI to work in";

// The status for the vanto, or for none. Main thread.
Result<AgentStatus> agent_state(const shell::AppHandle& app, std::optional<std::int64_t> vanto);

// Sets the vanto's mode (or the default without a vanto), saves nothing, and
// stops a busy vanto set to chat; then its status. Main thread.
Result<AgentStatus> agent_set_mode(const shell::AppHandle& app, std::optional<std::int64_t> vanto,
                                   std::string_view mode);

// Sets the default mode and saves the settings. Main thread.
Status<> agent_set_default(const shell::AppHandle& app, std::string_view mode);

// prepare_device for the vanto and the user. A thread of the run time's
// blocking pool: a sign-in may hold it for minutes.
Result<Prepared> agent_prepare(const shell::AppHandle& app, std::optional<std::int64_t> vanto,
                               std::optional<std::int64_t> user);

// Opens the sync window and queues the call id for the worker. Main thread.
Status<> agent_relay(const shell::AppHandle& app, std::string_view call);

// Queues a sync request when a token is held and none is waiting. Main thread.
Status<> agent_sync(const shell::AppHandle& app);

// The vanto's project folder as text, or none. Main thread.
Result<std::optional<std::string>> code_dir(const shell::AppHandle& app, std::int64_t vanto);

// Records the vanto's folder (a full path naming an existing folder, links
// followed; kept as sent) or, with none, forgets it; saves the settings either
// way. The recorded text, or none when cleared. Main thread.
Result<std::optional<std::string>> code_set_dir(const shell::AppHandle& app, std::int64_t vanto,
                                                const std::optional<std::string>& dir);

// The folder dialog; the chosen folder as text, or none when cancelled.
// Records nothing. A thread of the run time's blocking pool: the dialog holds
// it until the person answers.
Result<std::optional<std::string>> code_pick_dir(const shell::AppHandle& app);

// The request waiting undecided, or none; only for the window "approval". Main thread.
Result<std::optional<ApprovalRequest>> approval_current(const shell::AppHandle& app,
                                                        const shell::WindowHandle& window);

// Answers the waiting request with that id: true when it took the decision.
// Only for the window "approval". Main thread.
Result<bool> approval_decide(const shell::AppHandle& app, const shell::WindowHandle& window, std::string_view id,
                             std::string_view decision);

// ---- Pieces, exposed for tests (pure, any thread) ---------------------------

// Exactly 36 bytes, each an ASCII hex digit or '-' (where the dashes stand is
// not tested).
bool is_call_id(std::string_view text);

// The folder dialog's answer, a path or a URL, as the text answered to the
// page: a full path as itself; a file URL with no host or the host localhost
// as the local path its segments name; anything else none. Parts that are not
// valid UTF-8 become U+FFFD. The rules of this build (POSIX: there are no
// share paths, so a file URL naming another host is none).
std::optional<std::string> picked_folder_text(std::string_view answer);

}  // namespace vanto_ai::agent
