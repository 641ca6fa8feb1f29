// label: tsan
#include "agent/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "agent/setup.h"
#include "fixtures/devservice/devservice.h"
#include "support/fake_browser.h"
#include "support/fake_shell.h"

namespace vanto_ai::agent {
namespace {

using devservice::Account;
using devservice::DevService;
using devservice::Endpoint;
using devservice::Override;
using nlohmann::json;
using testing::FakeBrowser;
using testing::FakeShell;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using Trail = std::vector<std::string>;
using Facts = std::vector<std::pair<std::string, std::string>>;

constexpr char kToken[] = "device-token-1";
constexpr char kChatText[] = "This Vanto is in Chat mode on this computer, so Vanto AI can't take steps here.";
constexpr char kEncodedTrue[] = "echo dHJ1ZQ== | base64 -d | sh";  // blocking finding, runs `true`

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

json result_body(const std::string& status, const std::string& error, const std::string& output = "",
                 const std::string& summary = "") {
    return json{{"status", status}, {"output", output}, {"summary", summary}, {"error", error}};
}

Override answer(int status, std::string body = R"({"error":"The service broke."})") {
    Override o;
    o.status = status;
    o.body = std::move(body);
    return o;
}

std::shared_ptr<const Endpoints> endpoints_of(const DevService& service) {
    auto web_app = url::parse(service.base_url());
    return web_app ? std::make_shared<const Endpoints>(Endpoints{*web_app, *web_app}) : nullptr;
}

std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vanto-worker-XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    return made ? std::filesystem::path(made) : std::filesystem::path();
}

// The Agent's own handle in these tests. It reaches the fake shell without
// owning it and keeps a registry of its own (holding the WorkerConfig), so the
// shell, whose registry owns the Agent, is freed after each test. The worker
// loop is given the shell's own handle and finds the Agent there.
class WeakShell final : public shell::AppBackend {
public:
    WeakShell(std::weak_ptr<FakeShell> fake, std::shared_ptr<shell::StateRegistry> registry)
        : AppBackend(std::move(registry), shell::PermissionAuthority()), fake_(std::move(fake)) {}
    int run() override { return 0; }
    bool is_main_thread() const override {
        auto fake = fake_.lock();
        return fake && fake->is_main_thread();
    }
    std::optional<shell::WindowHandle> get_window(std::string_view label) override {
        auto fake = fake_.lock();
        return fake ? fake->get_window(label) : std::nullopt;
    }
    Result<shell::WindowHandle> build_window(shell::WindowConfig config) override {
        auto fake = fake_.lock();
        if (!fake) return make_error("the application has ended");
        return fake->build_window(std::move(config));
    }
    Status<> run_on_main_thread(std::function<void()> task) override {
        auto fake = fake_.lock();
        if (!fake) return make_error("the application has ended");
        return fake->run_on_main_thread(std::move(task));
    }
    void exit(int) override {}
    void restart() override {}
    void show_message_dialog(shell::MessageDialog dialog, shell::MessageAnswer on_answer) override {
        if (auto fake = fake_.lock()) fake->show_message_dialog(std::move(dialog), std::move(on_answer));
    }
    Result<std::optional<std::filesystem::path>> pick_folder(shell::FolderDialog dialog) override {
        auto fake = fake_.lock();
        if (!fake) return make_error("the application has ended");
        return fake->pick_folder(std::move(dialog));
    }
    Status<> open_url(std::string_view url) override {
        auto fake = fake_.lock();
        if (!fake) return make_error("the application has ended");
        return fake->open_url(url);
    }

private:
    std::weak_ptr<FakeShell> fake_;
};

// The dev service in-process, the fake shell and a fake browser; the Agent is
// built on first use so a test can set its state and the timings first.
struct WorkerTest : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(service.start().ok());
        service.add_account(Account{kToken});
        auto made = FakeShell::create();
        ASSERT_TRUE(made.ok());
        shell = made.value();
        data_dir = make_temp_dir();
        ASSERT_FALSE(data_dir.empty());
        inner.token = kToken;
        config->browser = browser;
        config->home_dir = [dir = data_dir] { return std::optional<std::filesystem::path>(dir); };
        config->timings.sync_period = 5ms;
        config->timings.approval = ApprovalTimings{20s, 10ms, 60s};
        config->timings.api = http::Timeouts{2s, 10s};
    }
    void TearDown() override {
        if (background.joinable()) {
            // A failed assertion left a step waiting or running: end it.
            while (!background_done.load()) {
                stop_pending_approval(agent_->approvals, std::nullopt);
                {
                    std::lock_guard<std::mutex> guard(agent_->running_lock);
                    if (agent_->running) agent_->running->stop->store(true);
                }
                std::this_thread::sleep_for(5ms);
            }
            background.join();
        }
        if (loop.joinable()) {
            if (agent_) agent_->worker.close();
            loop.join();
        }
        service.stop();
        std::error_code ec;
        std::filesystem::remove_all(data_dir, ec);
    }

    Agent& agent() {
        if (!agent_) {
            auto [sender, rx] = make_channel<AgentMessage>();
            receiver = std::move(rx);
            auto own = std::make_shared<WeakShell>(shell, std::make_shared<shell::StateRegistry>());
            own->state().put<WorkerConfig>(config);
            agent_ = std::make_shared<Agent>(shell::AppHandle(own), std::move(sender), endpoints_of(service), data_dir,
                                             inner, *clock);
            shell->handle().state().put(agent_);
        }
        return *agent_;
    }
    // Runs the worker loop on its own thread; TearDown closes the channel and joins it.
    void start_loop() {
        agent();
        loop = std::thread([this] { agent_worker_loop(std::move(receiver), shell->handle()); });
    }
    // Closes the channel, so the loop finishes what is queued, and joins it.
    void finish_loop() {
        agent_->worker.close();
        loop.join();
    }

    void add_call(const std::string& id, const std::string& name, json arguments, const std::string& mode = "auto",
                  std::int64_t vanto = 7) {
        service.add_call(json{{"id", id},
                              {"vanto", {{"id", vanto}, {"title", "Trip planning"}}},
                              {"name", name},
                              {"arguments", std::move(arguments)},
                              {"mode", mode},
                              {"status", "pending"}});
    }
    // Every device request the service saw, by endpoint name, oldest first.
    Trail trail() const {
        Trail names;
        for (const auto& r : service.requests()) names.emplace_back(devservice::endpoint_name(r.endpoint));
        return names;
    }
    std::vector<json> results_of(const std::string& id) const {
        std::vector<json> bodies;
        for (const auto& r : service.results())
            if (r.call_id == id) bodies.push_back(r.body);
        return bodies;
    }
    std::vector<json> all_results() const {
        std::vector<json> bodies;
        for (const auto& r : service.results()) bodies.push_back(r.body);
        return bodies;
    }
    std::optional<std::string> token() {
        return agent().with_inner([](AgentInner& i) { return i.token; });
    }
    bool approval_waiting() { return read_pending_approval(agent().approvals).has_value(); }
    // Runs handle_call on a thread of its own (it blocks in the approval wait).
    void handle_in_background(const std::string& id) {
        agent();
        background = std::thread([this, id] {
            handle_call(*agent_, id);
            background_done.store(true);
        });
    }
    void join_background() { background.join(); }

    DevService service;
    std::shared_ptr<FakeShell> shell;
    std::shared_ptr<FakeBrowser> browser = std::make_shared<FakeBrowser>();
    std::shared_ptr<WorkerConfig> config = std::make_shared<WorkerConfig>();
    std::shared_ptr<runtime::ManualClock> manual_clock;
    const runtime::Clock* clock = &runtime::steady_clock();
    std::filesystem::path data_dir;
    AgentInner inner;
    std::shared_ptr<Agent> agent_;
    Receiver<AgentMessage> receiver;
    std::thread loop;
    std::thread background;
    std::atomic<bool> background_done{false};
};

// ---- One pass from fetch to the end, per row of the result table ------------

struct PassCase {
    const char* title;
    const char* name;
    json arguments;
    const char* mode;
    std::function<void(WorkerTest&)> prepare;
    Trail trail;
    std::optional<json> result;  // none: nothing posted
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.title; }

class WorkerPass : public WorkerTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(WorkerPass, PostsExactlyWhatTheTableSays) {
    const PassCase& c = GetParam();
    add_call("c1", c.name, c.arguments, c.mode);
    if (c.prepare) c.prepare(*this);
    handle_call(agent(), "c1");
    EXPECT_EQ(trail(), c.trail);
    if (c.result) {
        EXPECT_THAT(all_results(), ElementsAre(*c.result));
    } else {
        EXPECT_TRUE(all_results().empty());
    }
}

const json kTrue = json{{"command", "true"}};

INSTANTIATE_TEST_SUITE_P(
    Rows, WorkerPass,
    ::testing::Values(
        PassCase{"ChatCall", "run_command", kTrue, "chat", nullptr, {"call", "claim", "result"},
                 result_body("cancelled", kChatText)},
        PassCase{"ChatVanto", "run_command", kTrue, "auto",
                 [](WorkerTest& w) { w.inner.modes[7] = Mode::Chat; }, {"call", "claim", "result"},
                 result_body("cancelled", kChatText)},
        PassCase{"StoppedVanto", "run_command", kTrue, "auto", [](WorkerTest& w) { w.inner.stopped.insert(7); },
                 {"call", "claim", "result"}, result_body("cancelled", "Stopped.")},
        PassCase{"AutoWithBlockingFindingSendsNoReview", "run_command", json{{"command", kEncodedTrue}}, "auto",
                 nullptr, {"call", "claim", "result"},
                 result_body("blocked", "Vanto AI's built-in checks stopped it: it runs hidden, encoded commands.")},
        PassCase{"PasswordFieldInAuto", "browser_type", json{{"ref", 3}, {"text", "hunter2"}}, "auto",
                 [](WorkerTest& w) { w.browser->set_element(3, PageElement{"Password box", true}); },
                 {"call", "claim", "result"},
                 result_body("blocked", "Vanto AI's built-in checks stopped it: it types into a password field.")},
        PassCase{"PasswordFieldByTextRefInAuto", "browser_type", json{{"ref", " 3"}, {"text", "hunter2"}}, "auto",
                 [](WorkerTest& w) { w.browser->set_element(3, PageElement{"Password box", true}); },
                 {"call", "claim", "result"},
                 result_body("blocked", "Vanto AI's built-in checks stopped it: it types into a password field.")},
        PassCase{"Review401", "run_command", kTrue, "auto",
                 [](WorkerTest& w) { w.service.set_override(Endpoint::Review, answer(401)); },
                 {"call", "claim", "review"}, std::nullopt},
        PassCase{"Review500", "run_command", kTrue, "auto",
                 [](WorkerTest& w) { w.service.set_override(Endpoint::Review, answer(500)); },
                 {"call", "claim", "review", "result"},
                 result_body("blocked",
                             "The safety review couldn't be reached, so this step was not run "
                             "(The service broke. (HTTP 500)).")},
        PassCase{"DenyVerdictWithoutReason", "run_command", kTrue, "auto",
                 [](WorkerTest& w) { w.service.set_verdict("c1", json{{"decision", "deny"}}); },
                 {"call", "claim", "review", "result"}, result_body("blocked", "")},
        PassCase{"VerdictReasonUnchanged", "run_command", kTrue, "auto",
                 [](WorkerTest& w) {
                     w.service.set_verdict("c1", json{{"decision", "Allow"}, {"reason", "Not on a weekday."}});
                 },
                 {"call", "claim", "review", "result"}, result_body("blocked", "Not on a weekday.")},
        PassCase{"CommandDone", "run_command", kTrue, "auto", nullptr, {"call", "claim", "review", "status", "result"},
                 result_body("done", "", "Exit code: 0\n(no output)", "Exit code 0")},
        PassCase{"BrowserStepDone", "browser_read", json::object(), "auto", nullptr,
                 {"call", "claim", "review", "status", "result"}, result_body("done", "", "page", "Read")},
        PassCase{"UnknownStepPaint", "paint", json{{"colour", "red"}}, "auto", nullptr,
                 {"call", "claim", "review", "status", "result"},
                 result_body("failed", "Vanto AI on this computer doesn't know the step paint.")},
        PassCase{"ClaimFailure", "run_command", kTrue, "auto",
                 [](WorkerTest& w) { w.service.set_override(Endpoint::Claim, answer(409)); }, {"call", "claim"},
                 std::nullopt},
        PassCase{"RunningPostFailure", "browser_read", json::object(), "auto",
                 [](WorkerTest& w) { w.service.set_override(Endpoint::Status, answer(500)); },
                 {"call", "claim", "review", "status"}, std::nullopt},
        PassCase{"NotPendingIsLeftAlone", "run_command", kTrue, "auto",
                 [](WorkerTest& w) {
                     Override o;
                     o.body = R"({"id":"c1","vanto":{"id":7},"name":"run_command","mode":"auto","status":"done"})";
                     w.service.set_override(Endpoint::Call, o);
                 },
                 {"call"}, std::nullopt}),
    [](const ::testing::TestParamInfo<PassCase>& p) { return std::string(p.param.title); });

TEST_F(WorkerTest, AStepThatCannotStartIsPostedFailedWithTheRunnersText) {
    add_call("c1", "run_command", json{{"command", "true"}, {"cwd", "/no/such/folder"}});
    handle_call(agent(), "c1");
    auto posted = all_results();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["status"], "failed");
    EXPECT_EQ(posted[0]["output"], "");
    EXPECT_EQ(posted[0]["summary"], "");
    EXPECT_NE(posted[0]["error"], "");
}

TEST_F(WorkerTest, AReview401ForgetsTheTokenAndItsFile) {
    { std::ofstream(data_dir / "device-token") << kToken; }
    add_call("c1", "run_command", kTrue);
    service.set_override(Endpoint::Review, answer(401));
    handle_call(agent(), "c1");
    EXPECT_EQ(token(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(data_dir / "device-token"));
    // Without a token the next id is not even fetched, and is let go again.
    add_call("c2", "run_command", kTrue);
    handle_call(agent(), "c2");
    EXPECT_EQ(trail(), (Trail{"call", "claim", "review"}));
    EXPECT_EQ(agent().with_inner([](AgentInner& i) { return i.in_hand; }), (std::set<std::string>{"c1"}));
}

// A 401 on the claim, the running report or the result: the token and its
// file are forgotten, the failure is written, and nothing more is sent.
TEST_F(WorkerTest, NotSignedInAfterTheFetchForgetsTheToken) {
    struct Case {
        Endpoint endpoint;
        Trail trail;
    };
    const Case cases[] = {{Endpoint::Claim, {"call", "claim"}},
                          {Endpoint::Status, {"call", "claim", "review", "status"}},
                          {Endpoint::Result, {"call", "claim", "review", "status", "result"}}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "c" + std::to_string(++n);
        SCOPED_TRACE(id);
        add_call(id, "browser_read", json::object());
        service.clear_requests();
        service.clear_overrides();
        service.set_override(c.endpoint, answer(401));
        agent().with_inner([](AgentInner& i) { i.token = kToken; });
        { std::ofstream(data_dir / "device-token") << kToken; }
        setenv("VANTO_AI_LOG", "", 1);
        ::testing::internal::CaptureStderr();
        handle_call(agent(), id);
        const std::string written = ::testing::internal::GetCapturedStderr();
        unsetenv("VANTO_AI_LOG");
        EXPECT_EQ(trail(), c.trail);
        EXPECT_TRUE(service.results().empty());
        EXPECT_EQ(token(), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(data_dir / "device-token"));
        EXPECT_THAT(written,
                    HasSubstr("[vanto-ai] step " + id + ": This computer is not signed in to Vanto AI any more.\n"));
    }
}

// Every request and line of a pass names the id the worker was given, even
// when the service's answer carries another.
TEST_F(WorkerTest, TheCallGoesByTheIdItWasAskedFor) {
    add_call("c1", "paint", json::object());
    Override other;
    other.body = R"({"id":"c9","vanto":{"id":7},"name":"paint","mode":"auto","status":"pending"})";
    other.times = 1;
    service.set_override(Endpoint::Call, other);
    setenv("VANTO_AI_LOG", "", 1);
    ::testing::internal::CaptureStderr();
    handle_call(agent(), "c1");
    const std::string written = ::testing::internal::GetCapturedStderr();
    unsetenv("VANTO_AI_LOG");
    for (const auto& r : service.requests()) EXPECT_THAT(r.path, HasSubstr("/c1")) << r.path;
    EXPECT_THAT(results_of("c1"),
                ElementsAre(result_body("failed", "Vanto AI on this computer doesn't know the step paint.")));
    EXPECT_THAT(written, ::testing::Not(HasSubstr("c9")));
    EXPECT_THAT(written, HasSubstr("[vanto-ai] step c1: allowed by the safety review: \n"));
}

TEST_F(WorkerTest, AFailedResultPostIsNotRetried) {
    add_call("c1", "browser_read", json::object());
    service.set_override(Endpoint::Result, answer(500));
    handle_call(agent(), "c1");
    EXPECT_EQ(trail(), (Trail{"call", "claim", "review", "status", "result"}));
    EXPECT_EQ(browser->steps().size(), 1u);
    EXPECT_TRUE(service.results().empty());
}

TEST_F(WorkerTest, RunningPostFailureRunsNothing) {
    add_call("c1", "browser_read", json::object());
    service.set_override(Endpoint::Status, answer(500));
    handle_call(agent(), "c1");
    EXPECT_TRUE(browser->steps().empty());
}

TEST_F(WorkerTest, TheReviewGetsEveryFindingAndTheElement) {
    add_call("c1", "browser_type", json{{"ref", 4}, {"text", "hello"}});
    browser->set_element(4, PageElement{"Text box “Search”", false});
    handle_call(agent(), "c1");
    auto reviews = service.requests_to(Endpoint::Review);
    ASSERT_EQ(reviews.size(), 1u);
    EXPECT_EQ(json::parse(reviews[0].body), (json{{"flags", {"the element is Text box “Search”"}}}));
    EXPECT_EQ(browser->inspected(), (std::vector<std::int64_t>{4}));
    ASSERT_EQ(browser->steps().size(), 1u);
    EXPECT_EQ(browser->steps()[0].first, "browser_type");
}

// The step accepts a ref written as text, so the review reads it the same way.
TEST_F(WorkerTest, ARefWrittenAsTextIsInspectedToo) {
    add_call("c1", "browser_click", json{{"ref", "[7]"}});
    handle_call(agent(), "c1");
    EXPECT_EQ(browser->inspected(), (std::vector<std::int64_t>{7}));
}

TEST_F(WorkerTest, DiagnosticLinesNeverHoldTypedText) {
    add_call("c1", "browser_type", json{{"ref", 3}, {"text", "hunter2"}});
    add_call("c2", "browser_read", json::object());
    setenv("VANTO_AI_LOG", "", 1);
    ::testing::internal::CaptureStderr();
    handle_call(agent(), "c1");
    service.set_override(Endpoint::Claim, answer(409, R"({"error":"This step has already been taken."})"));
    handle_call(agent(), "c2");
    const std::string written = ::testing::internal::GetCapturedStderr();
    unsetenv("VANTO_AI_LOG");
    EXPECT_EQ(written,
              "[vanto-ai] step c1: browser_type {\"ref\":3,\"text\":\"[typed text not logged]\"}\n"
              "[vanto-ai] step c1: allowed by the safety review: \n"
              "[vanto-ai] step c1: done Read\n"
              "[vanto-ai] step c2: browser_read {}\n"
              "[vanto-ai] step c2: This step has already been taken.\n");
}

// Ids and error texts from the service can't forge diagnostic lines: their
// control characters are written as escapes.
TEST_F(WorkerTest, ServiceTextsCannotStartALineOfTheirOwn) {
    Override listing;
    listing.body = R"({"calls":[{"id":"c1\n[vanto-ai] step c9: done","vanto":{"id":7},"name":"browser_read",)"
                   R"("mode":"auto","status":"pending"}]})";
    listing.times = 1;
    service.set_override(Endpoint::Calls, listing);
    add_call("c2", "browser_read", json::object());
    setenv("VANTO_AI_LOG", "", 1);
    ::testing::internal::CaptureStderr();
    sync_calls(agent());
    service.set_override(Endpoint::Claim, answer(409, R"({"error":"taken\r\n[vanto-ai] forged\u001b[2J"})"));
    handle_call(agent(), "c2");
    const std::string written = ::testing::internal::GetCapturedStderr();
    unsetenv("VANTO_AI_LOG");
    EXPECT_THAT(written, HasSubstr("[vanto-ai] step c1\\n[vanto-ai] step c9: done: "));
    EXPECT_THAT(written, HasSubstr("[vanto-ai] step c2: taken\\r\\n[vanto-ai] forged\\x1B[2J\n"));
    std::istringstream lines(written);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.rfind("[vanto-ai] step c", 0), 0u) << line;
    }
}

// ---- Manual mode and the approval wait ------------------------------------------

TEST_F(WorkerTest, CapitalManualGoesToApprovalAndRunsWhenApproved) {
    add_call("c1", "run_command", kTrue, "Manual");
    handle_in_background("c1");
    ASSERT_TRUE(eventually([&] { return approval_waiting(); }));
    auto request = read_pending_approval(agent().approvals).value();
    EXPECT_EQ(request.id, "c1");
    EXPECT_EQ(request.vanto, 7);
    EXPECT_EQ(request.vanto_title, "Trip planning");
    EXPECT_EQ(request.kind, "command");
    EXPECT_EQ(request.heading, os::kProfile.run_command_heading);
    EXPECT_EQ(request.detail, "true");
    EXPECT_EQ(request.facts, (Facts{{"Folder", "Your home folder"}, {"Stops after", "120 seconds"}}));
    EXPECT_TRUE(request.warnings.empty());
    EXPECT_TRUE(record_decision(agent().approvals, "c1", Decision::Approve));
    join_background();
    // No remote review for a call whose own mode is not auto.
    EXPECT_EQ(trail(), (Trail{"call", "claim", "status", "result"}));
    EXPECT_THAT(all_results(), ElementsAre(result_body("done", "", "Exit code: 0\n(no output)", "Exit code 0")));
    EXPECT_FALSE(approval_waiting());
}

TEST_F(WorkerTest, ManualShowsABlockingFindingAsAWarningAndRunsWhenApproved) {
    add_call("c1", "run_command", json{{"command", kEncodedTrue}}, "manual");
    handle_in_background("c1");
    ASSERT_TRUE(eventually([&] { return approval_waiting(); }));
    EXPECT_EQ(read_pending_approval(agent().approvals)->warnings,
              (std::vector<std::string>{"It runs hidden, encoded commands."}));
    record_decision(agent().approvals, "c1", Decision::Approve);
    join_background();
    EXPECT_EQ(trail(), (Trail{"call", "claim", "status", "result"}));
    EXPECT_THAT(all_results(), ElementsAre(result_body("done", "", "Exit code: 0\n(no output)", "Exit code 0")));
}

TEST_F(WorkerTest, PasswordFieldInManualIsAWarningAndDenyIsPosted) {
    add_call("c1", "browser_type", json{{"ref", 3}, {"text", "hunter2"}, {"submit", true}}, "manual");
    browser->set_element(3, PageElement{"Password box “Password”", true});
    handle_in_background("c1");
    ASSERT_TRUE(eventually([&] { return approval_waiting(); }));
    auto request = read_pending_approval(agent().approvals).value();
    EXPECT_EQ(request.kind, "browser");
    EXPECT_EQ(request.detail, "hunter2");
    EXPECT_EQ(request.facts, (Facts{{"Into", "Password box “Password”"}, {"Then", "Presses Enter"}}));
    EXPECT_EQ(request.warnings, (std::vector<std::string>{"It types into a password field."}));
    record_decision(agent().approvals, "c1", Decision::Deny);
    join_background();
    EXPECT_EQ(trail(), (Trail{"call", "claim", "result"}));
    EXPECT_THAT(all_results(), ElementsAre(result_body("denied", "You declined this step.")));
    EXPECT_TRUE(browser->steps().empty());
}

TEST_F(WorkerTest, AutoCallOfAManualVantoIsReviewedThenApproved) {
    inner.modes[7] = Mode::Manual;
    add_call("c1", "browser_read", json::object(), "auto");
    handle_in_background("c1");
    ASSERT_TRUE(eventually([&] { return approval_waiting(); }));
    record_decision(agent().approvals, "c1", Decision::Approve);
    join_background();
    EXPECT_EQ(trail(), (Trail{"call", "claim", "review", "status", "result"}));
    EXPECT_THAT(all_results(), ElementsAre(result_body("done", "", "page", "Read")));
}

TEST_F(WorkerTest, StopInTheApprovalWindowStopsTheVanto) {
    add_call("c1", "run_command", kTrue, "manual");
    handle_in_background("c1");
    ASSERT_TRUE(eventually([&] { return approval_waiting(); }));
    record_decision(agent().approvals, "c1", Decision::Stop);
    join_background();
    EXPECT_THAT(results_of("c1"), ElementsAre(result_body("cancelled", "Stopped.")));
    EXPECT_EQ(agent().with_inner([](AgentInner& i) { return i.stopped; }), (std::set<std::int64_t>{7}));
    ASSERT_TRUE(eventually([&] { return !service.stops().empty(); }));
    EXPECT_EQ(service.stops(), (std::vector<std::optional<std::int64_t>>{7}));
    EXPECT_TRUE(service.requests_to(Endpoint::Status).empty());
}

// The vanto marked stopped while its step waited: the approval alone does not
// run it; the second check posts it cancelled and reports nothing running.
TEST_F(WorkerTest, AStopMarkedDuringTheWaitIsSeenAfterTheApproval) {
    add_call("c1", "run_command", kTrue, "manual");
    handle_in_background("c1");
    ASSERT_TRUE(eventually([&] { return approval_waiting(); }));
    agent().with_inner([](AgentInner& i) { i.stopped.insert(7); });
    EXPECT_TRUE(record_decision(agent().approvals, "c1", Decision::Approve));
    join_background();
    EXPECT_EQ(trail(), (Trail{"call", "claim", "result"}));
    EXPECT_THAT(all_results(), ElementsAre(result_body("cancelled", "Stopped.")));
}

TEST_F(WorkerTest, NoAnswerInTimeIsDenied) {
    config->timings.approval = ApprovalTimings{150ms, 10ms, 60s};
    add_call("c1", "run_command", kTrue, "manual");
    handle_call(agent(), "c1");
    EXPECT_EQ(trail(), (Trail{"call", "claim", "result"}));
    EXPECT_THAT(all_results(), ElementsAre(result_body("denied", "No one approved this step in time.")));
    EXPECT_FALSE(approval_waiting());
}

TEST_F(WorkerTest, ACallThatEndsElsewhereDuringTheWaitPostsNothing) {
    config->timings.approval = ApprovalTimings{20s, 10ms, 20ms};
    add_call("c1", "run_command", kTrue, "manual");
    // The service keeps the step waiting at first ...
    Override waiting;
    waiting.body = R"({"id":"c1","vanto":{"id":7},"name":"run_command","mode":"manual","status":"awaiting_approval"})";
    setenv("VANTO_AI_LOG", "", 1);
    ::testing::internal::CaptureStderr();
    handle_in_background("c1");
    ASSERT_TRUE(eventually([&] { return approval_waiting(); }));
    service.set_override(Endpoint::Call, waiting);
    ASSERT_TRUE(eventually([&] { return service.requests_to(Endpoint::Call).size() >= 3; }));
    EXPECT_TRUE(approval_waiting());
    // ... then it is cancelled on the service.
    Override ended = waiting;
    ended.body = R"({"id":"c1","vanto":{"id":7},"name":"run_command","mode":"manual","status":"cancelled"})";
    service.set_override(Endpoint::Call, ended);
    join_background();
    const std::string written = ::testing::internal::GetCapturedStderr();
    unsetenv("VANTO_AI_LOG");
    EXPECT_THAT(written, HasSubstr("[vanto-ai] step c1: ended elsewhere while waiting for approval\n"));
    EXPECT_TRUE(all_results().empty());
    for (const auto& name : trail()) EXPECT_TRUE(name == "call" || name == "claim") << name;
    EXPECT_FALSE(approval_waiting());
    EXPECT_FALSE(shell->window("approval")->visible());
}

// The service's own answers while the step waits (no override): the claimed
// call reads as waiting for the person, so the wait goes on through several
// re-reads; a stop sent to the service from elsewhere ends it there.
TEST_F(WorkerTest, TheServiceKeepsAClaimedCallWaitingThroughReReads) {
    struct Case {
        const char* id;
        bool stop_on_the_service;
        Trail trail_end;
        std::vector<json> results;
    };
    const std::vector<Case> cases = {
        {"approved-after-several-re-reads", false, {"status", "result"},
         {result_body("done", "", "Exit code: 0\n(no output)", "Exit code 0")}},
        // The stop comes from another client, so it can land before or after
        // the worker's last read is recorded: only the worker's own requests count.
        {"stopped-on-the-service-while-waiting", true, {"call"}, {}},
    };
    config->timings.approval = ApprovalTimings{20s, 10ms, 20ms};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        service.clear_requests();
        add_call(c.id, "run_command", kTrue, "manual");
        background_done.store(false);
        handle_in_background(c.id);
        ASSERT_TRUE(eventually([&] { return service.requests_to(Endpoint::Call).size() >= 5; }));
        EXPECT_EQ(service.call(c.id)->at("status"), "awaiting_approval");
        EXPECT_TRUE(approval_waiting());
        if (c.stop_on_the_service) {
            auto elsewhere = make_api_client(service.base_url(), kToken);
            ASSERT_TRUE(stop_calls(elsewhere, 7).ok());
        } else {
            EXPECT_TRUE(record_decision(agent().approvals, c.id, Decision::Approve));
        }
        join_background();
        Trail seen = trail();
        const auto stops = std::count(seen.begin(), seen.end(), "stop");
        EXPECT_EQ(stops, c.stop_on_the_service ? 1 : 0);
        seen.erase(std::remove(seen.begin(), seen.end(), "stop"), seen.end());
        ASSERT_GE(seen.size(), 2 + c.trail_end.size());
        EXPECT_EQ((Trail{seen[0], seen[1]}), (Trail{"call", "claim"}));
        EXPECT_EQ(Trail(seen.end() - c.trail_end.size(), seen.end()), c.trail_end);
        for (auto it = seen.begin() + 2; it != seen.end() - c.trail_end.size(); ++it) EXPECT_EQ(*it, "call");
        EXPECT_EQ(results_of(c.id), c.results);
        EXPECT_FALSE(approval_waiting());
    }
}

// ---- Stopping -----------------------------------------------------------------

TEST_F(WorkerTest, StopWhileACommandRunsPostsCancelledWithTheRunnersText) {
    add_call("c1", "run_command", json{{"command", "sleep 30"}});
    handle_in_background("c1");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> guard(agent().running_lock);
        return agent().running.has_value();
    }));
    stop_steps(agent(), 7);
    join_background();
    EXPECT_THAT(results_of("c1"), ElementsAre(result_body("cancelled", "Stopped.",
                                                          "Stopped by the person before it finished.\n(no output)",
                                                          "Stopped")));
    ASSERT_TRUE(eventually([&] { return !service.stops().empty(); }));
    EXPECT_EQ(service.stops(), (std::vector<std::optional<std::int64_t>>{7}));
    std::lock_guard<std::mutex> guard(agent().running_lock);
    EXPECT_FALSE(agent().running.has_value());
}

TEST_F(WorkerTest, StopForOneVantoLeavesAnothersStep) {
    add_call("c1", "run_command", json{{"command", "sleep 0.3"}});
    handle_in_background("c1");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> guard(agent().running_lock);
        return agent().running.has_value();
    }));
    stop_steps(agent(), 8);
    join_background();
    EXPECT_EQ(results_of("c1").at(0)["status"], "done");
}

TEST_F(WorkerTest, StopForAllVantosMarksEveryKnownVanto) {
    inner.activity[7] = clock->now();
    inner.modes[9] = Mode::Auto;
    stop_steps(agent(), std::nullopt);
    EXPECT_EQ(agent().with_inner([](AgentInner& i) { return i.stopped; }), (std::set<std::int64_t>{7, 9}));
    ASSERT_TRUE(eventually([&] { return !service.stops().empty(); }));
    EXPECT_EQ(service.stops(), (std::vector<std::optional<std::int64_t>>{std::nullopt}));
    add_call("c9", "run_command", kTrue, "auto", 9);
    handle_call(agent(), "c9");
    EXPECT_THAT(results_of("c9"), ElementsAre(result_body("cancelled", "Stopped.")));
}

TEST_F(WorkerTest, StopForAllStopsAWaitingApproval) {
    add_call("c1", "run_command", kTrue, "manual");
    handle_in_background("c1");
    ASSERT_TRUE(eventually([&] { return approval_waiting(); }));
    stop_steps(agent(), std::nullopt);
    join_background();
    EXPECT_THAT(results_of("c1"), ElementsAre(result_body("cancelled", "Stopped.")));
}

TEST_F(WorkerTest, StopWithoutATokenSendsNothing) {
    inner.token.reset();
    stop_steps(agent(), 7);
    EXPECT_EQ(agent().with_inner([](AgentInner& i) { return i.stopped; }), (std::set<std::int64_t>{7}));
    EXPECT_TRUE(service.requests().empty());
}

// ---- The channel: relays and listings ---------------------------------------------

TEST_F(WorkerTest, AnIdRelayedTwiceIsTakenUpOnce) {
    add_call("c1", "browser_read", json::object());
    start_loop();
    agent().worker.send(std::string("c1"));
    agent().worker.send(std::string("c1"));
    finish_loop();
    EXPECT_EQ(trail(), (Trail{"call", "claim", "review", "status", "result"}));
    EXPECT_EQ(all_results().size(), 1u);
}

TEST_F(WorkerTest, AFailedFetchLetsTheIdBeRelayedAgain) {
    add_call("c1", "browser_read", json::object());
    Override once = answer(500);
    once.times = 1;
    service.set_override(Endpoint::Call, once);
    start_loop();
    agent().worker.send(std::string("c1"));
    agent().worker.send(std::string("c1"));
    finish_loop();
    EXPECT_EQ(trail(), (Trail{"call", "call", "claim", "review", "status", "result"}));
    EXPECT_THAT(all_results(), ElementsAre(result_body("done", "", "page", "Read")));
}

TEST_F(WorkerTest, AListedCallThatIsNotPendingIsFetchedOnceOnly) {
    add_call("c1", "browser_read", json::object());
    Override claimed;
    claimed.body = R"({"id":"c1","vanto":{"id":7},"name":"browser_read","mode":"auto","status":"claimed"})";
    service.set_override(Endpoint::Call, claimed);
    start_loop();
    agent().worker.send(SyncRequest{});
    agent().worker.send(SyncRequest{});
    finish_loop();
    EXPECT_EQ(trail(), (Trail{"calls", "call", "calls"}));
}

TEST_F(WorkerTest, ASyncRequestClearsTheFlagAndHandlesEveryListedCall) {
    add_call("c1", "browser_read", json::object());
    add_call("c2", "paint", json::object());
    start_loop();
    EXPECT_TRUE(send_sync_request(agent()));
    finish_loop();
    EXPECT_FALSE(agent().sync_pending.load());
    EXPECT_EQ(results_of("c1").at(0)["status"], "done");
    EXPECT_EQ(results_of("c2").at(0)["status"], "failed");
}

TEST_F(WorkerTest, WithoutATokenNothingIsSentAndIdsAreLetGo) {
    inner.token.reset();
    add_call("c1", "browser_read", json::object());
    start_loop();
    agent().worker.send(SyncRequest{});
    agent().worker.send(std::string("c1"));
    finish_loop();
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(agent().with_inner([](AgentInner& i) { return i.in_hand.empty(); }));
}

TEST_F(WorkerTest, ListingAnswered401ForgetsTheToken) {
    service.set_override(Endpoint::Calls, answer(401));
    sync_calls(agent());
    EXPECT_EQ(token(), std::nullopt);
    EXPECT_EQ(trail(), (Trail{"calls"}));
}

TEST_F(WorkerTest, ActivityIsSetWhenACallIsTakenUp) {
    add_call("c1", "paint", json::object(), "auto", 12);
    handle_call(agent(), "c1");
    EXPECT_EQ(agent().with_inner([](AgentInner& i) { return i.activity.count(12); }), 1u);
}

// ---- The sync ticker -------------------------------------------------------------

TEST_F(WorkerTest, TheTickerAsksOnlyWhileSignedInAndInsideTheWindow) {
    auto manual = std::make_shared<runtime::ManualClock>();
    clock = manual.get();
    manual_clock = manual;
    Agent& a = agent();
    EXPECT_FALSE(sync_tick(a));  // no window yet
    a.with_inner([&](AgentInner& i) { i.sync_until = manual->now() + 1s; });
    a.with_inner([](AgentInner& i) { i.token.reset(); });
    EXPECT_FALSE(sync_tick(a));  // no token
    a.with_inner([](AgentInner& i) { i.token = kToken; });
    EXPECT_TRUE(sync_tick(a));
    EXPECT_FALSE(sync_tick(a));  // one is already waiting
    EXPECT_FALSE(sync_tick(a));
    a.sync_pending.store(false);  // the worker took it
    manual->advance(1s);
    EXPECT_FALSE(sync_tick(a));  // the window has closed: now is not before its end
    int queued = 0;
    while (receiver.try_recv()) ++queued;
    EXPECT_EQ(queued, 1);
}

TEST_F(WorkerTest, TheTickerThreadQueuesAtMostOneSyncRequest) {
    Agent& a = agent();
    extend_sync_window(a);
    {
        std::jthread ticker([app = shell->handle()](std::stop_token stop) { sync_ticker_thread(app, stop); });
        ASSERT_TRUE(eventually([&] { return a.sync_pending.load(); }));
        std::this_thread::sleep_for(60ms);  // many more periods pass
    }
    int queued = 0;
    while (auto message = receiver.try_recv()) {
        EXPECT_TRUE(std::holds_alternative<SyncRequest>(*message));
        ++queued;
    }
    EXPECT_EQ(queued, 1);
}

// ---- Pure pieces -------------------------------------------------------------------

TEST(CallMode, OnlyExactChatAndAutoAreNotManual) {
    EXPECT_EQ(call_mode("chat"), Mode::Chat);
    EXPECT_EQ(call_mode("auto"), Mode::Auto);
    for (const char* text : {"manual", "Manual", "", "Auto", " auto", "chat ", "other"})
        EXPECT_EQ(call_mode(text), Mode::Manual) << text;
}

TEST(StepDiagnostic, TypedTextIsNeverWritten) {
    Call call{"c1", {7, "Trip"}, "browser_type", json{{"ref", 3}, {"text", "hunter2"}, {"submit", true}}, "auto",
              "pending"};
    const std::string line = step_taken_diagnostic(call);
    EXPECT_EQ(line, R"(step c1: browser_type {"ref":3,"submit":true,"text":"[typed text not logged]"})");
    EXPECT_THAT(line, ::testing::Not(HasSubstr("hunter2")));
    call.name = "run_command";
    call.arguments = json{{"command", "ls -la"}};
    EXPECT_EQ(step_taken_diagnostic(call), R"(step c1: run_command {"command":"ls -la"})");
}

Call make_call(std::string name, json arguments) {
    return Call{"c1", {7, "Trip"}, std::move(name), std::move(arguments), "manual", "pending"};
}

TEST(ApprovalRequestBuilder, CommandFacts) {
    struct Case {
        json timeout;  // null: absent
        const char* shown;
    };
    for (const Case& c : {Case{0, "1 seconds"}, Case{5000, "600 seconds"}, Case{600, "600 seconds"},
                          Case{45, "45 seconds"}, Case{-5, "120 seconds"}, Case{2.5, "120 seconds"},
                          Case{"30", "120 seconds"}, Case{json(), "120 seconds"}}) {
        json args{{"command", "ls"}};
        if (!c.timeout.is_null()) args["timeout_seconds"] = c.timeout;
        auto request = build_approval_request(make_call("run_command", args), {}, std::nullopt, std::nullopt);
        EXPECT_EQ(request.facts.at(1), (std::pair<std::string, std::string>{"Stops after", c.shown})) << c.timeout;
    }
    auto with_cwd =
        build_approval_request(make_call("run_command", {{"command", "ls"}, {"cwd", "src"}}), {}, std::nullopt,
                               std::filesystem::path("/home/ada/site"));
    EXPECT_EQ(with_cwd.facts.at(0).second, "src");
    auto project = build_approval_request(make_call("run_command", {{"command", "ls"}, {"cwd", ""}}), {},
                                          std::nullopt, std::filesystem::path("/home/ada/site"));
    EXPECT_EQ(project.facts.at(0).second, "/home/ada/site (project folder)");
    auto home = build_approval_request(make_call("run_command", {{"command", 12}}), {}, std::nullopt, std::nullopt);
    EXPECT_EQ(home.facts.at(0).second, "Your home folder");
    EXPECT_EQ(home.detail, "");
}

TEST(ApprovalRequestBuilder, HeadingComesFromThePlatformProfile) {
    auto call = make_call("run_command", {{"command", "dir"}});
    EXPECT_EQ(build_approval_request(call, {}, std::nullopt, std::nullopt, os::kLinuxProfile).heading,
              "Vanto AI wants to run a command in the shell");
    EXPECT_EQ(build_approval_request(call, {}, std::nullopt, std::nullopt, os::kWindowsProfile).heading,
              "Vanto AI wants to run a command in Command Prompt");
}

TEST(ApprovalRequestBuilder, BrowserSteps) {
    struct Case {
        const char* name;
        json args;
        std::optional<PageElement> element;
        const char* kind;
        const char* heading;
        const char* detail;
        Facts facts;
    };
    const PageElement link{"Link “Next”", false};
    const Case cases[] = {
        // The address the browser really opens, with its host on a line of its own.
        {"browser_open", {{"url", "example.com"}}, std::nullopt, "browser",
         "Vanto AI wants to open a page in its browser", "https://example.com/", {{"Host", "example.com"}}},
        // Line breaks vanish in the parser and the text before '@' is user info:
        // the shown host is the one that opens.
        {"browser_open", {{"url", "https://accounts.example" + std::string(30, '\n') + "@127.0.0.1:8080/page.html"}},
         std::nullopt, "browser", "Vanto AI wants to open a page in its browser",
         "https://accounts.example@127.0.0.1:8080/page.html",
         {{"Host", "127.0.0.1:8080"}, {"User info", "accounts.example"}}},
        {"browser_open", {{"url", "http://a%20b:p%40ss@Example.COM:80/x\ty"}}, std::nullopt, "browser",
         "Vanto AI wants to open a page in its browser", "http://a%20b:p%40ss@example.com/xy",
         {{"Host", "example.com"}, {"User info", "a%20b:p%40ss"}}},
        // What the browser refuses is shown as written (the review's finding says why).
        {"browser_open", {{"url", "javascript:alert(1)\n"}}, std::nullopt, "browser",
         "Vanto AI wants to open a page in its browser", "javascript:alert(1)\n", {}},
        {"browser_open", {{"url", 5}}, std::nullopt, "browser", "Vanto AI wants to open a page in its browser", "", {}},
        {"browser_read", json::object(), std::nullopt, "browser", "Vanto AI wants to read the page open in its browser",
         "", {}},
        {"browser_click", {{"ref", 12}}, link, "browser", "Vanto AI wants to click on the page in its browser",
         "Link “Next”", {}},
        {"browser_click", {{"ref", 12}}, std::nullopt, "browser", "Vanto AI wants to click on the page in its browser",
         "Element [12]", {}},
        {"browser_click", {{"ref", "7"}}, std::nullopt, "browser",
         "Vanto AI wants to click on the page in its browser", "Element [\"7\"]", {}},
        {"browser_click", json::object(), std::nullopt, "browser",
         "Vanto AI wants to click on the page in its browser", "Element [null]", {}},
        {"browser_type", {{"ref", 2}, {"text", "hi"}, {"submit", "true"}}, link, "browser",
         "Vanto AI wants to type on the page in its browser", "hi", {{"Into", "Link “Next”"}}},
        {"browser_type", {{"ref", 2}, {"submit", true}}, std::nullopt, "browser",
         "Vanto AI wants to type on the page in its browser", "", {{"Then", "Presses Enter"}}},
        {"browser_scroll", {{"direction", "down"}}, std::nullopt, "browser",
         "Vanto AI wants to scroll the page in its browser", "", {}},
        {"browser_back", json::object(), std::nullopt, "browser", "Vanto AI wants to go back a page in its browser", "",
         {}},
        {"browser_zoom", {{"level", 2}}, std::nullopt, "command", "Vanto AI wants to take a step (browser_zoom)",
         R"({"level":2})", {}},
        {"paint", {{"colour", "red"}, {"area", 1}}, std::nullopt, "command", "Vanto AI wants to take a step (paint)",
         R"({"area":1,"colour":"red"})", {}},
    };
    for (const Case& c : cases) {
        auto request = build_approval_request(make_call(c.name, c.args), {}, c.element, std::nullopt);
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        EXPECT_EQ(request.id, "c1");
        EXPECT_EQ(request.vanto, 7);
        EXPECT_EQ(request.vanto_title, "Trip");
        EXPECT_EQ(request.kind, c.kind);
        EXPECT_EQ(request.heading, c.heading);
        EXPECT_EQ(request.detail, c.detail);
        EXPECT_EQ(request.facts, c.facts);
    }
}

TEST(ApprovalRequestBuilder, WarningsAreEveryFindingAsASentence) {
    auto request = build_approval_request(make_call("run_command", {{"command", "ls"}}),
                                          {SafetyConcern{"deletes files and folders", true},
                                           SafetyConcern{"sends data to another computer", false}},
                                          std::nullopt, std::nullopt);
    EXPECT_EQ(request.warnings,
              (std::vector<std::string>{"It deletes files and folders.", "It sends data to another computer."}));
}

// ---- Start-up --------------------------------------------------------------------------

struct SetupTest : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(service.start().ok());
        auto made = FakeShell::create();
        ASSERT_TRUE(made.ok());
        shell = made.value();
        base = make_temp_dir();
        options.bundle_id = "ai.vanto.test";
        options.data_base = [dir = base] { return Result<std::filesystem::path>(dir); };
        // The ticker of these agents lives on after the test; keep it quiet.
        options.timings.sync_period = std::chrono::hours(1);
    }
    void TearDown() override {
        service.stop();
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }
    DevService service;
    std::shared_ptr<FakeShell> shell;
    std::filesystem::path base;
    AgentSetupOptions options;
};

TEST_F(SetupTest, BuildsTheAgentFromTheStoredFilesAndSyncsAtOnce) {
    service.add_account(Account{kToken});
    const auto folder = base / options.bundle_id;
    std::filesystem::create_directories(folder);
    { std::ofstream(folder / "settings.json") << R"({"default_mode": "manual", "folders": {"7": "/home/ada/site"}})"; }
    { std::ofstream(folder / "device-token") << "  " << kToken << "\n"; }
    ASSERT_TRUE(agent_setup(shell->handle(), *endpoints_of(service), options).ok());

    auto agent = shell->handle().state().get<Agent>();
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->data_dir, folder);
    wait_for_stored_token(*agent);  // the token is read off the main thread
    agent->with_inner([&](AgentInner& i) {
        EXPECT_EQ(i.token, std::optional<std::string>(kToken));
        EXPECT_EQ(i.default_mode, Mode::Manual);
        EXPECT_EQ(i.folders.at(7), std::filesystem::path("/home/ada/site"));
        ASSERT_TRUE(i.sync_until.has_value());
        EXPECT_GT(*i.sync_until, runtime::steady_clock().now() + 1100s);
    });
    // The first sync request reaches the worker, which lists the calls.
    EXPECT_TRUE(eventually([&] { return !service.requests_to(Endpoint::Calls).empty(); }));
    EXPECT_EQ(agent->endpoints->web_app.href(), service.base_url());
    EXPECT_EQ(shell->handle().state().get<WorkerConfig>()->timings.sync_period, std::chrono::hours(1));
}

TEST_F(SetupTest, WithoutStoredFilesTheDefaultsHoldAndNothingIsSent) {
    ASSERT_TRUE(agent_setup(shell->handle(), *endpoints_of(service), options).ok());
    auto agent = shell->handle().state().get<Agent>();
    ASSERT_TRUE(agent);
    EXPECT_TRUE(std::filesystem::is_directory(base / options.bundle_id));
    agent->with_inner([](AgentInner& i) {
        EXPECT_EQ(i.token, std::nullopt);
        EXPECT_EQ(i.default_mode, Mode::Auto);
        EXPECT_TRUE(i.folders.empty());
    });
    // The worker takes the first sync request and finds no client.
    EXPECT_TRUE(eventually([&] { return !agent->sync_pending.load(); }));
    EXPECT_TRUE(service.requests().empty());
}

// The data folder is the person's alone: made owner-only with the parents it
// makes, and narrowed when found wider; folders above it that were already
// there (~/.config) are left as they are.
TEST_F(SetupTest, TheDataFolderIsOwnerOnly) {
    auto mode_of = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
    };
    const mode_t umask_before = ::umask(022);
    ::chmod(base.c_str(), 0755);
    std::filesystem::create_directories(base / "wide" / options.bundle_id);
    ::chmod((base / "wide" / options.bundle_id).c_str(), 0777);
    struct Case {
        std::filesystem::path data_base;
        std::vector<std::filesystem::path> owner_only;  // besides the data folder
    } cases[] = {
        {base / "new" / "config", {base / "new", base / "new" / "config"}},
        {base / "wide", {}},
    };
    for (const auto& c : cases) {
        auto fresh = FakeShell::create();
        ASSERT_TRUE(fresh.ok());
        options.data_base = [dir = c.data_base] { return Result<std::filesystem::path>(dir); };
        ASSERT_TRUE(agent_setup(fresh.value()->handle(), *endpoints_of(service), options).ok()) << c.data_base;
        EXPECT_EQ(mode_of(c.data_base / options.bundle_id), 0700u) << c.data_base;
        for (const auto& made : c.owner_only) EXPECT_EQ(mode_of(made), 0700u) << made;
    }
    ::umask(umask_before);
    EXPECT_EQ(mode_of(base), 0755u) << "a folder that was there is not ours to narrow";
    EXPECT_EQ(mode_of(base / "wide"), 0755u);
}

// FIFOs in place of both stored files: start-up goes on with the defaults and
// no token, and the token read is over (not merely given up).
TEST_F(SetupTest, FifosInPlaceOfTheStoredFilesHoldNothingUp) {
    const auto folder = base / options.bundle_id;
    std::filesystem::create_directories(folder);
    for (const char* name : {"settings.json", "device-token"}) ::mkfifo((folder / name).c_str(), 0600);
    auto setup =
        std::async(std::launch::async, [&] { return agent_setup(shell->handle(), *endpoints_of(service), options); });
    if (setup.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "set-up waits on the FIFO";
        const int fd = ::open((folder / "settings.json").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    ASSERT_TRUE(setup.get().ok());
    auto agent = shell->handle().state().get<Agent>();
    ASSERT_TRUE(agent);
    auto read = shell->handle().state().get<StoredTokenRead>();
    ASSERT_TRUE(read);
    const bool over = eventually([&] { return read->finished(); });
    if (!over) {
        const int fd = ::open((folder / "device-token").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    EXPECT_TRUE(over) << "the token read waits on the FIFO";
    agent->with_inner([](AgentInner& i) {
        EXPECT_EQ(i.token, std::nullopt);
        EXPECT_EQ(i.default_mode, Mode::Auto);
    });
}

TEST_F(SetupTest, FailsWhenTheDataFolderCannotBeFoundOrMade) {
    options.data_base = [] { return Result<std::filesystem::path>(make_error(std::string("no home folder"))); };
    auto unresolved = agent_setup(shell->handle(), *endpoints_of(service), options);
    ASSERT_FALSE(unresolved.ok());
    EXPECT_EQ(unresolved.error(), "no home folder");

    { std::ofstream(base / "blocker") << "a file"; }
    options.data_base = [dir = base / "blocker"] { return Result<std::filesystem::path>(dir); };
    auto uncreatable = agent_setup(shell->handle(), *endpoints_of(service), options);
    ASSERT_FALSE(uncreatable.ok());
    EXPECT_FALSE(uncreatable.error().empty());
    EXPECT_EQ(shell->handle().state().get<Agent>(), nullptr);
}

}  // namespace
}  // namespace vanto_ai::agent
