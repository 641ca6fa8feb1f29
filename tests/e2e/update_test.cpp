// Self-update end to end with the real program: a test build of vanto-ai,
// copied into a temporary folder, checks a local https update service (its
// certificate trusted only by this test build), downloads a package signed with
// a key made for this run (the next test build) and shows the restart prompt
// on the screen. The person (xdotool) chooses "Later", the web app asks again
// through check_for_updates, an install fails, and finally "Restart Now"
// replaces the executable and the new build starts and states its version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "fixtures/devservice/devservice.h"
#include "fixtures/updateservice/updateservice.h"
#include "program_harness.h"
#include "support/paths.h"
#include "x11_person.h"

extern char** environ;

namespace vanto_ai {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using updateservice::Answer;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void screenshot(XWindowId w, const std::string& name) {
    if (!testing::save_screenshot(w, "update-" + name)) ADD_FAILURE() << "no screenshot of " << name;
}

// Keys to a window, as a person at the keyboard would press them.
void press(XWindowId w, const std::string& keys) {
    std::string cmd = "xdotool windowfocus --sync " + std::to_string(w) + " key --delay 100 " + keys;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Processes whose executable is `exe` (the first run and the one the install started).
std::vector<pid_t> processes_of(const std::filesystem::path& exe) {
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path() / "exe", ec);
        if (!ec && target == exe) pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

class UpdateE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x_.ok()) << "runs inside the desktop session";
        const auto& fx = updateservice::shared_fixtures();
        std::filesystem::copy_file(VANTO_UPDATE_PROGRAM, exe_);
        std::filesystem::permissions(exe_, std::filesystem::perms(0755));
        next_ = read_file(VANTO_UPDATE_PROGRAM_NEXT);
        ASSERT_FALSE(next_.empty());
        auto sig = fx.key.sign(next_, updateservice::trusted_comment_for("0.1.0-build.12"));
        ASSERT_TRUE(sig.ok());
        updates_ = std::make_unique<updateservice::UpdateService>(fx.certs);
        ASSERT_TRUE(updates_->start().ok());
        updates_->set_package("vanto-ai", Answer(200, next_, "application/octet-stream"));
        updates_->set_manifest(Answer(200, R"({"version":"0.1.0-build.12","notes":"Next build","platforms":{"linux-x86_64":{"url":")" +
                                               updates_->package_url("vanto-ai") + R"(","signature":")" + *sig + R"("}}})"));

        devservice::Options options;
        options.control_api = true;
        options.root_page = "update/web.html";
        web_ = std::make_unique<devservice::DevService>(options);
        ASSERT_TRUE(web_->start().ok());
    }

    void TearDown() override {
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (pid_t other : processes_of(exe_)) ::kill(other, SIGKILL);
        updates_->stop();
        web_->stop();
    }

    void launch() {
        auto home = testing::make_program_home("update-e2e");
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            size_t eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        const auto& fx = updateservice::shared_fixtures();
        env["HOME"] = home.home.string();
        env["XDG_CONFIG_HOME"] = home.config.string();
        env["XDG_DATA_HOME"] = (home.home / ".local" / "share").string();
        env["XDG_CACHE_HOME"] = (home.home / ".cache").string();
        env["ASAN_OPTIONS"] = "detect_leaks=0";
        env["VANTO_AI_URL"] = web_->base_url();
        env["VANTO_AUTH_URL"] = web_->base_url();
        env["VANTO_UPDATES_URL"] = updates_->base_url();
        env["VANTO_TEST_UPDATE_PUBKEY"] = fx.key.pubkey_base64;
        env["VANTO_TEST_UPDATE_CA"] = fx.certs.ca_file.string();
        std::vector<std::string> entries;
        for (auto& [name, value] : env) entries.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::string path = exe_.string();
        char* argv[] = {path.data(), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    // The web app page runs check_for_updates once more; its answer.
    std::optional<nlohmann::json> check_from_page() {
        ++checks_;
        web_->add_call({{"id", "e2e-check-" + std::to_string(checks_)}, {"status", "done"}});
        return testing::wait_page_report(*web_, "check-" + std::to_string(checks_));
    }

    size_t requests_for(const std::string& version) {
        size_t n = 0;
        for (const auto& r : updates_->requests())
            n += r.target == "/api/updates/vanto-ai/linux/x86_64/" + version + "?build=11";
        return n;
    }

    X11Person x_;
    updateservice::TempDir dir_;
    std::filesystem::path exe_ = dir_.path() / "vanto-ai";
    std::filesystem::path output_ = testing::test_output_dir() / "update-e2e-program.log";
    std::string next_;
    std::unique_ptr<updateservice::UpdateService> updates_;
    std::unique_ptr<devservice::DevService> web_;
    pid_t pid_ = -1;
    int checks_ = 0;
};

TEST_F(UpdateE2E, PromptLaterFailedInstallAndRestart) {
    launch();
    auto output = [&] { return read_file(output_); };
    ASSERT_TRUE(testing::wait_page_report(*web_, "loaded", 90s)) << output();

    // The timed check downloads the update and shows the prompt.
    XWindowId prompt = x_.wait_for("Update ready", 60s);
    ASSERT_NE(prompt, 0u) << output();
    std::this_thread::sleep_for(500ms);
    screenshot(prompt, "ready");
    EXPECT_GE(requests_for("0.1.0-build.11"), 1u);
    EXPECT_EQ(updates_->package_requests(), 1u);

    // "Later" (Tab moves the focus to it): the dialog goes, the update stays
    // pending, timed checks ask nothing.
    press(prompt, "Tab");
    std::this_thread::sleep_for(300ms);
    screenshot(prompt, "later-focused");
    press(prompt, "Return");
    ASSERT_TRUE(eventually([&] { return x_.find("Update ready") == 0; }));
    size_t seen = updates_->requests().size();
    std::this_thread::sleep_for(5s);  // two timer periods
    EXPECT_EQ(updates_->requests().size(), seen) << "no request while an update is pending";
    EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the program keeps running";

    // The web app asks: the same prompt, without a request; the command answers null.
    auto answer = check_from_page();
    ASSERT_TRUE(answer) << output();
    EXPECT_EQ(*answer, (nlohmann::json{{"ok", true}, {"v", nullptr}}));
    prompt = x_.wait_for("Update ready");
    ASSERT_NE(prompt, 0u);
    EXPECT_EQ(updates_->requests().size(), seen);
    press(prompt, "Escape");  // closing counts as "Later"
    ASSERT_TRUE(eventually([&] { return x_.find("Update ready") == 0; }));

    // An install that fails (the program's file is gone): "Update failed", and
    // the program keeps running.
    ASSERT_TRUE(check_from_page());
    prompt = x_.wait_for("Update ready");
    ASSERT_NE(prompt, 0u);
    std::filesystem::remove(exe_);
    press(prompt, "Return");
    XWindowId failed = x_.wait_for("Update failed");
    ASSERT_NE(failed, 0u) << output();
    std::this_thread::sleep_for(500ms);
    screenshot(failed, "failed");
    EXPECT_FALSE(std::filesystem::exists(exe_));
    EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the program keeps running";
    press(failed, "Return");
    ASSERT_TRUE(eventually([&] { return x_.find("Update failed") == 0; }));
    EXPECT_NE(output().find("[updates] install failed: the program's file " + exe_.string() + " can't be found"),
              std::string::npos)
        << output();

    // The file is back; the next (timed) check downloads the update again.
    std::filesystem::copy_file(VANTO_UPDATE_PROGRAM, exe_);
    std::filesystem::permissions(exe_, std::filesystem::perms(0755));
    prompt = x_.wait_for("Update ready", 60s);
    ASSERT_NE(prompt, 0u);
    EXPECT_EQ(updates_->package_requests(), 2u);

    // "Restart Now": the executable is replaced, this process ends with 0 and the new build starts.
    press(prompt, "Return");
    int status = -1;
    ASSERT_TRUE(eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 60s));
    pid_ = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(exe_), next_);
    // The new build runs from the same file, opens its window and states its version to the service.
    EXPECT_TRUE(eventually([&] { return requests_for("0.1.0-build.12") >= 1; }, 90s)) << output();
    EXPECT_EQ(processes_of(exe_).size(), 1u);
    EXPECT_NE(x_.wait_for("Vanto AI", 30s), 0u);
    EXPECT_EQ(x_.find("Update ready"), 0u) << "the running version is the offered one";
}

}  // namespace
}  // namespace vanto_ai
