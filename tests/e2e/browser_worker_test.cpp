// The agent browser behind the step worker, on real windows: steps fetched
// from the dev service, reviewed, run in the window "agent-browser" and posted
// back. A browser_open of a local file or of a local page the review refuses
// never opens the window; typing into a password field is blocked whether its
// number is given as a number or as text, or its page's own getters call it a
// text box, and the typed text appears in no diagnostic line and in no posted
// result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "agent/browser.h"
#include "agent/setup.h"
#include "browser_harness.h"
#include "endpoints/endpoints.h"
#include "support/paths.h"

namespace vanto_ai::browser_e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The token is registered as an account on the dev service and also written to the worker's data
// directory, so the worker's requests are accepted.
constexpr const char* kToken = "browser-e2e-token";
// The final checks search every posted result and the captured standard error for its "hunter2"
// prefix, so the value must stay distinctive.
constexpr const char* kSecret = "hunter2-secret";

// Standard error into a file for the length of the test, so its lines can be read.
class CapturedStderr {
public:
    // Flushing first sends already buffered output to the old destination, and dup keeps
    // descriptor 2 so restore can put it back. If the file can't be opened, standard error is left
    // as it was.
    explicit CapturedStderr(std::filesystem::path path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = dup(2);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 2);
            close(fd);
        }
    }
    ~CapturedStderr() { restore(); }
    // saved_ is reset to -1, so after an explicit restore the destructor does nothing. The test
    // restores before calling text(), so every logged line is in the file.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::string text() const {
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

// Puts n into the last twelve digits of a fixed UUID-shaped id, e.g. 3 gives
// "00000000-0000-4000-8000-000000000003". A verdict and its step are matched through this id.
std::string call_id(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    return id;
}

class Steps {
public:
    explicit Steps(devservice::DevService& service) : service_(service) {}

    // Hands out one call and waits for its posted result.
    json run(const std::string& id, const std::string& name, json arguments) {
        service_.add_call(json{{"id", id},
                               {"vanto", {{"id", 7}, {"title", "Trip planning"}}},
                               {"name", name},
                               {"arguments", std::move(arguments)},
                               {"mode", "auto"},
                               {"status", "pending"}});
        json posted;
        // Each poll scans every posted result for this id. If nothing arrives within 60 seconds,
        // the test records a failure and returns null, so the caller's field checks fail as well.
        bool done = eventually(
            [&] {
                for (const auto& r : service_.results())
                    if (r.call_id == id) posted = r.body;
                return !posted.is_null();
            },
            60s);
        EXPECT_TRUE(done) << "no result for " << name;
        return posted;
    }

private:
    devservice::DevService& service_;
};

// The steps share one window and one service, so later checks depend on earlier ones. For example,
// exactly one review is expected after call 2 because call 1 was stopped without one.
TEST(AgentBrowserWorkerE2E, ReviewedStepsAndPasswordFields) {
    devservice::DevService service;
    ASSERT_TRUE(service.start().ok());
    service.add_account({kToken});

    auto base = testing::test_output_dir() / "browser-worker-data";
    // Starts from an empty data directory holding only the token under the bundle id; data_base
    // hands the agent this directory.
    std::filesystem::remove_all(base);
    const std::string bundle = "ai.vanto.browser-e2e";
    std::filesystem::create_directories(base / bundle);
    std::ofstream(base / bundle / "device-token") << kToken;

    Endpoints endpoints{*url::parse(service.base_url()), *url::parse("https://auth.example.com/")};
    ::setenv("VANTO_AI_LOG", "1", 1);
    // Logging is switched on before capture starts, and standard error goes to the file until
    // restore runs after the app has ended.
    CapturedStderr captured(testing::test_output_dir() / "browser-worker-stderr.txt");

    int code = run_beside_app(
        [&](const shell::AppHandle& app) {
            agent::AgentSetupOptions options;
            options.bundle_id = bundle;
            options.browser = std::make_shared<agent::AgentBrowser>();
            options.timings.sync_period = 200ms;
            options.data_base = [base]() -> Result<std::filesystem::path> { return base; };
            return agent::agent_setup(app, endpoints, std::move(options));
        },
        [&](const shell::AppHandle& app) {
            Steps steps(service);
            const std::string page = service.base_url() + "pages/browser/form.html";

            // Call 1 is a file: address, refused by the built-in checks before any review request
            // is made.
            json file = steps.run(call_id(1), "browser_open", {{"url", "file:///etc/hostname"}});
            EXPECT_EQ(file["status"], "blocked");
            EXPECT_EQ(file["error"],
                      "Vanto AI's built-in checks stopped it: it has an address that can't be opened (Vanto AI's "
                      "browser only opens web pages (http and https), not file: addresses.).");
            EXPECT_TRUE(service.requests_to(devservice::Endpoint::Review).empty()) << "blocked before any remote review";

            // The verdict is registered before call 2 is handed out, so the service's review
            // denies it, and its reason comes back word for word as the step's error.
            service.set_verdict(call_id(2), {{"decision", "deny"}, {"reason", "Pages on this computer are off limits."}});
            json local = steps.run(call_id(2), "browser_open", {{"url", page}});
            EXPECT_EQ(local["status"], "blocked");
            EXPECT_EQ(local["error"], "Pages on this computer are off limits.");
            auto reviews = service.requests_to(devservice::Endpoint::Review);
            ASSERT_EQ(reviews.size(), 1u);
            EXPECT_THAT(json::parse(reviews[0].body)["flags"],
                        ::testing::Contains("it opens a page on this computer or the local network, not the open web"));
            EXPECT_FALSE(app.get_window("agent-browser")) << "a refused step opens no window";

            // Call 3 has no verdict set, and the same page opens; its listing numbers the password
            // field 3, which the typing steps use.
            json opened = steps.run(call_id(3), "browser_open", {{"url", page}});
            EXPECT_EQ(opened["status"], "done") << opened;
            EXPECT_EQ(opened["summary"], "Form page");
            EXPECT_THAT(opened["output"].get<std::string>(), HasSubstr("[3] password \"Password\" (empty)"));
            EXPECT_TRUE(app.get_window("agent-browser"));

            json known = steps.run(call_id(4), "browser_type", {{"ref", 3}, {"text", kSecret}});
            EXPECT_EQ(known["status"], "blocked");
            EXPECT_EQ(known["error"], "Vanto AI's built-in checks stopped it: it types into a password field.");

            // A number given as text names the same field, and is inspected the same way.
            json as_text = steps.run(call_id(5), "browser_type", {{"ref", "3"}, {"text", kSecret}});
            EXPECT_EQ(as_text["status"], "blocked") << as_text;
            EXPECT_EQ(as_text["error"], "Vanto AI's built-in checks stopped it: it types into a password field.");
            EXPECT_THAT(steps.run(call_id(6), "browser_read", json::object())["output"].get<std::string>(),
                        HasSubstr("[3] password \"Password\" (empty)"))
                << "nothing was typed";

            // The page's getters make the field a text box to its own scripts only.
            json disguised = steps.run(call_id(7), "browser_open",
                                       {{"url", service.base_url() + "pages/browser/disguised-password.html"}});
            EXPECT_THAT(disguised["output"].get<std::string>(), HasSubstr("[1] password \"Password\" (empty)"));
            // The review count taken before the call shows afterwards whether the typing step
            // reached the service's review at all.
            const size_t reviewed = service.requests_to(devservice::Endpoint::Review).size();
            json typed = steps.run(call_id(8), "browser_type", {{"ref", 1}, {"text", kSecret}});
            EXPECT_EQ(typed["status"], "blocked") << typed;
            EXPECT_EQ(typed["error"], "Vanto AI's built-in checks stopped it: it types into a password field.");
            EXPECT_EQ(service.requests_to(devservice::Endpoint::Review).size(), reviewed)
                << "stopped before the service's review";
            EXPECT_THAT(steps.run(call_id(9), "browser_read", json::object())["output"].get<std::string>(),
                        HasSubstr("[1] password \"Password\" (empty)"));
            // Every posted result is checked, including the three blocked typing steps.
            for (const auto& r : service.results()) EXPECT_THAT(r.body.dump(), Not(HasSubstr("hunter2"))) << r.call_id;
        });
    EXPECT_EQ(code, 0);
    // Restored before the file is read, so the agent's last lines are flushed into it.
    captured.restore();
    ::unsetenv("VANTO_AI_LOG");
    service.stop();

    std::string lines = captured.text();
    // The logged line is call 5's step: the ref stays the string "3" and the text is replaced by a
    // placeholder.
    EXPECT_THAT(lines, HasSubstr("browser_type {\"ref\":\"3\",\"text\":\"[typed text not logged]\"}"))
        << "the step was logged";
    EXPECT_THAT(lines, Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace vanto_ai::browser_e2e
