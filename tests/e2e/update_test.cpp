// Self-update end to end: a test build of a program on the GTK shell, copied
// into a temporary folder, checks a local https update service (its
// certificate trusted only by this test build), downloads a package signed with
// a key made for this run, and shows the restart prompt on the screen. The
// person (xdotool) chooses "Later", asks again, has an install fail, and
// finally chooses "Restart Now": the executable is replaced and the new build
// starts and reports its version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "fixtures/updateservice/updateservice.h"
#include "support/paths.h"
#include "x11_person.h"

extern char** environ;

namespace vanto_ai {
namespace {

using namespace std::chrono_literals;
using updateservice::Answer;

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds timeout = 30s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void screenshot(XWindowId w, const std::string& name) {
    auto path = testing::test_output_dir() / ("update-" + name + ".png");
    std::string cmd = "import -window " + std::to_string(w) + " '" + path.string() + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "no screenshot of " << name;
}

// Keys to a window, as a person at the keyboard would press them.
void press(XWindowId w, const std::string& keys) {
    std::string cmd = "xdotool windowfocus --sync " + std::to_string(w) + " key --delay 100 " + keys;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class UpdateE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x_.ok()) << "runs inside the desktop session";
        const auto& fx = updateservice::shared_fixtures();
        std::filesystem::copy_file(VANTO_UPDATE_APP, exe_);
        std::filesystem::permissions(exe_, std::filesystem::perms(0755));
        next_ = read_file(VANTO_UPDATE_APP_NEXT);
        ASSERT_FALSE(next_.empty());
        auto sig = fx.key.sign(next_, updateservice::trusted_comment_for("0.1.0-build.12"));
        ASSERT_TRUE(sig.ok());
        service_ = std::make_unique<updateservice::UpdateService>(fx.certs);
        ASSERT_TRUE(service_->start().ok());
        service_->set_package("vanto-ai", Answer(200, next_, "application/octet-stream"));
        service_->set_manifest(Answer(200, R"({"version":"0.1.0-build.12","notes":"Next build","platforms":{"linux-x86_64":{"url":")" +
                                               service_->package_url("vanto-ai") + R"(","signature":")" + *sig + R"("}}})"));
    }

    void TearDown() override {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (pid_t other : started_pids())
            if (other != pid_) ::kill(other, SIGKILL);
        service_->stop();
    }

    void launch() {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        input_ = fds[1];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::string out = (testing::test_output_dir() / "update-e2e-program.log").string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        const auto& fx = updateservice::shared_fixtures();
        env.push_back("VANTO_UPDATES_URL=" + service_->base_url());
        env.push_back("VANTO_TEST_UPDATE_PUBKEY=" + fx.key.pubkey_base64);
        env.push_back("VANTO_TEST_UPDATE_CA=" + fx.certs.ca_file.string());
        env.push_back("VANTO_TEST_APP_LOG=" + log_.string());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = exe_.string();
        char* argv[] = {path.data(), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
    }

    void send(const std::string& line) {
        std::string text = line + "\n";
        ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The "started {version} {pid}" lines of every run of the program.
    std::vector<std::string> started() {
        std::vector<std::string> lines;
        std::istringstream in(read_file(log_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::vector<pid_t> started_pids() {
        std::vector<pid_t> pids;
        for (const auto& line : started()) pids.push_back(static_cast<pid_t>(std::atol(line.substr(line.rfind(' ') + 1).c_str())));
        return pids;
    }

    size_t requests_for(const std::string& version) {
        size_t n = 0;
        for (const auto& r : service_->requests())
            n += r.target == "/api/updates/vanto-ai/linux/x86_64/" + version + "?build=11";
        return n;
    }

    X11Person x_;
    updateservice::TempDir dir_;
    std::filesystem::path exe_ = dir_.path() / "vanto-ai";
    std::filesystem::path log_ = dir_.path() / "started.log";
    std::string next_;
    std::unique_ptr<updateservice::UpdateService> service_;
    pid_t pid_ = -1;
    int input_ = -1;
};

TEST_F(UpdateE2E, PromptLaterFailedInstallAndRestart) {
    launch();
    ASSERT_TRUE(eventually([&] { return started().size() == 1; })) << "the program started";

    // The timed check downloads the update and shows the prompt.
    XWindowId prompt = x_.wait_for("Update ready", 60s);
    ASSERT_NE(prompt, 0u);
    std::this_thread::sleep_for(500ms);
    screenshot(prompt, "ready");
    EXPECT_GE(requests_for("0.1.0-build.11"), 1u);
    EXPECT_EQ(service_->package_requests(), 1u);

    // "Later": the dialog goes, the update stays pending, timed checks ask nothing.
    press(prompt, "Tab");
    std::this_thread::sleep_for(300ms);
    screenshot(prompt, "later-focused");
    press(prompt, "Return");
    ASSERT_TRUE(eventually([&] { return x_.find("Update ready") == 0; }));
    size_t seen = service_->requests().size();
    std::this_thread::sleep_for(5s);  // two timer periods
    EXPECT_EQ(service_->requests().size(), seen) << "no request while an update is pending";
    EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the program keeps running";

    // Asked again: the same prompt, without a request; closing it counts as "Later".
    send("check");
    prompt = x_.wait_for("Update ready");
    ASSERT_NE(prompt, 0u);
    EXPECT_EQ(service_->requests().size(), seen);
    press(prompt, "Escape");
    ASSERT_TRUE(eventually([&] { return x_.find("Update ready") == 0; }));

    // An install that fails (the program's file is gone): "Update failed", and
    // the executable is left alone.
    send("check");
    prompt = x_.wait_for("Update ready");
    ASSERT_NE(prompt, 0u);
    std::filesystem::remove(exe_);
    press(prompt, "Return");
    XWindowId failed = x_.wait_for("Update failed");
    ASSERT_NE(failed, 0u);
    std::this_thread::sleep_for(500ms);
    screenshot(failed, "failed");
    EXPECT_FALSE(std::filesystem::exists(exe_));
    EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the program keeps running";
    press(failed, "Return");
    ASSERT_TRUE(eventually([&] { return x_.find("Update failed") == 0; }));
    EXPECT_NE(read_file(testing::test_output_dir() / "update-e2e-program.log").find("[updates] install failed: "),
              std::string::npos);

    // The file is back; the next (timed) check downloads the update again.
    std::filesystem::copy_file(VANTO_UPDATE_APP, exe_);
    std::filesystem::permissions(exe_, std::filesystem::perms(0755));
    prompt = x_.wait_for("Update ready", 60s);
    ASSERT_NE(prompt, 0u);
    EXPECT_EQ(service_->package_requests(), 2u);

    // "Restart Now": the executable is replaced, this process ends with 0 and the new build starts.
    press(prompt, "Return");
    int status = -1;
    ASSERT_TRUE(eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }));
    pid_ = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(exe_), next_);
    ASSERT_TRUE(eventually([&] { return started().size() == 2; }));
    EXPECT_EQ(started()[1].rfind("started 0.1.0-build.12 ", 0), 0u) << started()[1];
    // Its own timed check states the new version to the service.
    EXPECT_TRUE(eventually([&] { return requests_for("0.1.0-build.12") >= 1; }));
    EXPECT_EQ(x_.find("Update ready"), 0u) << "the running version is the offered one";
    send("quit");
}

}  // namespace
}  // namespace vanto_ai
