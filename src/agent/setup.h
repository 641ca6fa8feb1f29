// The device agent's start-up: the data folder, the stored settings and
// token, the worker's channel, the Agent in the state registry, the worker
// and sync ticker threads, the sync window and the first sync request.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "agent/browser_port.h"
#include "agent/worker.h"
#include "links.h"
#include "platform/result.h"
#include "platform/shell/app.h"

namespace vanto_ai::agent {

struct AgentSetupOptions {
    // The application's bundle identifier: the data folder's name.
    std::string bundle_id;
    // The agent browser; none: browser steps fail.
    std::shared_ptr<BrowserPort> browser;
    // The program always uses the defaults; tests shorten them.
    WorkerTimings timings{};
    // Where per-user application data lives: the OS layer's folder unless a
    // test gives its own.
    std::function<Result<std::filesystem::path>()> data_base;
};

// Builds the Agent once, puts it and the WorkerConfig into the application's
// state registry, starts the worker and the ticker (detached, never joined),
// opens the sync window and queues the first sync request. Fails, with
// nothing of the Agent built, when the data folder can't be found or created.
// Main thread, during the application's setup.
Status<> agent_setup(const shell::AppHandle& app, const Endpoints& endpoints, AgentSetupOptions options);

}  // namespace vanto_ai::agent
