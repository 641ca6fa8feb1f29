// label: tsan
#include "window_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent/agent.h"
#include "agent/approval.h"
#include "app_setup.h"
#include "support/fake_shell.h"

namespace vanto_ai {
namespace {

using agent::ApprovalOutcome;
using agent::ApprovalRequest;
using agent::Decision;
using testing::FakeShell;
using namespace std::chrono_literals;

ApprovalRequest request_for(std::string id) {
    ApprovalRequest r;
    r.id = std::move(id);
    r.vanto = 7;
    r.kind = "command";
    r.heading = "Vanto AI wants to run a command in the shell";
    r.detail = "ls";
    return r;
}

// The fake shell with the program's window-event handler and an Agent in its
// registry. The Agent holds no handle of the shell, so nothing keeps the
// shell alive after a test.
struct WindowEventsTest : ::testing::Test {
    void SetUp() override { start(); }
    // A new shell and Agent, as at the start of a test.
    void start() {
        shell::AppBuilder builder;
        builder.on_window_event([state = builder.state_ptr()](const shell::WindowHandle& w, shell::WindowEvent& e) {
            on_approval_close(*state, w, e);
        });
        auto [sender, receiver] = agent::make_channel<agent::AgentMessage>();
        agent = std::make_shared<agent::Agent>(shell::AppHandle(), std::move(sender), nullptr,
                                               std::filesystem::temp_directory_path(), agent::AgentInner{});
        builder.state().put(agent);
        builder.state().put(std::make_shared<ClosedApprovalDenial>());
        auto made = FakeShell::create(std::move(builder));
        ASSERT_TRUE(made.ok()) << made.error();
        fake = made.value();
        for (const char* label : {"approval", "main"}) {
            shell::WindowConfig c;
            c.label = label;
            c.content = shell::WindowContent::embedded(std::string(label) + ".html");
            ASSERT_TRUE(fake->build_window(c).ok());
        }
    }

    bool waiting() { return agent::read_pending_approval(agent->approvals).has_value(); }
    std::optional<Decision> decision() {
        std::lock_guard<std::mutex> guard(agent->approvals.lock);
        return agent->approvals.decision;
    }

    std::shared_ptr<agent::Agent> agent;
    std::shared_ptr<FakeShell> fake;
};

// Only the approval window's close request counts: it is prevented, the window
// is hidden and the waiting step denied. Other events and windows pass.
TEST_F(WindowEventsTest, ApprovalCloseHidesAndDeniesOthersPass) {
    struct Case {
        const char* what;
        std::function<bool(FakeShell&)> act;  // true: the window was closed
        const char* label;
        bool closed;
        bool hidden;
        std::optional<Decision> decision;
    };
    const std::vector<Case> cases = {
        {"close of the approval window", [](FakeShell& f) { return f.simulate_close_request("approval"); }, "approval",
         false, true, Decision::Deny},
        {"focus change of the approval window",
         [](FakeShell& f) {
             f.simulate_focus("approval", false);
             f.simulate_focus("approval", true);
             return false;
         },
         "approval", false, false, std::nullopt},
        {"close of the main window", [](FakeShell& f) { return f.simulate_close_request("main"); }, "main", true, false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start();
        agent->approvals.store_request(request_for("c1"));
        ASSERT_TRUE(fake->window(c.label)->show().ok());
        fake->drain();
        EXPECT_EQ(c.act(*fake), c.closed);
        EXPECT_EQ(fake->window("approval")->alive(), true) << "the approval window is never closed";
        if (!c.closed) {
            EXPECT_EQ(fake->window(c.label)->visible(), !c.hidden);
        }
        EXPECT_EQ(decision(), c.decision);
        EXPECT_EQ(waiting(), !c.decision.has_value());
    }
}

TEST_F(WindowEventsTest, ClosingWithNothingWaitingOnlyHides) {
    ASSERT_TRUE(fake->window("approval")->show().ok());
    EXPECT_FALSE(fake->simulate_close_request("approval"));
    EXPECT_FALSE(fake->window("approval")->visible());
    EXPECT_TRUE(fake->window("approval")->alive());
    // A request stored afterwards is untouched by that earlier close.
    agent->approvals.store_request(request_for("c2"));
    EXPECT_TRUE(waiting());
}

TEST_F(WindowEventsTest, AFailedHideStillDenies) {
    agent->approvals.store_request(request_for("c1"));
    fake->window("approval")->fail_requests("the window is gone");
    EXPECT_FALSE(fake->simulate_close_request("approval"));
    EXPECT_EQ(decision(), Decision::Deny);
}

// Through the approval wait: closing the window ends the wait with deny and
// hides it; the next request shows the same window again.
TEST_F(WindowEventsTest, CloseEndsTheWaitAndTheNextRequestShowsTheWindowAgain) {
    auto client = agent::make_api_client("http://127.0.0.1:9/", "token");
    const agent::ApprovalTimings timings{20s, 10ms, 600s};  // no re-read of the call
    auto app = fake->handle();
    auto ask = [&](const std::string& id) {
        return std::async(std::launch::async, [&, id] {
            return agent::ask_approval(agent->approvals, app, request_for(id), client, id, timings);
        });
    };
    auto first = ask("c1");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(waiting());
    fake->drain();
    EXPECT_TRUE(fake->window("approval")->visible());
    EXPECT_FALSE(fake->simulate_close_request("approval"));
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(first.get(), ApprovalOutcome::Deny);
    fake->drain();
    EXPECT_FALSE(fake->window("approval")->visible());

    auto second = ask("c2");
    deadline = std::chrono::steady_clock::now() + 10s;
    while (!waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    fake->drain();
    EXPECT_TRUE(fake->window("approval")->visible());
    EXPECT_TRUE(agent::record_decision(agent->approvals, "c2", Decision::Approve));
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(second.get(), ApprovalOutcome::Approve);
    EXPECT_EQ(fake->window_labels(), (std::vector<std::string>{"approval", "main"})) << "one approval window";
}

// The program's end: the step still waiting, or the one whose approval
// window's close ended the loop, is denied, and the end waits until the worker
// has reported it (it renews the vanto's activity then), never past its limit.
TEST_F(WindowEventsTest, TheEndDeniesTheWaitingStepAndWaitsForItsReport) {
    struct Case {
        const char* what;
        bool waiting;
        bool closed_first;  // the approval window's close denied it before the end
        bool reports;
        std::optional<Decision> decision;
        std::chrono::milliseconds at_least, below;
    };
    constexpr auto kReportAfter = 300ms, kLimit = 1500ms;
    const std::vector<Case> cases = {
        {"nothing waits", false, false, false, std::nullopt, 0ms, 250ms},
        {"a step waits at the end", true, false, true, Decision::Deny, kReportAfter, kLimit},
        {"the close that ended the loop denied it", true, true, true, Decision::Deny, kReportAfter, kLimit},
        {"the worker never reports", true, false, false, Decision::Deny, kLimit, kLimit + 1000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start();
        std::thread worker;
        std::optional<Decision> seen;  // what the worker read
        if (c.waiting) {
            agent->approvals.store_request(request_for("e1"));
            worker = std::thread([this, &seen, reports = c.reports, kReportAfter] {
                for (int i = 0; i < 500 && !seen; ++i) seen = agent->approvals.wait_for_decision(10ms);
                agent->approvals.clear_request();
                std::this_thread::sleep_for(kReportAfter);  // the result being posted
                if (reports) {
                    agent->with_inner([](agent::AgentInner& in) { in.activity[7] = std::chrono::steady_clock::now(); });
                }
            });
        }
        if (c.closed_first) {
            EXPECT_FALSE(fake->simulate_close_request("approval"));
        }
        const auto started = std::chrono::steady_clock::now();
        end_waiting_approval(fake->handle(), kLimit);
        const auto took = std::chrono::steady_clock::now() - started;
        if (worker.joinable()) worker.join();
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        EXPECT_EQ(seen, c.decision);
    }
}

}  // namespace
}  // namespace vanto_ai
