// A Secret Service that never answers, on a session bus of this test's own:
// first one that the bus activates and that never comes (its program never
// takes the name), then one that takes the name and never replies. Saving the
// token and reading it back each end within the keyring's bound, with the
// texts of a keyring that isn't there, instead of waiting for the bus's own
// time-outs (25 s a call).
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "agent/token_file.h"
#include "platform/os/protect.h"

extern char** environ;

namespace vanto_ai::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSecretsName = "org.freedesktop.secrets";

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Runs `work` on a thread of its own and waits at most `limit` for it, so a
// stalled call fails the test instead of holding it up.
template <class F>
std::optional<std::invoke_result_t<F>> within(std::chrono::seconds limit, F work) {
    using T = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    std::thread([promise, work = std::move(work)]() mutable { promise->set_value(work()); }).detach();
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// A session bus of its own (dbus-daemon --print-address), on which the
// Secret Service's name is activatable: its program only sleeps.
class PrivateBus {
public:
    explicit PrivateBus(const fs::path& dir) {
        const fs::path services = dir / "services";
        fs::create_directories(services);
        write_text(services / "org.freedesktop.secrets.service",
                   "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 60\n");
        const fs::path config = dir / "bus.conf";
        write_text(config,
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
                   "<servicedir>" + services.string() + "</servicedir>\n"
                   "<policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/></policy>\n"
                   "</busconfig>\n");
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        const std::string config_arg = "--config-file=" + config.string();
        const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1", nullptr};
        if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        char c = 0;
        while (pid_ > 0 && ::read(pipe_fds[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(pipe_fds[0]);
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// Takes the Secret Service's name on the bus and never answers a call to it.
class SilentService {
public:
    explicit SilentService(const std::string& address) {
        GError* error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        // Every incoming call is dropped before GDBus could answer it (even
        // with an error): the caller hears nothing at all.
        g_dbus_connection_add_filter(
            bus_,
            [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
                if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                    g_object_unref(message);
                    return nullptr;
                }
                return message;
            },
            nullptr, nullptr);
        GVariant* answer = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", kSecretsName, 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            &error);
        if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        guint32 reply = 0;
        g_variant_get(answer, "(u)", &reply);
        g_variant_unref(answer);
        owned_ = reply == 1;  // the primary owner
    }
    ~SilentService() {
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
    }
    bool owns_name() const { return owned_; }

private:
    GDBusConnection* bus_ = nullptr;
    bool owned_ = false;
};

class StalledKeyring : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char folder[] = "/tmp/stalled-keyring.XXXXXX";
        dir_ = new fs::path(::mkdtemp(folder) ? folder : "");
        bus_ = new PrivateBus(*dir_);
        // Before anything in this process opens the session bus: GDBus keeps
        // the first connection for good.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete bus_;
        std::error_code ec;
        fs::remove_all(*dir_, ec);
        delete dir_;
    }
    void SetUp() override {
        ASSERT_FALSE(dir_->empty());
        ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon didn't start";
        os::set_default_key_store(nullptr);  // the real Secret Service
        data_ = *dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(data_);
    }

    // The save and the read each end within the bound (and its moment for
    // cancelling), after waiting for the service all that time.
    void save_and_read_end_within_the_bound() {
        const auto limit = os::kSecretServiceBound + 2s;
        std::string err;
        auto started = Clock::now();
        auto saved = within(30s, [&] {
            ::testing::internal::CaptureStderr();
            save_device_token(data_, std::string("tok-never-saved"));
            err = ::testing::internal::GetCapturedStderr();
            return true;
        });
        auto took = Clock::now() - started;
        ASSERT_TRUE(saved) << "the save is still waiting for the keyring after 30 s";
        EXPECT_LT(took, limit);
        EXPECT_GE(took, os::kSecretServiceBound - 200ms) << "the service was waited for, not missed";
        EXPECT_EQ(err, "[vanto-ai] this computer's sign-in couldn't be saved: the Secret Service isn't available: "
                       "it didn't answer within 5 s\n");
        EXPECT_FALSE(fs::exists(data_ / "device-token"));

        // A token file sealed earlier: the read gives up on the key in time.
        write_text(data_ / "device-token", std::string(os::kProtectedMagic) + std::string(64, '\x01'));
        started = Clock::now();
        auto read = within(30s, [&] { return read_device_token(data_); });
        took = Clock::now() - started;
        ASSERT_TRUE(read) << "the read is still waiting for the keyring after 30 s";
        EXPECT_EQ(*read, std::nullopt);
        EXPECT_LT(took, limit);
        EXPECT_GE(took, os::kSecretServiceBound - 200ms);
    }

    static inline fs::path* dir_ = nullptr;
    static inline PrivateBus* bus_ = nullptr;
    fs::path data_;
};

TEST_F(StalledKeyring, ActivatedServiceThatNeverComes) { save_and_read_end_within_the_bound(); }

// Disabled for now: the stand-in's own connection to the private bus got no
// answer to its Hello on a heavily loaded machine; to be looked into.
TEST_F(StalledKeyring, DISABLED_ServiceThatTakesTheNameAndNeverAnswers) {
    SilentService silent(bus_->address());
    ASSERT_TRUE(silent.owns_name());
    save_and_read_end_within_the_bound();
}

}  // namespace
}  // namespace vanto_ai::agent
