/*
 * Checks a release service for a newer build, downloads it, asks the user to restart and installs
 * it. register_updater puts an Updates record and UpdateSettings into the app state;
 * run_update_check, reached from check_for_updates or from the timer thread, uses the checking
 * flag so one check runs at a time, fetches through the updater plugin and stores the downloaded
 * package as pending under Updates::mutex. Confirming the restart prompt starts a thread that
 * takes the pending package, installs it and restarts the app. A single before-exit callback slot,
 * filled at most once, is run by the updater's exit hook.
 */
#include "updates/updates.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "app_config.h"
#include "endpoints/endpoints.h"
#include "platform/runtime/runtime.h"
#include "platform/text/utf8.h"

namespace vanto_ai::updates {

namespace upd = shell::updater;

// The shipped program has no test settings; a test build links its own definition.
__attribute__((weak)) std::optional<TestBuildSettings> test_build_settings() { return std::nullopt; }

namespace {

// Texts of the update service (a manifest's platform key, say) are escaped
// as the agent's lines are: none may start a line of its own. One write per line.
void write_line(const std::string& text) {
    std::string line = "[updates] ";
    text::append_escaped(line, text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Clears the checking flag when the check ends, however it ends: a check that
// threw (say, out of memory while holding a large package) must not leave it
// set, or every later check would return at once.
class CheckingFlag {
public:
    explicit CheckingFlag(std::atomic<bool>& flag) : flag_(&flag) {}
    ~CheckingFlag() { clear(); }
    CheckingFlag(const CheckingFlag&) = delete;
    CheckingFlag& operator=(const CheckingFlag&) = delete;
    // Safe to call twice: nulling flag_ makes the destructor's clear do nothing after an early
    // clear, so an old guard never resets a flag that a later check has set.
    void clear() {
        if (flag_ != nullptr) flag_->store(false);
        flag_ = nullptr;
    }

private:
    std::atomic<bool>* flag_;
};

void show_info(const shell::AppHandle& app, std::string title, std::string text) {
    app.show_message_dialog({std::move(title), std::move(text), shell::MessageKind::Info, "OK", std::nullopt},
                            [](bool) {});
}

// An unregistered UpdateSettings falls back to default-constructed settings, so callers always get
// a value.
UpdateSettings settings_of(const shell::AppHandle& app) {
    auto settings = app.state().get<UpdateSettings>();
    return settings ? *settings : UpdateSettings{};
}

// The URL parser gives no reason of its own; these are the common ones.
std::string url_failure_reason(std::string_view text) {
    // Follows the URL scheme rule: the text before the first ':' must start with a letter and then
    // hold only letters, digits, '+', '-' or '.'; without such a scheme the text counts as
    // relative.
    size_t colon = text.find(':');
    bool has_scheme = colon != std::string_view::npos && colon > 0;
    for (size_t i = 0; has_scheme && i < colon; ++i) {
        char c = text[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) has_scheme = false;
    }
    if (!has_scheme) return "relative URL without a base";
    std::string_view rest = text.substr(colon + 1);
    if (rest.rfind("//", 0) == 0) {
        rest.remove_prefix(2);
        size_t end = rest.find_first_of("/?#\\");
        std::string_view authority = rest.substr(0, end);
        size_t at = authority.rfind('@');
        if (at != std::string_view::npos) authority.remove_prefix(at + 1);
        if (authority.empty()) return "empty host";
        size_t port = authority.rfind(':');
        // A ']' marks a bracketed IPv6 host whose colons are not a port. "h:99999" fails because
        // 99999 > 65535 and "h:8x" on its letter; "h:" has no digits and falls through.
        if (port != std::string_view::npos && authority.find(']') == std::string_view::npos) {
            std::string_view digits = authority.substr(port + 1);
            for (char c : digits)
                if (c < '0' || c > '9') return "invalid port number";
            if (digits.size() > 5 || (!digits.empty() && std::stoul(std::string(digits)) > 65535))
                return "invalid port number";
        }
        // Any authority not caught above is blamed on its host characters.
        return "invalid domain character";
    }
    return "invalid URL";
}

// Unsigned 64-bit decimal with one optional leading '+', white space trimmed.
std::optional<uint64_t> read_build_number(std::string_view text) {
    text = text::trim_white_space(text);
    // " +42 " reads as 42, while "+" alone, "-1" and "4 2" read as nothing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Stops before overflow: "18446744073709551615" reads as UINT64_MAX, while
        // "18446744073709551616" fails here on its last digit.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The slot: a callable allocated once and never freed (it lives as long as the process).
std::atomic<BeforeExitCallback*> g_before_exit{nullptr};

// Sleeps unless stopped; false when stopped.
bool sleep_for(std::chrono::milliseconds wait, const std::stop_token& stop) {
    // The mutex and condition variable exist only for this wait; the predicate is always false, so
    // the wait ends on the timeout or a stop request, and the return value tells these apart.
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait_for(lock, stop, wait, [] { return false; });
    return !stop.stop_requested();
}

// Runs the timed check on the run time and waits for it (inline when the
// program has no run time, as in tests).
void timed_check(const shell::AppHandle& app) {
    // An exception from the check on the run time is logged and swallowed so the timer loop goes
    // on; on the inline path it reaches the caller.
    auto rt = app.state().get<runtime::Runtime>();
    if (rt) {
        try {
            rt->block_on([&app] { run_update_check(app, false); });
            return;
        } catch (const std::exception& e) {
            write_line(std::string("the timed check couldn't run: ") + e.what());
            return;
        }
    }
    run_update_check(app, false);
}

}  // namespace

void register_updater(shell::AppBuilder& builder) {
    auto config = load_app_config();
    // Without a config nothing is registered, so every later check stops at the missing updater
    // state.
    if (!config) {
        write_line("the updater couldn't be set up: " + config.error());
        return;
    }
    upd::UpdaterConfig preset = upd::linux_preset(config->updater.pubkey, config->updater.require_signed_version,
                                                  config->package.version);
    UpdateSettings settings{config->package.name, config->package.version.to_string(), UpdateTimings{}};
    // A test build replaces the key, CA file and timings and, when it sets one, the version, so
    // the preset and the displayed version text agree.
    if (auto test = test_build_settings()) {
        preset.pubkey = test->pubkey;
        preset.ca_file = test->ca_file;
        if (test->version) {
            preset.current_version = *test->version;
            settings.version_text = test->version->to_string();
        }
        settings.timings = test->timings;
    }
    upd::register_plugin(builder, std::move(preset));
    builder.state().put(std::make_shared<Updates>());
    builder.state().put(std::make_shared<UpdateSettings>(std::move(settings)));
}

Result<url::Url> update_endpoint_from(std::optional<std::string_view> base, std::string_view build_number) {
    std::string text;
    if (base) {
        text = std::string(*base);
    } else {
        text = std::string(kDefaultControlUrl);
    }
    while (!text.empty() && text.back() == '/') text.pop_back();
    text += "/api/updates/vanto-ai/{{target}}/{{arch}}/{{current_version}}";
    // The build query appears only when the text reads as a number: " +42 " adds "?build=42",
    // while "" or "beta" adds nothing.
    if (auto number = read_build_number(build_number)) text += "?build=" + std::to_string(*number);
    auto parsed = url::parse(text);
    if (!parsed) return make_error("bad update URL " + text + ": " + url_failure_reason(text));
    return *parsed;
}

Result<url::Url> update_endpoint() {
    const char* value = std::getenv(kUpdatesUrlVar);
    std::optional<std::string_view> base;
    // A variable that is unset or not valid UTF-8 is ignored and the default control URL is used.
    if (value != nullptr && text::is_valid_utf8(value)) base = std::string_view(value);
    return update_endpoint_from(base, kBuildNumberText);
}

bool version_differs(const SemVer& current, const upd::RemoteRelease& release) {
    // Equal precedence alone ignores build metadata, so the build lists are compared too: 1.2.0+a
    // against 1.2.0+b counts as different, as does any precedence difference, newer or older.
    return !(current == release.version && current.build == release.version.build);
}

FetchOutcome fetch_update(const shell::AppHandle& app) {
    auto error = [](std::string text) { return FetchOutcome{FetchOutcome::Kind::Error, std::move(text)}; };
    auto builder = upd::updater_builder(app);
    if (!builder) return error(builder.error());
    auto endpoint = update_endpoint();
    if (!endpoint) return error(endpoint.error());
    builder->endpoints({endpoint.value()})
        .version_comparator(&version_differs)
        .on_before_exit([app] { before_exit_hook(app); });
    auto updater = std::move(builder.value()).build();
    if (!updater) return error(updater.error());

    // An error or an empty answer ends the fetch; only a found release goes on to download.
    auto found = updater->check();
    if (!found) return error(found.error());
    if (!found.value()) return {FetchOutcome::Kind::NoUpdate, {}};
    upd::Update update = std::move(*found.value());

    auto bytes = update.download();
    if (!bytes) return error(bytes.error());

    // The version is copied before update is moved into pending, because the returned outcome
    // carries it.
    std::string version = update.version;
    auto updates = app.state().get<Updates>();
    if (!updates) return error("the updater state is not registered");
    {
        std::lock_guard lock(updates->mutex);
        // Replaces any earlier pending package under the same lock that run_update_check and
        // install_and_restart take.
        updates->pending = PendingUpdate{std::move(update), std::move(bytes.value())};
    }
    return {FetchOutcome::Kind::Downloaded, std::move(version)};
}

void run_update_check(const shell::AppHandle& app, bool interactive) {
    auto updates = app.state().get<Updates>();
    if (!updates) {
        write_line("the updater state is not registered");
        return;
    }
    // exchange returns the old value, so a caller arriving while a check runs returns with no
    // message; the guard below then owns the reset.
    if (updates->checking.exchange(true)) return;
    CheckingFlag checking(updates->checking);  // only the check that set it clears it

    std::optional<std::string> pending_version;
    {
        std::lock_guard lock(updates->mutex);
        if (updates->pending) pending_version = updates->pending->update.version;
    }
    FetchOutcome outcome;
    // A package already waiting is not fetched again: a user's check shows the restart prompt for
    // it once more, while a timed check takes the default outcome.
    if (pending_version) {
        outcome = interactive ? FetchOutcome{FetchOutcome::Kind::Downloaded, *pending_version} : FetchOutcome{};
    } else {
        outcome = fetch_update(app);
    }
    // Cleared before any message, so a new check may start while one is open.
    checking.clear();

    const UpdateSettings settings = settings_of(app);
    switch (outcome.kind) {
        case FetchOutcome::Kind::Error:
            write_line(outcome.text);
            if (interactive)
                show_info(app, "Update check failed",
                          settings.product_name + " couldn't check for updates. Check your connection and try again.\n\n" +
                              outcome.text);
            break;
        case FetchOutcome::Kind::NoUpdate:
            if (interactive)
                show_info(app, "You're up to date",
                          settings.product_name + " " + settings.version_text + " is the newest version.");
            break;
        case FetchOutcome::Kind::Downloaded:
            // Prompted on timed and user checks alike, unlike the other outcomes, whose dialogs
            // appear only for a user's check.
            prompt_restart(app, outcome.text);
            break;
    }
}

void check_for_updates(const shell::AppHandle& app) { run_update_check(app, true); }

void update_timer(shell::AppHandle app, UpdateTimings timings, std::stop_token stop) {
    // A stop during either wait ends the thread; the first check waits first_check and each later
    // one period.
    if (!sleep_for(timings.first_check, stop)) return;
    while (true) {
        timed_check(app);
        if (!sleep_for(timings.period, stop)) return;
    }
}

void start_update_timer(const shell::AppHandle& app) {
    // The slot keeps only its first filling, so this no-op is stored only when nothing was
    // registered before, and any registration after it fails.
    fill_before_exit_callback([](const shell::AppHandle&) {});
    UpdateTimings timings = settings_of(app).timings;
    try {
        // The thread is detached and holds copies of app and timings; if it can't be created the
        // error is logged and no timed checks run.
        std::thread([app, timings] { update_timer(app, timings); }).detach();
    } catch (const std::system_error& e) {
        write_line(std::string("the update timer couldn't be started: ") + e.what());
    }
}

bool fill_before_exit_callback(BeforeExitCallback callback) {
    // Allocated before the exchange; a call that finds the slot filled deletes its copy and
    // returns false, while the stored callable is never freed.
    auto* fresh = new BeforeExitCallback(std::move(callback));
    BeforeExitCallback* expected = nullptr;
    if (g_before_exit.compare_exchange_strong(expected, fresh)) return true;
    delete fresh;
    return false;
}

void before_exit_hook(const shell::AppHandle& app) {
    BeforeExitCallback* callback = g_before_exit.load();
    // Runs nothing when the slot is empty or holds an empty callable.
    if (callback != nullptr && *callback) (*callback)(app);
}

void prompt_restart(const shell::AppHandle& app, const std::string& version) {
    const UpdateSettings settings = settings_of(app);
    std::string text = settings.product_name + " " + version +
                       " is ready. Restart now to finish updating. Or keep working and restart later.";
    // The answer goes to update_prompt_thread; "Later" leaves the package pending, so a user's
    // next check prompts again.
    app.show_message_dialog({"Update ready", std::move(text), shell::MessageKind::Info, "Restart Now", "Later"},
                            [app](bool confirmed) { update_prompt_thread(app, confirmed); });
}

void update_prompt_thread(const shell::AppHandle& app, bool confirmed) {
    if (!confirmed) return;
    try {
        // Installs on a detached thread so the dialog callback returns at once; if the thread
        // can't be created the failure is only logged and the package stays pending.
        std::thread([app] { install_update_thread(app); }).detach();
    } catch (const std::system_error& e) {
        write_line(std::string("install failed: the install couldn't be started: ") + e.what());
    }
}

void install_update_thread(shell::AppHandle app) {
    install_and_restart(app);
    app = shell::AppHandle();
}

void install_and_restart(const shell::AppHandle& app) {
    auto updates = app.state().get<Updates>();
    if (!updates) return;
    std::optional<PendingUpdate> taken;
    {
        std::lock_guard lock(updates->mutex);
        // Swapping leaves pending empty, so a second confirmation finds nothing and returns, and a
        // failed install drops the package, so the next check downloads again.
        taken.swap(updates->pending);
    }
    if (!taken) return;

    auto installed = taken->update.install(taken->bytes);
    if (installed) {
        // Restarts only after a successful install; on failure the error is logged and shown in a
        // dialog.
        app.restart();
        return;
    }
    write_line("install failed: " + installed.error());
    show_info(app, "Update failed", "The update couldn't be installed.\n\n" + installed.error());
}

}  // namespace vanto_ai::updates
