// The device agent's start-up: the data folder, the stored settings and
// token, the worker's channel, the Agent in the state registry, the worker
// and sync ticker threads, the sync window and the first sync request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/browser_port.h"
#include "agent/worker.h"
#include "endpoints/endpoints.h"
#include "platform/result.h"
#include "platform/shell/app.h"

namespace vanto_ai::agent {

// How long the waits on the start-up token read last at most: longer than one
// D-Bus call to a slow Secret Service, short enough for a page that waits.
inline constexpr std::chrono::milliseconds kStoredTokenReadLimit = std::chrono::seconds(30);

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
    // The deadline of the start-up token read; tests shorten it.
    std::chrono::milliseconds token_read_limit = kStoredTokenReadLimit;
};

// The start-up read of the token file. It runs on a thread of its own so that
// the main thread never waits for the Secret Service (a D-Bus round trip, or a
// service that must first be started); the key is looked up without ever
// unlocking a keyring, so a locked keyring means no token and no prompt.
// agent_setup keeps it in the state registry beside the Agent. Until it has
// finished, the Agent holds no token: pages see the device as not linked, the
// ticker sends nothing, and the first sync request is sent only once the read
// is done. Whoever would act on "no token" before then waits for it: sign_in
// (else a page that saw "not linked" would open a sign-in window for a device
// whose token is still being read, and the read would then overwrite the new
// token) and sign_out (else a token read after the sign-out would come back).
// Those waits end at the read's deadline: a key store that never answers
// must not hold every sign-in for good. A read still going then is given up:
// the device counts as holding no token, and a token it finds later is dropped.
class StoredTokenRead {
public:
    // The deadline is `limit` after construction. Any thread.
    explicit StoredTokenRead(std::chrono::milliseconds limit = kStoredTokenReadLimit);

    // The reader's end: runs `deliver` (which hands the token to the Agent)
    // and marks the read finished; false, without running it, when the read
    // has been given up. Any thread.
    bool finish(const std::function<void()>& deliver);
    bool finished() const;
    // Blocks until finish() or the deadline, whichever comes first; a read not
    // done by then is given up. Any thread but the main one.
    void wait() const;

private:
    enum class State { Reading, Delivering, Finished, GivenUp };
    const std::chrono::steady_clock::time_point deadline_;
    mutable std::mutex lock_;
    mutable std::condition_variable done_;
    mutable State state_ = State::Reading;
};

// Waits until the start-up token read has finished or was given up; returns
// at once when there is none (an Agent built without agent_setup). Any thread
// but the main one.
void wait_for_stored_token(const Agent& agent);

// Builds the Agent once, puts it and the WorkerConfig into the application's
// state registry, starts the worker and the ticker (detached, never joined),
// opens the sync window and starts the token read (StoredTokenRead), which
// queues the first sync request when it is done. The data folder is made
// owner-only (and narrowed when found wider). Fails, with nothing of the
// Agent built, when the data folder can't be found or created.
// Main thread, during the application's setup.
Status<> agent_setup(const shell::AppHandle& app, const Endpoints& endpoints, AgentSetupOptions options);

}  // namespace vanto_ai::agent
