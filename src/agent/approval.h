// The approval wait: a step whose mode is manual is shown in the window
// "approval" and the worker blocks until the person answers, the time runs
// out, or the call ends on the control service. Only the program's own page in
// that window can read or answer the step.
#pragma once

#include <chrono>
#include <string_view>

#include "agent/api.h"
#include "agent/approval_slot.h"
#include "agent/records.h"
#include "platform/os/profile.h"
#include "platform/runtime/clock.h"
#include "platform/shell/app.h"
#include "platform/shell/window.h"

namespace vanto_ai::agent {

enum class ApprovalOutcome { Approve, Deny, Stop, TimedOut, EndedElsewhere };

// The waits of one approval. The program always uses the defaults; tests
// shorten them.
struct ApprovalTimings {
    // No answer by then: timed out.
    std::chrono::milliseconds deadline{840'000};
    // Longest sleep on the slot's condition variable before looking again.
    std::chrono::milliseconds slice{500};
    // How often the call is read again to notice that it ended elsewhere.
    std::chrono::milliseconds recheck{3'000};
};

inline constexpr std::string_view kApprovalWindowLabel = "approval";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kApprovalWindowTitle = "Approve a step — Vanto AI";

// How the window "approval" is created. Any thread.
shell::WindowConfig approval_window_config();

// Stores the request in the slot, shows (or creates) the approval window,
// asks for attention on the main window and waits for the outcome; on every
// outcome the request is cleared and the window hidden. The call is re-read
// (through a client of its own with this client's address, token and
// time-outs) on a thread of its own, so an answer ends the wait at once and
// the deadline holds however slowly the service answers. Worker thread.
ApprovalOutcome ask_approval(ApprovalSlot& slot, const shell::AppHandle& app, ApprovalRequest request,
                             ApiClient& client, std::string_view call_id, const ApprovalTimings& timings = {},
                             const runtime::Clock& clock = runtime::steady_clock());

// True when the URL is one of the shell's private asset pages (its scheme, or
// the profile's asset host where it has one); the approval window loads
// nothing else. Main thread (navigation handler); any thread is safe.
bool approval_navigation_filter(std::string_view url, const os::PlatformProfile& profile = os::kProfile);

}  // namespace vanto_ai::agent
