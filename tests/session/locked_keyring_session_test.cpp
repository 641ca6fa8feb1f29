// Start-up with the keyring locked, against the desktop session's real Secret
// Service: set-up returns at once, the token read finds no token, nothing
// asks the person to unlock the keyring (no Unlock call on the bus, no prompt
// window), and saving a token fails with the always-printed line instead.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "agent/setup.h"
#include "platform/os/protect.h"
#include "support/fake_shell.h"
#include "support/paths.h"

extern char** environ;

namespace vanto_ai::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs `work` on a thread of its own and waits at most `limit` for it; a call
// stuck in a prompt is left behind rather than holding up the test for ever.
template <class F>
std::optional<std::invoke_result_t<F>> within(std::chrono::seconds limit, F work) {
    using T = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    std::thread([promise, work = std::move(work)]() mutable { promise->set_value(work()); }).detach();
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// dbus-monitor, writing the Secret Service's method calls to a file.
class BusWatch {
public:
    explicit BusWatch(fs::path log) : log_(std::move(log)) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const char* argv[] = {"dbus-monitor", "--session", "--monitor",
                              "type='method_call',interface='org.freedesktop.Secret.Service'",
                              "type='method_call',interface='org.freedesktop.Secret.Prompt'", nullptr};
        if (posix_spawnp(&pid_, "dbus-monitor", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~BusWatch() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() {
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            if (read_file(log_).find("NameLost") != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::string seen() const { return read_file(log_); }

private:
    fs::path log_;
    pid_t pid_ = -1;
};

bool lock_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) return false;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error) g_error_free(error);
    gint locked = 0;
    if (collection != nullptr) {
        GList* objects = g_list_append(nullptr, collection);
        locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
        if (error) g_error_free(error);
        g_list_free(objects);
        g_object_unref(collection);
    }
    g_object_unref(service);
    return locked == 1;
}

// A prompt of the keyring is a window on the session's display.
bool prompt_window_shown() {
    return std::system("xdotool search --onlyvisible --name 'nlock' >/dev/null 2>&1") == 0;
}

TEST(LockedKeyringSession, StartUpReturnsAtOnceWithNoPromptAndNoToken) {
    const fs::path base = testing::test_output_dir() / "locked-keyring";
    fs::remove_all(base);
    const fs::path folder = base / "ai.vanto.test";
    fs::create_directories(folder);

    // Signed in while the keyring was open: the file is sealed under its key.
    const std::string token = "dtk_locked_session_token";
    save_device_token(folder, token);
    ASSERT_EQ(read_device_token(folder), token);
    ASSERT_EQ(read_file(folder / "device-token").find(token), std::string::npos);

    ASSERT_TRUE(lock_default_collection());
    BusWatch watch(testing::test_output_dir() / "locked-keyring-bus.log");
    ASSERT_TRUE(watch.ready()) << "dbus-monitor didn't start";

    auto made = testing::FakeShell::create();
    ASSERT_TRUE(made.ok());
    auto shell = made.value();
    AgentSetupOptions options;
    options.bundle_id = "ai.vanto.test";
    options.data_base = [base] { return Result<fs::path>(base); };
    options.timings.sync_period = std::chrono::hours(1);
    const Endpoints endpoints{*url::parse("http://127.0.0.1:9/"), *url::parse("http://127.0.0.1:9/")};

    // Set-up on the (fake) main thread, as the shell runs it.
    const auto started = std::chrono::steady_clock::now();
    auto setup = within(20s, [&] {
        Status<> result = make_error("not run");
        shell->run_on_main_and_wait([&] { result = agent_setup(shell->handle(), endpoints, options); });
        return result.ok();
    });
    ASSERT_TRUE(setup.has_value()) << "set-up is waiting for the keyring";
    EXPECT_TRUE(*setup);
    std::cout << "set-up took " << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count()
              << " ms\n";

    auto agent = shell->handle().state().get<Agent>();
    ASSERT_TRUE(agent);
    auto read = within(20s, [&] {
        wait_for_stored_token(*agent);
        return agent->with_inner([](AgentInner& in) { return in.token; });
    });
    ASSERT_TRUE(read.has_value()) << "the token read is waiting for the keyring";
    EXPECT_EQ(*read, std::nullopt) << "a locked key is no key";
    EXPECT_TRUE(fs::exists(folder / "device-token")) << "the sealed file is kept for when the keyring opens";

    // Saving a new token doesn't ask either; it fails with the always-printed line.
    ::testing::internal::CaptureStderr();
    auto saved = within(20s, [&] {
        save_device_token(base / "other", std::string("new-token"));
        return true;
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saved.has_value()) << "saving is waiting for the keyring";
    EXPECT_NE(err.find("[vanto-ai] this computer's sign-in couldn't be saved: "), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(base / "other" / "device-token"));

    std::this_thread::sleep_for(300ms);  // let the monitor write what it saw
    const std::string bus = watch.seen();
    EXPECT_NE(bus.find("member=SearchItems"), std::string::npos) << "the monitor sees the key lookups:\n" << bus;
    EXPECT_EQ(bus.find("member=Unlock"), std::string::npos) << bus;
    EXPECT_EQ(bus.find("org.freedesktop.Secret.Prompt"), std::string::npos) << bus;
    EXPECT_FALSE(prompt_window_shown());
}

}  // namespace
}  // namespace vanto_ai::agent
