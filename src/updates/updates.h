// The updater: the updater's state, the timed and on-request update checks,
// the restart prompt and the install of a signed update. The request, the
// manifest, the signature check and the install are the shell's updater
// facility (platform/shell/updater.h); this module decides when to check, what
// to show and keeps the verified package in memory until the person restarts.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/shell/app.h"
#include "platform/shell/application.h"
#include "platform/shell/updater.h"
#include "platform/url/url.h"
#include "platform/version/semver.h"

namespace vanto_ai::updates {

// Every wait of the updater. The program uses these values; tests pass shorter ones.
struct UpdateTimings {
    std::chrono::milliseconds first_check{std::chrono::seconds(30)};
    // From the end of one check to the start of the next.
    std::chrono::milliseconds period{std::chrono::seconds(14'400)};
};

// A downloaded and verified update, not yet installed.
struct PendingUpdate {
    shell::updater::Update update;
    std::string bytes;  // the whole package
};

// The updater's state, one per process in the application's registry.
struct Updates {
    // Held only to copy the pending version, store a pair or take it out.
    std::mutex mutex;
    std::optional<PendingUpdate> pending;  // guarded by mutex
    // A check is under way; a second one that starts meanwhile returns at once.
    std::atomic<bool> checking{false};
};

// What the checks show and how often they run; in the registry beside Updates.
struct UpdateSettings {
    std::string product_name;  // "Vanto AI"
    std::string version_text;  // the running version, "0.1.0-build.11"
    UpdateTimings timings;
};

// What a test build of the program changes: the key it trusts, the
// certificates it trusts for the update service, the waits and the version it
// states. The shipped program's definition answers none; only a test build
// links a file with its own definition (tests/fixtures/updateservice).
struct TestBuildSettings {
    std::string pubkey;
    std::optional<std::filesystem::path> ca_file;
    UpdateTimings timings;
    std::optional<SemVer> version;
};
std::optional<TestBuildSettings> test_build_settings();

// The build number sent as ?build= (the "build.11" of the version).
inline constexpr std::string_view kBuildNumberText = "11";
// The environment variable that moves the update service.
inline constexpr const char* kUpdatesUrlVar = "VANTO_UPDATES_URL";

// Registers the shell's updater facility (preset from the generated
// configuration), the initial Updates and the UpdateSettings.
// Start-up, main thread, before the application is built.
void register_updater(shell::AppBuilder& builder);

// The page command: one whole check with its result dialogs; returns when the
// check is over (dialogs handed to the shell, not answered). A run-time worker.
void check_for_updates(const shell::AppHandle& app);

// The last step of setup: the before-exit slot and the timer thread. Main thread.
void start_update_timer(const shell::AppHandle& app);

// The update URL with the facility's placeholders, from VANTO_UPDATES_URL or
// the built-in base. Any thread.
Result<url::Url> update_endpoint();
// The same from a given base (none: the built-in one) and build number text.
Result<url::Url> update_endpoint_from(std::optional<std::string_view> base, std::string_view build_number);

// The version test handed to the facility: true unless the release's version
// equals the running one exactly (build metadata counted).
bool version_differs(const SemVer& current, const shell::updater::RemoteRelease& release);

// The outcome of fetch_update: an error text, no update, or the version now pending.
struct FetchOutcome {
    enum class Kind { Error, NoUpdate, Downloaded } kind = Kind::NoUpdate;
    std::string text;  // the error text or the version text
};

// Asks the update service, downloads, verifies and stores the update in
// `pending`. The caller's thread (the timer thread or a run-time worker).
FetchOutcome fetch_update(const shell::AppHandle& app);

// One whole check with its messages and the restart prompt. The timer thread
// or a run-time worker.
void run_update_check(const shell::AppHandle& app, bool interactive);

// Body of the timer thread: waits first_check, then checks; then forever
// waits period and checks. Returns only when `stop` is requested (tests).
void update_timer(shell::AppHandle app, UpdateTimings timings, std::stop_token stop = {});

// The process-wide before-exit slot: filled once, the first filler wins.
using BeforeExitCallback = std::function<void(const shell::AppHandle&)>;
// False (and `callback` dropped) when the slot was already filled. Any thread.
bool fill_before_exit_callback(BeforeExitCallback callback);
// The facility's before-exit action: calls the slot's callable, when there is one.
// The install thread.
void before_exit_hook(const shell::AppHandle& app);

// Shows "Update ready" and returns at once. The thread of the check.
void prompt_restart(const shell::AppHandle& app, const std::string& version);
// The prompt's answer: on "Restart Now" starts the install thread. The dialog
// facility's answer thread.
void update_prompt_thread(const shell::AppHandle& app, bool confirmed);
// Body of the install thread.
void install_update_thread(shell::AppHandle app);
// Takes the pending update and installs it; a failure is shown and the update
// dropped. The install thread.
void install_and_restart(const shell::AppHandle& app);

}  // namespace vanto_ai::updates
