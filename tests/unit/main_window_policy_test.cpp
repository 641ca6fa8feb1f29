// The main window's policy: which navigations stay, which open outside, the
// web app's logout, new windows, and which folder downloads land in.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <string>

#include "main_window_policy.h"
#include "support/fake_shell.h"

namespace vanto_ai {
namespace {

namespace fs = std::filesystem;

// No environment value is passed, so both endpoints take their fallback URLs. The cases below
// treat the first as the web app, whose logout pages sign out, and the second as a site that is
// only allowed.
Endpoints endpoints() {
    return {endpoint_from_env(std::nullopt, "https://app.vanto.ai/"),
            endpoint_from_env(std::nullopt, "https://auth.vanto.ai/")};
}

// Counts calls to the sign-out callback. It lives at namespace scope because count_sign_out is a
// free function that has to reach it.
std::atomic<int> sign_outs{0};
void count_sign_out(shell::AppHandle) { ++sign_outs; }

class MainWindowPolicy : public ::testing::Test {
protected:
    // Each test gets a new fake shell, so opened URLs do not carry over between tests. The
    // sign-out count is reset, and VANTO_AI_LOG is removed so that outside navigations print
    // nothing unless a test sets it.
    void SetUp() override {
        auto created = testing::FakeShell::create();
        ASSERT_TRUE(created.ok());
        shell_ = created.value();
        sign_outs = 0;
        unsetenv("VANTO_AI_LOG");
    }
    std::shared_ptr<testing::FakeShell> shell_;
};

TEST_F(MainWindowPolicy, NavigationGuard) {
    struct Case {
        const char* url;
        bool allowed;
        bool signs_out;
        const char* opened;  // what reaches the link opener, or null
    };
    // Each case states three outcomes: whether the window keeps the page, whether sign-out fires,
    // and which URL, if any, goes to the desktop. Sign-out needs one of the two exact logout paths
    // on the web app's https origin; port 443 counts as that origin, 8443 does not.
    const Case cases[] = {
        // The logout pages of the web app, with or without a query or fragment.
        {"https://app.vanto.ai/auth/logout/", true, true, nullptr},
        {"https://app.vanto.ai/accounts/logout/", true, true, nullptr},
        {"https://app.vanto.ai/auth/logout/?next=%2F", true, true, nullptr},
        {"https://app.vanto.ai/accounts/logout/#bye", true, true, nullptr},
        {"https://app.vanto.ai:443/auth/logout/", true, true, nullptr},
        // Near misses: exact path, exact case, the web app's own origin only.
        {"https://app.vanto.ai/auth/logout", true, false, nullptr},
        {"https://app.vanto.ai/Auth/Logout/", true, false, nullptr},
        {"https://app.vanto.ai/auth/logout/now/", true, false, nullptr},
        {"https://app.vanto.ai/x/auth/logout/", true, false, nullptr},
        {"https://auth.vanto.ai/auth/logout/", true, false, nullptr},
        {"http://app.vanto.ai/auth/logout/", false, false, "http://app.vanto.ai/auth/logout/"},
        {"https://app.vanto.ai:8443/auth/logout/", false, false, "https://app.vanto.ai:8443/auth/logout/"},
        // Inside the app.
        {"https://app.vanto.ai/", true, false, nullptr},
        {"https://app.vanto.ai/vantos/7?tab=steps#top", true, false, nullptr},
        {"https://auth.vanto.ai/login/", true, false, nullptr},
        {"vanto-ai://localhost/index.html", true, false, nullptr},
        {"about:blank", true, false, nullptr},
        {"data:text/html,<p>hi</p>", true, false, nullptr},
        {"blob:https://app.vanto.ai/6f1c0b2e-0000-4000-8000-000000000000", true, false, nullptr},
        // A blob: page made by a frame of another site is that site's: refused, and nothing opens.
        {"blob:https://evil.example/6f1c0b2e-0000-4000-8000-000000000000", false, false, nullptr},
        // Outside: opened by the desktop when it can be, refused in the window always.
        {"https://example.com/docs", false, false, "https://example.com/docs"},
        {"https://app.vanto.ai.example.com/", false, false, "https://app.vanto.ai.example.com/"},
        {"https://user@example.com/", false, false, "https://user@example.com/"},
        {"mailto:help@vanto.ai", false, false, "mailto:help@vanto.ai"},
        {"tel:+15550100", false, false, nullptr},
        {"file:///etc/passwd", false, false, nullptr},
        {"javascript:alert(1)", false, false, nullptr},
        {"ftp://example.com/file", false, false, nullptr},
        {"zuruziz://auth?code=1", false, false, nullptr},
        {"not a url", false, false, nullptr},
    };
    const Endpoints e = endpoints();
    for (const auto& c : cases) {
        sign_outs = 0;
        // Opened URLs accumulate over the loop, so each case compares against the count taken just
        // before its own call.
        const size_t opened_before = shell_->opened_urls().size();
        ::testing::internal::CaptureStderr();
        bool allowed = main_navigation_guard(e, shell_->handle(), c.url, count_sign_out);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(allowed, c.allowed) << c.url;
        // A logout navigation signs out exactly once, and every other navigation never does.
        EXPECT_EQ(sign_outs.load(), c.signs_out ? 1 : 0) << c.url;
        auto opened = shell_->opened_urls();
        // In this table only http, https and mailto URLs outside the app reach the opener; tel:,
        // file:, javascript:, ftp:, unknown schemes and non-URLs are refused without being opened.
        if (c.opened) {
            ASSERT_EQ(opened.size(), opened_before + 1) << c.url;
            EXPECT_EQ(opened.back(), c.opened);
        } else {
            EXPECT_EQ(opened.size(), opened_before) << c.url;
        }
        // Stderr is captured per case, so any line, such as the outside-navigation log, fails the
        // case that printed it.
        EXPECT_EQ(err, "") << c.url << ": nothing is printed without VANTO_AI_LOG or a failure";
    }
}

TEST_F(MainWindowPolicy, OutsideNavigationIsLoggedOnlyWithTheVariable) {
    const Endpoints e = endpoints();
    // An empty value turns logging on, because only the variable's presence counts.
    setenv("VANTO_AI_LOG", "", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(main_navigation_guard(e, shell_->handle(), "https://example.com/a", count_sign_out));
    EXPECT_TRUE(main_navigation_guard(e, shell_->handle(), "https://app.vanto.ai/a", count_sign_out));
    std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("VANTO_AI_LOG");
    // Only the refused navigation is logged; the allowed page inside the app prints nothing.
    EXPECT_EQ(err, "[vanto-ai] https://example.com/a opens outside the app\n");
}

TEST_F(MainWindowPolicy, NewWindowsNeverOpenAndGoOutside) {
    struct Case {
        const char* url;
        const char* opened;
    };
    // A new window never opens inside the app. The desktop gets the URL only for http(s) and
    // mailto; about:, data:, blob:, javascript:, tel: and an empty URL are dropped with no output.
    const Case cases[] = {
        {"https://example.com/", "https://example.com/"},
        // Even the web app's own pages go to the browser.
        {"https://app.vanto.ai/help", "https://app.vanto.ai/help"},
        {"mailto:a@example.com", "mailto:a@example.com"},
        {"about:blank", nullptr},
        {"data:text/plain,x", nullptr},
        {"blob:https://app.vanto.ai/6f1c0b2e-0000-4000-8000-000000000000", nullptr},
        {"javascript:void(0)", nullptr},
        {"tel:123", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const size_t before = shell_->opened_urls().size();
        ::testing::internal::CaptureStderr();
        main_new_window_handler(shell_->handle(), c.url);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.url;
        auto opened = shell_->opened_urls();
        EXPECT_EQ(opened.size(), before + (c.opened ? 1 : 0)) << c.url;
        if (c.opened && opened.size() > before) {
            EXPECT_EQ(opened.back(), c.opened);
        }
    }
    // The new-window path never signs out.
    EXPECT_EQ(sign_outs.load(), 0);
}

TEST_F(MainWindowPolicy, FailedOpeningIsAlwaysPrinted) {
    // From here on, every open request on the fake shell fails with this message.
    shell_->fail_open_url("no application handles it");
    ::testing::internal::CaptureStderr();
    open_external(shell_->handle(), "https://example.com/x");
    // tel: is never handed to the opener, so it gives no failure line. Only the https request
    // prints, even without VANTO_AI_LOG.
    open_external(shell_->handle(), "tel:123");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[links] could not open https://example.com/x: no application handles it\n");
}

TEST_F(MainWindowPolicy, AWindowNoClickAskedForIsNamedInALinksLine) {
    struct Case {
        const char* url;
        const char* line;
    } cases[] = {
        {"https://example.com/offer", "[links] https://example.com/offer was not opened: the page asked for a window "
                                      "without a click\n"},
        // What the page chose can't start a line of its own or steer the terminal.
        {"x\n[links] forged\x1b[2J", "[links] x\\n[links] forged\\x1B[2J was not opened: the page asked for a "
                                     "window without a click\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        // In the second case the newline becomes "\n" and the escape byte becomes "\x1B" in
        // uppercase hex, so the page's text stays inside one line.
        main_refused_window_handler(c.url);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.url;
    }
    // A refused window is only reported; its URL never reaches the opener.
    EXPECT_TRUE(shell_->opened_urls().empty()) << "nothing was opened";
}

TEST(MainWindowDownloads, TheHandlerChoosesTheFolderOnlyAndNeverRefuses) {
    // This folder is never created; the handler only copies the path into the event.
    const fs::path downloads = "/home/person/Downloads";
    shell::DownloadEvent start;
    start.url = "https://app.vanto.ai/files/1";
    start.suggested_name = "../report.pdf";
    // The handler returns true in every case here, so the download always goes on.
    EXPECT_TRUE(main_download_handler(downloads, start));
    EXPECT_EQ(start.folder, downloads);
    EXPECT_EQ(start.suggested_name, "../report.pdf") << "the shell alone names the file";

    shell::DownloadEvent without_folder;
    without_folder.suggested_name = "report.pdf";
    // With no folder known, the event's folder stays unset.
    EXPECT_TRUE(main_download_handler(std::nullopt, without_folder));
    EXPECT_EQ(without_folder.folder, std::nullopt) << "the web view's own folder stands";

    // A Finished event is left untouched: no folder is chosen and the shell's destination is kept.
    shell::DownloadEvent finished;
    finished.stage = shell::DownloadEvent::Stage::Finished;
    finished.destination = downloads / "report.pdf";
    EXPECT_TRUE(main_download_handler(downloads, finished));
    EXPECT_EQ(finished.folder, std::nullopt);
    EXPECT_EQ(finished.destination, downloads / "report.pdf");
}

}  // namespace
}  // namespace vanto_ai
