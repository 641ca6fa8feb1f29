// The device's sign-in to the control service and its sign-out: the hello
// check with its cache, the window sign-in through the web app's sign-in page
// and its custom-scheme callback, the token exchange, and prepare_device,
// the agent side of the page command agent_prepare.
#pragma once

#include <cstdint>
#include <optional>

#include "agent/agent.h"
#include "agent/records.h"
#include "platform/result.h"
#include "platform/shell/app.h"

namespace vanto_ai::agent {

// The session when the device is enabled, none when it is not, or the error
// text. A thread of the run time's blocking pool, never the main thread.
Result<std::optional<std::int64_t>> sign_in(Agent& agent, std::optional<std::int64_t> user);

// Signs in for a vanto that is not in chat mode; reports the mode, the
// service's session and the platform. Blocking pool.
Result<Prepared> prepare_device(Agent& agent, std::optional<std::int64_t> vanto, std::optional<std::int64_t> user);

// Forgets the token, stops every step and tells the service (on a thread of
// its own). The sign-out thread.
void sign_out(Agent& agent);

// Thread body started by the main window's navigation guard: looks up the
// Agent and signs out.
void sign_out_worker_thread(shell::AppHandle app);

}  // namespace vanto_ai::agent
