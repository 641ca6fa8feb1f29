// label: tsan
#include "agent/approval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fixtures/devservice/devservice.h"
#include "support/fake_shell.h"

namespace vanto_ai::agent {
namespace {

using devservice::Account;
using devservice::DevService;
using devservice::Endpoint;
using devservice::Override;
using nlohmann::json;
using testing::FakeShell;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Registered as the service's only account in SetUp and given to every client built in ask, so the
// service accepts the re-reads of the call.
constexpr char kToken[] = "device-token-1";

// Polls every 2 ms until done() holds. It returns false once the limit (15 s by default) has
// passed, so an ASSERT_TRUE on it fails the test instead of letting it hang.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

ApprovalRequest request_for(std::string id, std::int64_t vanto = 7) {
    ApprovalRequest r;
    r.id = std::move(id);
    r.vanto = vanto;
    r.vanto_title = "Trip planning";
    r.kind = "command";
    r.heading = "Vanto AI wants to run a command in the shell";
    r.detail = "ls";
    return r;
}

// Each test starts with a dev service holding one account, a call c1 whose status is
// awaiting_approval, and a fake shell for the approval window. Every wait started by ask is kept
// in waits so that TearDown can end it.
struct ApprovalTest : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(service.start().ok());
        service.add_account(Account{kToken});
        set_call_status("awaiting_approval");
        auto made = FakeShell::create();
        ASSERT_TRUE(made.ok());
        shell = made.value();
    }
    // A failed assertion leaves a wait running: end it rather than sit out its deadline.
    void TearDown() override {
        // A stop issued before the wait has stored its request finds nothing, so stops for all
        // waits are repeated every 5 ms until each future is ready.
        for (auto& wait : waits) {
            while (wait.wait_for(5ms) != std::future_status::ready) stop_pending_approval(slot, std::nullopt);
        }
        // The service stops only after every wait has ended, so no wait's re-read runs against a
        // stopped service.
        service.stop();
    }

    // The call as the service answers a re-read.
    void set_call_status(const std::string& status) {
        // The re-read answer: call c1 of vanto 7, manual mode, with the given status. set_override
        // replaces whatever the Call endpoint answered before, including a broken or hanging
        // answer.
        Override o;
        o.body = json{{"id", "c1"}, {"vanto", {{"id", 7}}}, {"name", "run_command"}, {"mode", "manual"},
                      {"status", status}}
                     .dump();
        service.set_override(Endpoint::Call, o);
    }
    // Starts the wait on a thread of its own.
    std::shared_future<ApprovalOutcome> ask(ApprovalRequest request, ApprovalTimings timings) {
        // The request is moved into the task and the timings are copied. The client is built on
        // the task's own thread with timeouts of 2 s and 5 s. share() lets both the test and
        // TearDown read the same outcome.
        waits.push_back(std::async(std::launch::async, [this, request = std::move(request), timings]() mutable {
            ApiClient client = make_api_client(service.base_url(), kToken, http::Timeouts{2s, 5s});
            return ask_approval(slot, shell->handle(), std::move(request), client, "c1", timings);
        }).share());
        return waits.back();
    }
    // True while the slot holds a request that has no decision yet; a decided request no longer
    // reads as pending.
    bool waiting() { return read_pending_approval(slot).has_value(); }

    DevService service;
    std::shared_ptr<FakeShell> shell;
    ApprovalSlot slot;
    std::vector<std::shared_future<ApprovalOutcome>> waits;
    // The first value is the wait's deadline. With the third at 60 s, past the 20 s deadline, the
    // waits in these tests re-read nothing (see NoReReadBeforeTheFirstCheckIsDue), so only the
    // test's own answers end them.
    const ApprovalTimings long_wait{20s, 10ms, 60s};
};

// The window is built by the waiting thread, so its presence is polled. The main window, built
// first here, must receive exactly one attention request. After the approval, the outcome is
// Approve, the request is gone from the slot and the window is hidden.
TEST_F(ApprovalTest, TheFirstWaitCreatesTheWindowAndEveryOutcomeHidesIt) {
    shell::WindowConfig main;
    main.label = "main";
    ASSERT_TRUE(shell->handle().build_window(std::move(main)).ok());
    auto outcome = ask(request_for("c1"), long_wait);
    ASSERT_TRUE(eventually([&] { return waiting(); }));
    EXPECT_EQ(read_pending_approval(slot)->id, "c1");

    ASSERT_TRUE(eventually([&] { return shell->window("approval") != nullptr; }));
    auto window = shell->window("approval");
    const auto& config = window->config();
    EXPECT_EQ(config.content.kind, shell::WindowContent::Kind::Embedded);
    EXPECT_EQ(config.content.value, "approval.html");
    EXPECT_EQ(config.title, "Approve a step — Vanto AI");
    EXPECT_EQ(config.inner_size, (shell::Size{560, 520}));
    EXPECT_EQ(config.min_inner_size, (shell::Size{440, 380}));
    EXPECT_TRUE(config.centered);
    EXPECT_TRUE(config.always_on_top);
    EXPECT_TRUE(config.focused);
    EXPECT_TRUE(config.visible);
    ASSERT_TRUE(config.on_navigation);
    // The approval window refuses to navigate to an outside page.
    EXPECT_FALSE(config.on_navigation("https://example.com/"));
    EXPECT_TRUE(window->visible());
    EXPECT_TRUE(eventually([&] { return shell->window("main")->attention_requests() == 1; }));

    EXPECT_TRUE(record_decision(slot, "c1", Decision::Approve));
    EXPECT_EQ(outcome.get(), ApprovalOutcome::Approve);
    EXPECT_FALSE(waiting());
    EXPECT_FALSE(slot.request.has_value());
    EXPECT_FALSE(window->visible());
    EXPECT_FALSE(record_decision(slot, "c1", Decision::Deny));  // after the wait: refused
}

// The second wait reuses the first wait's window. The recorded requests are: the hide after the
// denial, then show, unminimize and focus for the second wait, then the hide after its stop. The
// first wait's window needs no show, since it is built visible.
TEST_F(ApprovalTest, LaterWaitsShowTheSameWindowAgain) {
    auto first = ask(request_for("c1"), long_wait);
    ASSERT_TRUE(eventually([&] { return waiting(); }));
    record_decision(slot, "c1", Decision::Deny);
    EXPECT_EQ(first.get(), ApprovalOutcome::Deny);
    auto window = shell->window("approval");

    auto second = ask(request_for("c2"), long_wait);
    ASSERT_TRUE(eventually([&] { return waiting(); }));
    EXPECT_EQ(shell->window("approval"), window);
    EXPECT_TRUE(eventually([&] { return window->visible(); }));
    record_decision(slot, "c2", Decision::Stop);
    EXPECT_EQ(second.get(), ApprovalOutcome::Stop);
    EXPECT_THAT(window->requests(), ElementsAre("hide", "show", "unminimize", "focus", "hide"));
}

// Vanto 8's stop leaves the request pending; only the stop naming vanto 7, the request's vanto,
// ends the wait.
TEST_F(ApprovalTest, AStopForTheVantoEndsTheWaitAndAnotherVantosStopDoesNot) {
    auto outcome = ask(request_for("c1", 7), long_wait);
    ASSERT_TRUE(eventually([&] { return waiting(); }));
    stop_pending_approval(slot, 8);
    EXPECT_TRUE(waiting());
    stop_pending_approval(slot, 7);
    EXPECT_EQ(outcome.get(), ApprovalOutcome::Stop);
}

// The failed build is written to stderr with its cause, but the wait still stores its request. So
// a stop for all waits is needed to end it, and it ends as Stop.
TEST_F(ApprovalTest, AWindowThatCannotBeOpenedIsReportedAndTheWaitGoesOn) {
    shell->fail_next_build("no display");
    ::testing::internal::CaptureStderr();
    auto outcome = ask(request_for("c1"), long_wait);
    ASSERT_TRUE(eventually([&] { return waiting(); }));
    stop_pending_approval(slot, std::nullopt);
    EXPECT_EQ(outcome.get(), ApprovalOutcome::Stop);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("[approval] the window couldn't be opened: no display\n"));
}

// The re-read of the call: the waiting statuses and failed reads keep the wait
// until the deadline; anything else ends it.
TEST_F(ApprovalTest, ReReadingTheCall) {
    struct Case {
        const char* status;  // null: the read fails
        ApprovalOutcome expected;
    };
    // Statuses are compared exactly. "reviewing", "awaiting_approval" and a failed read keep the
    // wait until its 300 ms deadline, giving TimedOut. "claimed", "cancelled" and the capitalised
    // "Reviewing" end it as EndedElsewhere. With the third value at 20 ms, a re-read is due well
    // before the deadline.
    for (const Case& c : {Case{"reviewing", ApprovalOutcome::TimedOut},
                          Case{"awaiting_approval", ApprovalOutcome::TimedOut},
                          Case{nullptr, ApprovalOutcome::TimedOut}, Case{"claimed", ApprovalOutcome::EndedElsewhere},
                          Case{"cancelled", ApprovalOutcome::EndedElsewhere},
                          Case{"Reviewing", ApprovalOutcome::EndedElsewhere}}) {
        SCOPED_TRACE(c.status ? c.status : "failed read");
        // Each case starts with an empty request log, so the checks at the end of the loop see
        // only this case's reads.
        service.clear_requests();
        if (c.status) {
            set_call_status(c.status);
        } else {
            Override broken;
            broken.status = 500;
            broken.body = R"({"error":"down"})";
            service.set_override(Endpoint::Call, broken);
        }
        auto outcome = ask(request_for("c1"), ApprovalTimings{300ms, 5ms, 20ms});
        EXPECT_EQ(outcome.get(), c.expected);
        EXPECT_FALSE(waiting());
        // At least one re-read happened, and the wait talked to no endpoint other than Call.
        EXPECT_FALSE(service.requests_to(Endpoint::Call).empty());
        for (const auto& r : service.requests()) EXPECT_EQ(r.endpoint, Endpoint::Call);
    }
}

// The 100 ms deadline comes long before the 60 s at which the first re-read would be due, so the
// service sees no request at all.
TEST_F(ApprovalTest, NoReReadBeforeTheFirstCheckIsDue) {
    auto outcome = ask(request_for("c1"), ApprovalTimings{100ms, 5ms, 60s});
    EXPECT_EQ(outcome.get(), ApprovalOutcome::TimedOut);
    EXPECT_TRUE(service.requests().empty());
}

// A control service that stops answering while the step waits: the re-read
// in flight holds back neither the person's answer nor the deadline.
TEST_F(ApprovalTest, AHangingReReadHoldsBackNeitherTheAnswerNorTheDeadline) {
    Override hang;
    hang.delay = 30s;  // longer than the client's 5 s: only the wait's own ends count
    service.set_override(Endpoint::Call, hang);
    struct Case {
        const char* what;
        std::optional<Decision> answer;  // none: nobody answers
        ApprovalOutcome expected;
    };
    for (const Case& c : {Case{"answered", Decision::Approve, ApprovalOutcome::Approve},
                          Case{"stopped", Decision::Stop, ApprovalOutcome::Stop},
                          Case{"unanswered", std::nullopt, ApprovalOutcome::TimedOut}}) {
        SCOPED_TRACE(c.what);
        service.clear_requests();
        // A 1500 ms deadline, with the first re-read due after 20 ms, so the hanging read starts
        // early and is still in flight when the answer or the deadline comes.
        const ApprovalTimings timings{1500ms, 500ms, 20ms};
        const auto started = std::chrono::steady_clock::now();
        auto outcome = ask(request_for("c1"), timings);
        // The answer is given only once the service has seen the re-read, so it always lands while
        // that read hangs.
        ASSERT_TRUE(eventually([&] { return !service.requests_to(Endpoint::Call).empty(); }, 5s))
            << "a re-read is under way";
        auto answered = std::chrono::steady_clock::now();
        if (c.answer == Decision::Stop) {
            stop_pending_approval(slot, std::nullopt);
        } else if (c.answer) {
            EXPECT_TRUE(record_decision(slot, "c1", *c.answer));
        }
        // Three seconds is under the client's 5 s, so a ready outcome cannot come from the hanging
        // read failing.
        ASSERT_EQ(outcome.wait_for(3s), std::future_status::ready);
        const auto ended = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome.get(), c.expected);
        if (c.answer) {
            EXPECT_LT(ended - answered, 300ms) << "the answer ends the wait at once";
        } else {
            EXPECT_GE(ended - started, timings.deadline);
            // Without an answer, the wait ends no earlier than the 1500 ms deadline and within 400
            // ms after it, even though its re-read is still blocked.
            EXPECT_LT(ended - started, timings.deadline + 400ms) << "the deadline holds";
        }
        EXPECT_FALSE(waiting());
    }
}

// On both profiles the app's own scheme loads, matched case-insensitively. Only the Windows
// profile also accepts http and https on the host vanto-ai.localhost itself. A longer host that
// merely starts with that name is refused on both, as is every other scheme or unparseable text.
TEST(ApprovalNavigation, OnlyTheShellsOwnPagesLoad) {
    struct Case {
        const char* url;
        bool linux_allows;
        bool windows_allows;
    };
    for (const Case& c : {
             Case{"vanto-ai://localhost/approval.html", true, true},
             Case{"VANTO-AI://localhost/approval.css", true, true},
             Case{"http://vanto-ai.localhost/approval.html", false, true},
             Case{"https://vanto-ai.localhost/approval.html", false, true},
             Case{"https://vanto-ai.localhost.example.com/", false, false},
             Case{"https://example.com/approval.html", false, false},
             Case{"javascript:alert(1)", false, false},
             Case{"about:blank", false, false},
             Case{"not a url", false, false},
         }) {
        EXPECT_EQ(approval_navigation_filter(c.url, os::kLinuxProfile), c.linux_allows) << c.url;
        EXPECT_EQ(approval_navigation_filter(c.url, os::kWindowsProfile), c.windows_allows) << c.url;
    }
}

}  // namespace
}  // namespace vanto_ai::agent
