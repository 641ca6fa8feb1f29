// label: tsan
// The program's side of updates: the update URL, the version test, the two
// forms of the check with their dialogs and lines, the checking flag, the
// pending update, the restart prompt and the install, against the local https
// update service with a key and certificates made for this test run.
#include "updates/updates.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <new>
#include <iterator>
#include <thread>

#include "app_config.h"
#include "fixtures/updateservice/updateservice.h"
#include "platform/runtime/runtime.h"
#include "support/fake_shell.h"

namespace vanto_ai::updates {
namespace {

using namespace std::chrono_literals;
using testing::FakeShell;
using updateservice::Answer;
using updateservice::shared_fixtures;
using updateservice::trusted_comment_for;
namespace upd = shell::updater;

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- The update URL and the version test ----

TEST(UpdateEndpoint, BaseAndBuildNumber) {
    const std::string path = "/api/updates/vanto-ai/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D";
    struct Case {
        std::optional<std::string> base;
        std::string build;
        std::string href_or_error;
    } cases[] = {
        {std::nullopt, "11", "https://auth.vanto.ai" + path + "?build=11"},
        {"https://updates.example.com///", "11", "https://updates.example.com" + path + "?build=11"},
        {"https://updates.example.com/base/", "11", "https://updates.example.com/base" + path + "?build=11"},
        {"https://u.example", " \t0011\u00a0", "https://u.example" + path + "?build=11"},
        {"https://u.example", "+7", "https://u.example" + path + "?build=7"},
        {"https://u.example", "18446744073709551615", "https://u.example" + path + "?build=18446744073709551615"},
        {"https://u.example", "18446744073709551616", "https://u.example" + path},
        {"https://u.example", "-1", "https://u.example" + path},
        {"https://u.example", "1a", "https://u.example" + path},
        {"https://u.example", "+", "https://u.example" + path},
        {"https://u.example", "-", "https://u.example" + path},
        {"https://u.example", "++1", "https://u.example" + path},
        {"https://u.example", "", "https://u.example" + path},
        {"", "11",
         "bad update URL /api/updates/vanto-ai/{{target}}/{{arch}}/{{current_version}}?build=11: relative URL without "
         "a base"},
        {"///", "11",
         "bad update URL /api/updates/vanto-ai/{{target}}/{{arch}}/{{current_version}}?build=11: relative URL without "
         "a base"},
        {"https://host:99999", "11",
         "bad update URL https://host:99999/api/updates/vanto-ai/{{target}}/{{arch}}/{{current_version}}?build=11: "
         "invalid port number"},
    };
    for (const auto& c : cases) {
        auto url = update_endpoint_from(c.base, c.build);
        EXPECT_EQ(url ? url->href() : url.error(), c.href_or_error) << c.base.value_or("(built-in)") << " " << c.build;
    }
}

TEST(UpdateEndpoint, FromTheEnvironment) {
    ::setenv(kUpdatesUrlVar, "", 1);
    auto empty = update_endpoint();
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().rfind("bad update URL /api/updates/vanto-ai/", 0), 0u) << empty.error();
    ::setenv(kUpdatesUrlVar, "\xff", 1);
    EXPECT_EQ(update_endpoint()->host_port(), "auth.vanto.ai") << "not valid Unicode: the built-in base";
    ::unsetenv(kUpdatesUrlVar);
    EXPECT_EQ(update_endpoint()->host_port(), "auth.vanto.ai");
}

TEST(VersionDiffers, AnyDifferenceIsAnUpdate) {
    const SemVer current = parse_semver("0.1.0-build.11").value();
    for (auto [version, differs] : {std::pair{"0.1.0-build.11", false}, std::pair{"0.1.0-build.12", true},
                                    std::pair{"0.1.0-build.9", true}, std::pair{"0.1.0", true},
                                    std::pair{"0.1.0-build.11+linux", true}, std::pair{"0.0.1", true}}) {
        upd::RemoteRelease release;
        release.version = parse_semver(version).value();
        EXPECT_EQ(version_differs(current, release), differs) << version;
    }
}

TEST(RegisterUpdater, TrustsOnlyTheConfiguredKeyAndTheSystemStore) {
    shell::AppBuilder builder;
    register_updater(builder);
    auto plugin = builder.state().get<upd::UpdaterPlugin>();
    ASSERT_TRUE(plugin);
    auto config = load_app_config();
    ASSERT_TRUE(config.ok());
    EXPECT_FALSE(test_build_settings().has_value());
    EXPECT_EQ(plugin->config.pubkey, config->updater.pubkey);
    EXPECT_TRUE(plugin->config.require_signed_version);
    EXPECT_FALSE(plugin->config.ca_file.has_value());
    EXPECT_FALSE(plugin->config.executable.has_value());
    EXPECT_EQ(plugin->config.current_version.to_string(), "0.1.0-build.11");
    EXPECT_TRUE(builder.state().get<Updates>());
    auto settings = builder.state().get<UpdateSettings>();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->product_name, "Vanto AI");
    EXPECT_EQ(settings->timings.first_check, std::chrono::seconds(30));
    EXPECT_EQ(settings->timings.period, std::chrono::seconds(14'400));
}

// ---- Checks against the service ----

class UpdatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = std::make_unique<updateservice::UpdateService>(shared_fixtures().certs);
        ASSERT_TRUE(service_->start().ok());
        std::ofstream(exe_) << "old program";
        std::filesystem::permissions(exe_, std::filesystem::perms(0755));

        upd::UpdaterConfig config = upd::linux_preset(shared_fixtures().key.pubkey_base64, true,
                                                      parse_semver("0.1.0-build.11").value());
        config.ca_file = shared_fixtures().certs.ca_file;
        config.executable = exe_;
        config.end_process = [this](int code) {
            std::lock_guard lock(mutex_);
            ended_.push_back(code);
        };
        shell::AppBuilder builder;
        upd::register_plugin(builder, config);
        builder.state().put(std::make_shared<Updates>());
        builder.state().put(std::make_shared<UpdateSettings>(UpdateSettings{"Vanto AI", "0.1.0-build.11", {}}));
        auto shell = FakeShell::create(std::move(builder));
        ASSERT_TRUE(shell.ok());
        shell_ = shell.value();
        app_ = shell_->handle();
        ::setenv(kUpdatesUrlVar, service_->base_url().c_str(), 1);
    }

    void TearDown() override {
        ::unsetenv(kUpdatesUrlVar);
        service_->stop();
        // The prompts' answers and the pending update hold the application
        // handle, which holds them (as in the program, where both live until
        // exit); let go of them so the fake shell goes with the test.
        for (size_t i = 0; i < shell_->dialogs().size(); ++i) shell_->answer_dialog(i, false);
        auto updates = app_.state().get<Updates>();
        std::lock_guard lock(updates->mutex);
        updates->pending.reset();
    }

    // Publishes `version` with a package signed for `signed_for`.
    void publish(const std::string& version, const std::string& signed_for, const std::string& package = kPackage) {
        auto sig = shared_fixtures().key.sign(package, trusted_comment_for(signed_for));
        ASSERT_TRUE(sig.ok());
        service_->set_package("vanto-ai", Answer(200, package, "application/octet-stream"));
        service_->set_manifest(Answer(
            200, R"({"version":")" + version + R"(","platforms":{"linux-x86_64":{"url":")" +
                     service_->package_url("vanto-ai") + R"(","signature":")" + *sig + R"("}}})"));
    }

    std::optional<std::string> pending_version() {
        auto updates = app_.state().get<Updates>();
        std::lock_guard lock(updates->mutex);
        if (!updates->pending) return std::nullopt;
        return updates->pending->update.version;
    }

    // A check with standard error captured.
    std::string check(bool interactive) {
        ::testing::internal::CaptureStderr();
        run_update_check(app_, interactive);
        return ::testing::internal::GetCapturedStderr();
    }

    std::vector<int> ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    static inline const std::string kPackage = "#!/bin/sh\nexit 0\n";
    std::unique_ptr<updateservice::UpdateService> service_;
    updateservice::TempDir dir_;
    std::filesystem::path exe_ = dir_.path() / "vanto-ai";
    std::shared_ptr<FakeShell> shell_;
    shell::AppHandle app_;
    std::mutex mutex_;
    std::vector<int> ended_;
};

TEST_F(UpdatesTest, OutcomesInBothForms) {
    const std::string failed_text =
        "Vanto AI couldn't check for updates. Check your connection and try again.\n\nCould not fetch a valid release "
        "JSON from the remote";
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string line;                            // on standard error, both forms
        std::optional<std::pair<std::string, std::string>> dialog;  // on request only
    } cases[] = {
        {"no update (204)", [&] { service_->set_manifest(std::nullopt); }, "",
         std::pair{"You're up to date", "Vanto AI 0.1.0-build.11 is the newest version."}},
        {"the same version", [&] { publish("0.1.0-build.11", "0.1.0-build.11"); }, "",
         std::pair{"You're up to date", "Vanto AI 0.1.0-build.11 is the newest version."}},
        {"service failure", [&] { service_->set_manifest(Answer(503)); },
         "[updates] Could not fetch a valid release JSON from the remote\n",
         std::pair{"Update check failed", failed_text}},
        {"an older package announced as newer", [&] { publish("0.2.0", "0.0.9"); },
         "[updates] The update was signed for version 0.0.9 but the update endpoint announced version 0.2.0. The "
         "endpoint response may have been tampered with to force installing a different release.\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        c.arrange();
        for (bool interactive : {false, true}) {
            size_t before = shell_->dialogs().size();
            std::string err = check(interactive);
            EXPECT_EQ(err, c.line) << c.what;
            auto dialogs = shell_->dialogs();
            if (!interactive || (!c.dialog && c.line.empty())) {
                EXPECT_EQ(dialogs.size(), before) << c.what << (interactive ? " on request" : " timed");
                continue;
            }
            ASSERT_EQ(dialogs.size(), before + 1) << c.what;
            const auto& d = dialogs.back().dialog;
            if (c.dialog) {
                EXPECT_EQ(d.title, c.dialog->first) << c.what;
                EXPECT_EQ(d.text, c.dialog->second) << c.what;
            } else {
                EXPECT_EQ(d.title, "Update check failed") << c.what;
            }
            EXPECT_EQ(d.kind, shell::MessageKind::Info);
            EXPECT_EQ(d.ok_label, "OK");
            EXPECT_FALSE(d.cancel_label.has_value());
        }
        EXPECT_FALSE(pending_version()) << c.what;
    }
}

TEST_F(UpdatesTest, HttpBaseSendsNothing) {
    ::setenv(kUpdatesUrlVar, service_->http_base_url().c_str(), 1);
    EXPECT_EQ(check(true), "[updates] The configured updater endpoint must use a secure protocol like `https`.\n");
    EXPECT_TRUE(service_->requests().empty());
    ASSERT_EQ(shell_->dialogs().size(), 1u);
    EXPECT_EQ(shell_->dialogs()[0].dialog.title, "Update check failed");
}

TEST_F(UpdatesTest, DownloadedUpdateIsPromptedAndKeptPending) {
    publish("0.1.0-build.9", "0.1.0-build.9");  // a lower version is offered like a newer one
    EXPECT_EQ(check(false), "");
    EXPECT_EQ(pending_version(), "0.1.0-build.9");
    ASSERT_EQ(shell_->dialogs().size(), 1u);
    const auto prompt = shell_->dialogs()[0].dialog;
    EXPECT_EQ(prompt.title, "Update ready");
    EXPECT_EQ(prompt.text, "Vanto AI 0.1.0-build.9 is ready. Restart now to finish updating. Or keep working and restart later.");
    EXPECT_EQ(prompt.ok_label, "Restart Now");
    EXPECT_EQ(prompt.cancel_label, "Later");
    EXPECT_EQ(service_->package_requests(), 1u);

    ASSERT_TRUE(shell_->answer_dialog(0, false));  // "Later"
    service_->clear_requests();
    publish("0.3.0", "0.3.0");

    // While it is pending: a timed check is silent, one on request prompts again; neither asks the service.
    EXPECT_EQ(check(false), "");
    EXPECT_EQ(shell_->dialogs().size(), 1u);
    EXPECT_EQ(check(true), "");
    EXPECT_EQ(check(true), "");
    ASSERT_EQ(shell_->dialogs().size(), 3u);
    EXPECT_EQ(shell_->dialogs()[1].dialog.text, prompt.text);
    EXPECT_EQ(shell_->dialogs()[2].dialog.text, prompt.text);
    EXPECT_TRUE(service_->requests().empty());
    EXPECT_EQ(pending_version(), "0.1.0-build.9");
    EXPECT_TRUE(ended().empty());
    EXPECT_EQ(read_file(exe_), "old program");
}

TEST_F(UpdatesTest, OnlyOneCheckAtATime) {
    service_->set_manifest(Answer(204));
    Answer slow(204);
    slow.delay = 1500ms;
    service_->set_manifest(slow);
    std::thread first([&] { run_update_check(app_, true); });
    ASSERT_TRUE(eventually([&] { return service_->manifest_requests() == 1; }));
    // The second check returns at once: no request, nothing shown.
    run_update_check(app_, true);
    EXPECT_EQ(shell_->dialogs().size(), 0u);
    first.join();
    EXPECT_EQ(service_->manifest_requests(), 1u);
    ASSERT_EQ(shell_->dialogs().size(), 1u);
    EXPECT_EQ(shell_->dialogs()[0].dialog.title, "You're up to date");
    // Cleared afterwards: the next check runs.
    run_update_check(app_, false);
    EXPECT_EQ(service_->manifest_requests(), 2u);
}

// The "[updates] " line is one line whatever the service put into its texts;
// the dialog shows the text as it is.
TEST_F(UpdatesTest, LinesEscapeTheServiceTexts) {
    service_->set_manifest(Answer(200, R"({"version":"0.2.0","platforms":{"x\n[updates] forged\u001b[2J":5}})"));
    const std::string err = check(true);
    EXPECT_NE(err.find("x\\n[updates] forged\\x1B[2J"), std::string::npos) << err;
    EXPECT_EQ(err.rfind("[updates] ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.back(), '\n');
    ASSERT_EQ(shell_->dialogs().size(), 1u);
    EXPECT_NE(shell_->dialogs()[0].dialog.text.find("x\n[updates] forged\x1b[2J"), std::string::npos);
}

// A check that throws clears the checking flag as well: the next check runs.
TEST_F(UpdatesTest, ACheckThatThrowsDoesNotStopTheNextOne) {
    // Copying the facility's preset is the check's first allocation; this
    // part of it fails on demand, as an allocation under memory pressure would.
    struct FailsWhenCopied {
        std::shared_ptr<std::atomic<bool>> armed;
        FailsWhenCopied(std::shared_ptr<std::atomic<bool>> a) : armed(std::move(a)) {}
        FailsWhenCopied(const FailsWhenCopied& other) : armed(other.armed) {
            if (*armed) throw std::bad_alloc();
        }
        void operator()(int) const {}
    };
    auto armed = std::make_shared<std::atomic<bool>>(false);
    upd::UpdaterConfig config = upd::linux_preset(shared_fixtures().key.pubkey_base64, true,
                                                  parse_semver("0.1.0-build.11").value());
    config.ca_file = shared_fixtures().certs.ca_file;
    config.end_process = FailsWhenCopied(armed);
    shell::AppBuilder builder;
    upd::register_plugin(builder, std::move(config));
    builder.state().put(std::make_shared<Updates>());
    builder.state().put(std::make_shared<UpdateSettings>(UpdateSettings{"Vanto AI", "0.1.0-build.11", {}}));
    auto shell = FakeShell::create(std::move(builder));
    ASSERT_TRUE(shell.ok());
    auto app = shell.value()->handle();

    *armed = true;
    EXPECT_THROW(run_update_check(app, true), std::bad_alloc);
    *armed = false;
    run_update_check(app, true);
    EXPECT_EQ(service_->manifest_requests(), 1u) << "the check after the throw asked the service";
    ASSERT_EQ(shell.value()->dialogs().size(), 1u);
    EXPECT_EQ(shell.value()->dialogs()[0].dialog.title, "You're up to date");
}

TEST_F(UpdatesTest, RestartNowInstallsOnceAndRestarts) {
    publish("0.2.0", "0.2.0");
    check(false);
    check(true);  // a second prompt for the same update
    ASSERT_EQ(shell_->dialogs().size(), 2u);
    ASSERT_TRUE(shell_->answer_dialog(0, true));
    ASSERT_TRUE(eventually([&] { return ended().size() == 1; }));
    EXPECT_EQ(ended(), std::vector<int>{0});
    EXPECT_EQ(read_file(exe_), kPackage);
    // The facility returned without ending the process: the shell's restart follows.
    EXPECT_TRUE(eventually([&] { return shell_->restarts() == 1; }));
    EXPECT_FALSE(pending_version());

    // The second prompt finds nothing to install.
    ASSERT_TRUE(shell_->answer_dialog(1, true));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ended().size(), 1u);
    EXPECT_EQ(shell_->dialogs().size(), 2u);
}

TEST_F(UpdatesTest, FailedInstallIsShownAndTheNextCheckDownloadsAgain) {
    publish("0.2.0", "0.2.0");
    check(false);
    ASSERT_EQ(service_->package_requests(), 1u);
    std::filesystem::remove(exe_);  // nothing to replace: the install fails

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(shell_->answer_dialog(0, true));
    ASSERT_TRUE(shell_->wait_for_dialogs(2));
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string reason = "the program's file " + exe_.string() + " can't be found: No such file or directory";
    EXPECT_EQ(err, "[updates] install failed: " + reason + "\n");
    const auto failed = shell_->dialogs()[1].dialog;
    EXPECT_EQ(failed.title, "Update failed");
    EXPECT_EQ(failed.text, "The update couldn't be installed.\n\n" + reason);
    EXPECT_FALSE(failed.cancel_label.has_value());
    EXPECT_FALSE(pending_version()) << "a failed install drops the update";
    EXPECT_TRUE(ended().empty());
    EXPECT_EQ(shell_->restarts(), 0);

    check(true);
    EXPECT_EQ(service_->package_requests(), 2u);
    EXPECT_EQ(pending_version(), "0.2.0");
    EXPECT_EQ(shell_->dialogs().back().dialog.title, "Update ready");
}

TEST_F(UpdatesTest, TimerChecksOnItsScheduleAndStaysQuietWhilePending) {
    auto rt = std::make_shared<runtime::Runtime>();
    ASSERT_TRUE(app_.state().put(rt));
    UpdateTimings fast{20ms, 60ms};
    {
        std::jthread timer([&](std::stop_token stop) { update_timer(app_, fast, stop); });
        ASSERT_TRUE(eventually([&] { return service_->manifest_requests() >= 3; }));
    }
    EXPECT_TRUE(shell_->dialogs().empty()) << "timed checks show nothing without an update";

    publish("0.2.0", "0.2.0");
    {
        std::jthread timer([&](std::stop_token stop) { update_timer(app_, fast, stop); });
        ASSERT_TRUE(shell_->wait_for_dialogs(1, 20s));
        size_t after_download = service_->requests().size();
        std::this_thread::sleep_for(400ms);  // several periods
        EXPECT_EQ(service_->requests().size(), after_download) << "no request while an update is pending";
    }
    EXPECT_EQ(shell_->dialogs().size(), 1u);
    EXPECT_EQ(shell_->dialogs()[0].dialog.title, "Update ready");
}

TEST_F(UpdatesTest, BeforeExitSlotIsFilledOnce) {
    static std::atomic<int> calls{0};
    ASSERT_TRUE(fill_before_exit_callback([](const shell::AppHandle&) { ++calls; }));
    EXPECT_FALSE(fill_before_exit_callback([](const shell::AppHandle&) { calls += 100; }));
    before_exit_hook(app_);
    EXPECT_EQ(calls, 1);
    // start_update_timer's do-nothing callable does not replace the first one.
    app_.state().get<UpdateSettings>()->timings = {std::chrono::hours(1), std::chrono::hours(1)};
    start_update_timer(app_);
    before_exit_hook(app_);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vanto_ai::updates
