// Placeholder until the sign-in is built: every call fails with a clear text.
#include "agent/signin.h"

namespace vanto_ai::agent {

Result<std::optional<std::int64_t>> sign_in(Agent&, std::optional<std::int64_t>) {
    return make_error("Signing in isn't available in this build yet.");
}

Result<Prepared> prepare_device(Agent&, std::optional<std::int64_t>, std::optional<std::int64_t>) {
    return make_error("Signing in isn't available in this build yet.");
}

void sign_out(Agent& agent) { forget_device_token(agent); }

void sign_out_worker_thread(shell::AppHandle app) {
    if (auto agent = app.state().get<Agent>()) sign_out(*agent);
}

}  // namespace vanto_ai::agent
