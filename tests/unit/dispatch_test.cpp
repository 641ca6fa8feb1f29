// label: tsan
// The page command dispatch through the fake shell's real permission check,
// with the generated configuration's manifest and capabilities and the main
// window's runtime grant: argument types and order, the answer text of every
// command, task commands on the run time, and who may call what.
#include "dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/commands.h"
#include "agent/signin.h"
#include "app_config.h"
#include "endpoints/endpoints.h"
#include "fixtures/devservice/devservice.h"
#include "platform/runtime/runtime.h"
#include "platform/url/url.h"
#include "support/fake_shell.h"
#include "support/paths.h"
#include "updates/updates.h"

namespace vanto_ai {
namespace {

namespace fs = std::filesystem;
using agent::Agent;
using agent::AgentInner;
using agent::AgentMessage;
using nlohmann::json;
using testing::FakeShell;
using testing::InvokeOutcome;
using namespace std::chrono_literals;

// Used both as the dev service account and as the agent's token; a test that sets inner.token to
// it sees "linked":true.
constexpr char kToken[] = "dispatch-token";
constexpr char kWebAppOrigin[] = "https://app.vanto.ai";
// origin_of gives this origin to the approval window and the web app origin to every other window.
constexpr char kLocalOrigin[] = "vanto-ai://localhost";
// The exact agent_state text when nothing is set: no token, auto modes and nothing busy. Answers
// are compared as text, so key order and spacing matter.
constexpr char kIdleStatus[] = R"({"mode":"auto","default_mode":"auto","linked":false,"platform":"linux","busy":false})";

const AppConfig& app_config() {
    // Loaded once per process. A load failure is reported in whichever test first asks, and an
    // empty config is returned so that later checks fail rather than crash.
    static const AppConfig config = [] {
        auto loaded = load_app_config();
        EXPECT_TRUE(loaded.ok());
        return loaded.ok() ? loaded.value() : AppConfig{};
    }();
    return config;
}

// The text a refused argument produces: the key, the command and a reason. missing() wraps the
// missing-key reason in the same form.
std::string invalid(const std::string& key, const std::string& command, const std::string& reason) {
    return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}
std::string missing(const std::string& key, const std::string& command) {
    return invalid(key, command, "command " + command + " missing required key " + key);
}
// The page's text of a rejection: the error as a JSON string.
std::string rejected(const std::string& text) { return json(text).dump(); }

// A gate the blocking pool can be held at.
struct Gate {
    // A single mutex and condition variable serve both directions: pass() announces entry and
    // waits for open, and wait_entered() waits for that entry.
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    // Runs on a pool thread and keeps it occupied until release().
    void pass() {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void wait_entered() {
        std::unique_lock lock(mutex);
        // This wait is bounded at 30 s, so a task that never starts fails the test's checks
        // instead of hanging it.
        cv.wait_for(lock, 30s, [&] { return entered; });
    }
    // Can be called more than once. TearDown calls it so that a thread still held at the end of a
    // test is let go before the service stops.
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

struct DispatchTest : ::testing::Test {
    void SetUp() override {
        // Each test gets its own started service with one account for kToken.
        ASSERT_TRUE(service.start().ok());
        service.add_account(devservice::Account{kToken});
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // One output folder per test name, emptied first, so a settings.json from an earlier run
        // cannot affect checks such as the one in the first dispatch test.
        dir = vanto_ai::testing::test_output_dir() / "dispatch" / info->name();
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        // Releases the gate first, so the held pool thread can finish before anything is torn
        // down.
        if (gate) gate->release();
        service.stop();
    }

    // The application as the program builds it: the configuration's manifest
    // and capabilities, the dispatcher, a run time in the registry (unless
    // none), then setup's runtime grant for the main window.
    void build(std::shared_ptr<runtime::Runtime> rt, std::vector<shell::Capability> extra = {},
               const std::function<void(shell::StateRegistry&)>& put_state = {}) {
        shell::AppBuilder builder;
        // Runs before the run time is put in the registry, so a test can add state such as the
        // update objects.
        if (put_state) put_state(builder.state());
        auto capabilities = shell_capabilities(app_config());
        // Extra grants are appended after the configuration's own, for tests that add a grant the
        // program never makes.
        capabilities.insert(capabilities.end(), extra.begin(), extra.end());
        builder.permissions(shell_manifest(app_config())).capabilities(std::move(capabilities));
        builder.invoke_handler(invoke_handler);
        // A null run time leaves the registry without one, which the no-run-time test relies on.
        if (rt) builder.state().put(rt);
        auto made = FakeShell::create(std::move(builder));
        ASSERT_TRUE(made.ok()) << made.error();
        shell = made.value();
        auto web_app = url::parse(std::string(kWebAppOrigin) + "/");
        ASSERT_TRUE(web_app);
        // The grant allows page commands only for the main window, and only from pages matching
        // the web app's origin pattern.
        ASSERT_TRUE(shell->handle()
                        .add_capability({"vanto-ai-page", {"main"}, false, {origin_pattern(*web_app)},
                                         {"allow-page-commands"}})
                        .ok());
        // All four windows load the same embedded page. The origin each call claims comes from
        // origin_of or the test case, not from this content.
        for (const char* label : {"main", "approval", "agent-browser", "signin"}) {
            shell::WindowConfig config;
            config.label = label;
            config.content = shell::WindowContent::embedded("index.html");
            ASSERT_TRUE(shell->handle().build_window(config).ok());
        }
    }
    void build() { build(std::make_shared<runtime::Runtime>(runtime::Runtime::Sizes{2, 4})); }

    // The Agent, built on first use so a test can set its state first. Its own
    // handle is empty: the shell's registry owns it and is freed after the test.
    Agent& agent() {
        if (!agent_) {
            // Both endpoints point at the dev service, so any request the agent makes reaches the
            // fake service.
            auto web_app = url::parse(service.base_url());
            auto [tx, rx] = agent::make_channel<AgentMessage>();
            // The receiver is kept so that tests can read what the commands queued for the agent.
            queue = std::move(rx);
            agent_ = std::make_shared<Agent>(shell::AppHandle(), std::move(tx),
                                             std::make_shared<const Endpoints>(Endpoints{*web_app, *web_app}), dir,
                                             inner);
            // Dispatch finds the Agent through the shell's registry; without this, commands answer
            // with the no-agent text.
            shell->handle().state().put(agent_);
        }
        return *agent_;
    }

    std::optional<std::string> origin_of(const std::string& label) const {
        return label == "approval" ? kLocalOrigin : kWebAppOrigin;
    }
    // A page call with its arguments as the page wrote them (JSON text).
    InvokeOutcome call(const std::string& label, const std::string& command, const std::string& args = "{}") {
        // Waits up to 30 s. A missing answer is reported and replaced by an unresolved "(no
        // answer)" outcome, so the checks that follow fail instead of crashing.
        auto out = shell->invoke(label, origin_of(label), command, json::parse(args), 30s);
        EXPECT_TRUE(out) << command << " " << args << " got no answer";
        return out.value_or(InvokeOutcome{false, nullptr, "(no answer)"});
    }
    InvokeOutcome page(const std::string& command, const std::string& args = "{}") { return call("main", command, args); }

    // A fresh service per test, started in SetUp and stopped in TearDown.
    devservice::DevService service;
    fs::path dir;
    std::shared_ptr<FakeShell> shell;
    AgentInner inner;
    std::shared_ptr<Agent> agent_;
    agent::Receiver<AgentMessage> queue;
    // Set only by tests that hold the blocking pool; TearDown releases it.
    std::shared_ptr<Gate> gate;
};

TEST_F(DispatchTest, ArgumentsAreReadInOrderWithTheirTypes) {
    build();
    agent();
    struct Case {
        const char* label;
        const char* command;
        std::string args;
        std::string answer;  // the page's text of the answer
        bool resolved;
    };
    // The refusal text quotes at most 64 characters of a string, followed by an ellipsis. The 100
    // x's come back as 64 x's plus the UTF-8 bytes of "…".
    const std::string long_text(100, 'x');
    // Arguments count as absent when they are null, non-object or unknown keys. Keys are read in
    // each command's order and the first bad one is named, which is why an invalid vanto is
    // reported before a missing mode.
    const Case cases[] = {
        // Optional integers: absent and null are none; extra keys are ignored.
        {"main", "agent_state", "{}", kIdleStatus, true},
        {"main", "agent_state", R"({"vanto":null})", kIdleStatus, true},
        {"main", "agent_state", R"({"vanto":-5})", kIdleStatus, true},
        {"main", "agent_state", R"({"vanto":-9223372036854775808})", kIdleStatus, true},
        {"main", "agent_state", R"({"vanto":9223372036854775807})", kIdleStatus, true},
        {"main", "agent_state", R"({"vanto":7,"mode":5,"extra":[1,{"a":2}]})", kIdleStatus, true},
        {"main", "agent_state", "null", kIdleStatus, true},
        {"main", "agent_state", "[7]", kIdleStatus, true},
        // Integers: no fraction, no exponent, no text, within the signed 64-bit range.
        {"main", "agent_state", R"({"vanto":"7"})",
         rejected(invalid("vanto", "agent_state", R"(invalid type: string "7", expected i64)")), false},
        {"main", "agent_state", R"({"vanto":1.0})",
         rejected(invalid("vanto", "agent_state", "invalid type: floating point `1.0`, expected i64")), false},
        {"main", "agent_state", R"({"vanto":1e3})",
         rejected(invalid("vanto", "agent_state", "invalid type: floating point `1000.0`, expected i64")), false},
        {"main", "agent_state", R"({"vanto":12.5})",
         rejected(invalid("vanto", "agent_state", "invalid type: floating point `12.5`, expected i64")), false},
        {"main", "agent_state", R"({"vanto":9223372036854775808})",
         rejected(invalid("vanto", "agent_state", "invalid value: integer `9223372036854775808`, expected i64")),
         false},
        {"main", "agent_state", R"({"vanto":true})",
         rejected(invalid("vanto", "agent_state", "invalid type: boolean `true`, expected i64")), false},
        {"main", "agent_state", R"({"vanto":[7]})",
         rejected(invalid("vanto", "agent_state", "invalid type: sequence, expected i64")), false},
        {"main", "agent_state", "{\"vanto\":\"" + long_text + "\"}",
         rejected(invalid("vanto", "agent_state",
                          "invalid type: string \"" + std::string(64, 'x') + "\xE2\x80\xA6\", expected i64")),
         false},
        // Required integers: absent is the missing-key text, null a type mismatch.
        {"main", "code_dir", "{}", rejected(missing("vanto", "code_dir")), false},
        {"main", "code_dir", "null", rejected(missing("vanto", "code_dir")), false},
        {"main", "code_dir", R"({"vanto":null})",
         rejected(invalid("vanto", "code_dir", "invalid type: null, expected i64")), false},
        // In the listed order: an optional vanto first, then the mode.
        {"main", "agent_set_mode", R"({"vanto":7})", rejected(missing("mode", "agent_set_mode")), false},
        {"main", "agent_set_mode", "{}", rejected(missing("mode", "agent_set_mode")), false},
        {"main", "agent_set_mode", R"({"vanto":"7","mode":"chat"})",
         rejected(invalid("vanto", "agent_set_mode", R"(invalid type: string "7", expected i64)")), false},
        {"main", "agent_set_mode", R"({"vanto":"7"})",
         rejected(invalid("vanto", "agent_set_mode", R"(invalid type: string "7", expected i64)")), false},
        {"main", "agent_set_mode", R"({"mode":null})",
         rejected(invalid("mode", "agent_set_mode", "invalid type: null, expected a string")), false},
        {"main", "agent_set_default", R"({"mode":1})",
         rejected(invalid("mode", "agent_set_default", "invalid type: integer `1`, expected a string")), false},
        {"main", "agent_relay", "{}", rejected(missing("call", "agent_relay")), false},
        {"main", "agent_relay", R"({"call":7})",
         rejected(invalid("call", "agent_relay", "invalid type: integer `7`, expected a string")), false},
        {"main", "agent_stop", R"({"vanto":"all"})",
         rejected(invalid("vanto", "agent_stop", R"(invalid type: string "all", expected i64)")), false},
        {"main", "code_set_dir", R"({"dir":"/tmp"})", rejected(missing("vanto", "code_set_dir")), false},
        {"main", "code_set_dir", R"({"vanto":7,"dir":5})",
         rejected(invalid("dir", "code_set_dir", "invalid type: integer `5`, expected a string")), false},
        {"main", "code_set_dir", R"({"vanto":7,"dir":{}})",
         rejected(invalid("dir", "code_set_dir", "invalid type: map, expected a string")), false},
        // The task commands read theirs in their task, the same way.
        {"main", "agent_prepare", R"({"vanto":"7"})",
         rejected(invalid("vanto", "agent_prepare", R"(invalid type: string "7", expected i64)")), false},
        {"main", "agent_prepare", R"({"vanto":7,"user":1.5})",
         rejected(invalid("user", "agent_prepare", "invalid type: floating point `1.5`, expected i64")), false},
        {"approval", "approval_decide", "{}", rejected(missing("id", "approval_decide")), false},
        {"approval", "approval_decide", R"({"id":"a"})", rejected(missing("decision", "approval_decide")), false},
        {"approval", "approval_decide", R"({"id":5,"decision":"approve"})",
         rejected(invalid("id", "approval_decide", "invalid type: integer `5`, expected a string")), false},
    };
    for (const auto& c : cases) {
        // Every call runs on the same fixture, so each refusal must have left the state as it was
        // for the next case.
        const InvokeOutcome out = call(c.label, c.command, c.args);
        EXPECT_EQ(out.resolved, c.resolved) << c.command << " " << c.args;
        EXPECT_EQ(out.text, c.answer) << c.command << " " << c.args;
    }
    // No body ran for a refused call.
    agent().with_inner([](AgentInner& in) {
        EXPECT_TRUE(in.modes.empty());
        EXPECT_EQ(in.default_mode, agent::Mode::Auto);
        EXPECT_TRUE(in.folders.empty());
        EXPECT_TRUE(in.stopped.empty());
        EXPECT_FALSE(in.sync_until);
    });
    // Nothing was queued and no settings file was written.
    EXPECT_FALSE(queue.try_recv());
    EXPECT_FALSE(fs::exists(dir / "settings.json"));
}

TEST_F(DispatchTest, EveryCommandAnswersItsJsonText) {
    build();
    fs::create_directories(dir / "work");
    // The folder the fake dialog returns; its path holds a UTF-8 é, which is expected back byte
    // for byte.
    shell->set_folder_answer(fs::path("/home/ada/caf\xC3\xA9"));
    // Inner is set before agent() is first called, so the Agent starts linked, with vanto 7 in
    // manual and a folder for vanto 3.
    inner.token = kToken;
    inner.modes[7] = agent::Mode::Manual;
    inner.folders[3] = "/srv/\"three\"";
    // The stored request is what approval_current reads back. It is also the only approval held
    // for vanto 7, the one vanto whose state reads busy below.
    agent().approvals.store_request(agent::ApprovalRequest{
        "call-1", 7, "Trip \"planning\"", "command", "Vanto AI wants to run a command in the shell", "ls\tla",
        {{"Folder", "/srv"}}, {"It deletes files."}});
    const std::string work = (dir / "work").string();
    // Sent in capitals; the queue check at the end expects the id unchanged.
    const std::string relay_id = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";

    struct Case {
        const char* label;
        const char* command;
        std::string args;
        std::string answer;
        bool resolved = true;
    };
    // The cases share state and run in order. agent_set_mode for vanto 8 still shows default
    // "auto" because agent_set_default comes after it. Setting vanto 3 without a dir, or with a
    // null dir, removes its folder. After "approve" succeeds, a later "deny" answers false and
    // approval_current answers null.
    const Case cases[] = {
        {"main", "agent_state", R"({"vanto":7})",
         R"({"mode":"manual","default_mode":"auto","linked":true,"platform":"linux","busy":true})"},
        {"main", "agent_state", "{}",
         R"({"mode":"auto","default_mode":"auto","linked":true,"platform":"linux","busy":false})"},
        {"main", "agent_set_mode", R"({"vanto":8,"mode":"chat"})",
         R"({"mode":"chat","default_mode":"auto","linked":true,"platform":"linux","busy":false})"},
        {"main", "agent_set_mode", R"({"mode":"Manual"})", rejected("Unknown mode."), false},
        {"main", "agent_set_default", R"({"mode":"manual"})", "null"},
        {"main", "agent_set_default", R"({"mode":"chat "})", rejected("Unknown mode."), false},
        {"main", "agent_relay", json{{"call", relay_id}}.dump(), "null"},
        {"main", "agent_relay", R"({"call":"not-a-step"})", rejected("Not a step."), false},
        {"main", "agent_sync", "{}", "null"},
        {"main", "code_dir", R"({"vanto":3})", R"("/srv/\"three\"")"},
        {"main", "code_dir", R"({"vanto":4})", "null"},
        {"main", "code_set_dir", json{{"vanto", 4}, {"dir", work}}.dump(), json(work).dump()},
        {"main", "code_set_dir", R"({"vanto":4,"dir":"work"})", rejected("\xE2\x80\x9Cwork\xE2\x80\x9D isn't a full path."),
         false},
        {"main", "code_set_dir", R"({"vanto":4,"dir":"/no/such/folder"})",
         rejected("There is no folder at /no/such/folder."), false},
        {"main", "code_set_dir", R"({"vanto":3})", "null"},
        {"main", "code_set_dir", R"({"vanto":3,"dir":null})", "null"},
        {"main", "code_pick_dir", "{}", "\"/home/ada/caf\xC3\xA9\""},
        {"main", "check_for_updates", "{}", "null"},
        {"approval", "approval_current", "{}",
         R"({"id":"call-1","vanto":7,"vanto_title":"Trip \"planning\"","kind":"command",)"
         R"("heading":"Vanto AI wants to run a command in the shell","detail":"ls\tla",)"
         R"("facts":[["Folder","/srv"]],"warnings":["It deletes files."]})"},
        {"approval", "approval_decide", R"({"id":"call-1","decision":"Approve"})", rejected("Unknown answer."), false},
        {"approval", "approval_decide", R"({"id":"call-2","decision":"approve"})", "false"},
        {"approval", "approval_decide", R"({"id":"call-1","decision":"approve"})", "true"},
        {"approval", "approval_decide", R"({"id":"call-1","decision":"deny"})", "false"},
        {"approval", "approval_current", "{}", "null"},
    };
    for (const auto& c : cases) {
        const InvokeOutcome out = call(c.label, c.command, c.args);
        EXPECT_EQ(out.resolved, c.resolved) << c.command << " " << c.args;
        EXPECT_EQ(out.text, c.answer) << c.command << " " << c.args;
    }

    // A stop for one vanto, then for all; each is sent to the service from a
    // thread of its own, the second only once the first has arrived.
    auto stops_reach = [&](std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (service.stops().size() < count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        return service.stops().size() >= count;
    };
    // With vanto 7 the stop records 7; with no arguments it records a null entry, meaning every
    // vanto.
    EXPECT_EQ(page("agent_stop", R"({"vanto":7})").text, "null");
    EXPECT_TRUE(stops_reach(1));
    EXPECT_EQ(page("agent_stop").text, "null");
    EXPECT_TRUE(stops_reach(2));
    EXPECT_EQ(service.stops(), (std::vector<std::optional<int64_t>>{7, std::nullopt}));

    // What the calls did.
    agent().with_inner([&](AgentInner& in) {
        EXPECT_EQ(in.modes.at(8), agent::Mode::Chat);
        EXPECT_EQ(in.default_mode, agent::Mode::Manual);
        EXPECT_EQ(in.folders, (std::map<std::int64_t, fs::path>{{4, work}}));
        EXPECT_EQ(in.stopped.count(7), 1u);
    });
    // The relay is queued before the sync because the relay case ran first.
    EXPECT_EQ(queue.try_recv(), std::optional<AgentMessage>(relay_id)) << "queued as sent, in capitals";
    EXPECT_EQ(queue.try_recv(), std::optional<AgentMessage>(agent::SyncRequest{}));
    EXPECT_FALSE(queue.try_recv());
    // The decision stays Approve because the later deny was refused.
    EXPECT_EQ(agent().approvals.decision, agent::Decision::Approve);
    // Only code_pick_dir opened a dialog, and exactly once.
    EXPECT_EQ(shell->folder_dialogs(), 1);
}

TEST_F(DispatchTest, PrepareAnswersWhatTheDeviceSignInGives) {
    build();
    // A vanto in chat mode signs nothing in, so the answer needs no service.
    inner.modes[7] = agent::Mode::Chat;
    // prepare_device is called directly, and the page's answer must match it whether it succeeds
    // or fails. The extra "other" key is ignored.
    auto direct = agent::prepare_device(agent(), 7, 3);
    const std::string expected =
        direct.ok() ? agent::serialize_prepared(direct.value()) : rejected(direct.error());
    const InvokeOutcome out = page("agent_prepare", R"({"vanto":7,"user":3,"other":"x"})");
    EXPECT_EQ(out.resolved, direct.ok());
    EXPECT_EQ(out.text, expected);
}

TEST_F(DispatchTest, BytesPayloadsHaveNoKeys) {
    build();
    agent();
    struct Case {
        const char* command;
        std::string answer;
        bool resolved;
    };
    // The refusal for a command that reads a key when the call carries raw bytes instead of JSON.
    const auto bytes_text = [](const std::string& command, const std::string& key) {
        return rejected(invalid(key, command,
                                "command " + command + " expected a value for key " + key +
                                    " but the IPC call used a bytes payload"));
    };
    const Case cases[] = {
        {"agent_state", bytes_text("agent_state", "vanto"), false},
        {"agent_set_mode", bytes_text("agent_set_mode", "vanto"), false},
        {"code_set_dir", bytes_text("code_set_dir", "vanto"), false},
        {"agent_prepare", bytes_text("agent_prepare", "vanto"), false},
        {"agent_sync", "null", true},  // reads no key
    };
    for (const auto& c : cases) {
        std::promise<std::pair<bool, std::string>> answered;
        auto future = answered.get_future();
        // The request is built by hand and handed to invoke_handler on the main thread. The
        // resolver passes the single answer to the promise.
        shell->run_on_main_and_wait([&] {
            shell::InvokeRequest request;
            request.command = c.command;
            request.bytes_payload = true;
            request.bytes = {1, 2, 3};
            request.app = shell->handle();
            request.window = *shell->get_window("main");
            request.resolver = shell::InvokeResolver(
                c.command, [&answered](bool resolved, std::string text) { answered.set_value({resolved, text}); });
            // true means the handler took the command, even when it later answers with a refusal.
            EXPECT_TRUE(invoke_handler(request));
        });
        ASSERT_EQ(future.wait_for(30s), std::future_status::ready) << c.command;
        const auto [resolved, text] = future.get();
        EXPECT_EQ(resolved, c.resolved) << c.command;
        EXPECT_EQ(text, c.answer) << c.command;
    }
}

TEST_F(DispatchTest, OnlyTheGrantedWindowsAndPagesReachTheCommands) {
    build();
    agent();
    struct Case {
        const char* label;
        std::optional<std::string> origin;
        const char* command;
        bool allowed;
    };
    const Case cases[] = {
        {"main", kWebAppOrigin, "agent_state", true},
        {"main", kWebAppOrigin, "check_for_updates", true},
        {"main", kWebAppOrigin, "approval_current", false},
        {"main", kWebAppOrigin, "approval_decide", false},
        {"main", kLocalOrigin, "agent_state", false},  // the start page calls nothing
        {"main", kLocalOrigin, "approval_decide", false},
        {"main", "https://evil.example", "agent_state", false},
        {"main", "http://app.vanto.ai", "agent_state", false},
        {"main", std::nullopt, "agent_state", false},
        {"main", kWebAppOrigin, "agent_unknown", false},
        {"approval", kLocalOrigin, "approval_current", true},
        {"approval", kLocalOrigin, "agent_state", false},
        {"approval", kWebAppOrigin, "approval_decide", false},  // a remote page in the approval window
        {"agent-browser", kWebAppOrigin, "agent_state", false},
        {"agent-browser", kLocalOrigin, "approval_decide", false},
        {"signin", kWebAppOrigin, "agent_prepare", false},
        {"signin", kLocalOrigin, "approval_current", false},
    };
    for (const auto& c : cases) {
        // An allowed call only needs to avoid the access refusal; its own answer to empty
        // arguments can be anything else.
        auto out = shell->invoke(c.label, c.origin, c.command, json::object(), 30s);
        ASSERT_TRUE(out) << c.command << " from " << c.label;
        // The access refusal names the command exactly as it was sent.
        const std::string refusal = rejected("Command " + std::string(c.command) + " not allowed by ACL");
        if (c.allowed) {
            EXPECT_NE(out->text, refusal) << c.command << " from " << c.label;
        } else {
            EXPECT_FALSE(out->resolved) << c.command << " from " << c.label;
            EXPECT_EQ(out->text, refusal) << c.command << " from " << c.label;
        }
    }
}

TEST_F(DispatchTest, ARefusedCommandIsNamedAsItWasSent) {
    build();
    agent();
    struct Case {
        std::string command;
        const char* named;
    };
    // The length argument of 12 keeps the embedded NUL. Control characters come back escaped: NUL
    // as \x00, newline as \n, escape as \x1B in uppercase hex, and backspace as \x08.
    const Case cases[] = {
        {std::string("agent_state\0", 12), "agent_state\\x00"},
        {std::string("\0agent_state", 12), "\\x00agent_state"},
        {"agent_state\n", "agent_state\\n"},
        {"agent_state\x1b[0m\x08", "agent_state\\x1B[0m\\x08"},
    };
    for (const auto& c : cases) {
        auto out = shell->invoke("main", kWebAppOrigin, c.command, json::object(), 30s);
        ASSERT_TRUE(out) << c.named;
        EXPECT_FALSE(out->resolved) << c.named;
        EXPECT_EQ(out->text, rejected("Command " + std::string(c.named) + " not allowed by ACL")) << c.named;
    }
}

TEST_F(DispatchTest, ApprovalCommandsTestTheWindowEvenWhenAGrantLetsAnotherWindowIn) {
    // A grant the program never makes: the approval commands for the main window's page.
    build(std::make_shared<runtime::Runtime>(runtime::Runtime::Sizes{1, 1}),
          {{"test-grant", {"main"}, false, {"https://app.vanto.ai/*"}, {"allow-approval-commands"}}});
    // A stored approval that every refused call must leave undecided.
    agent().approvals.store_request(agent::ApprovalRequest{"call-1", 7, "", "command", "", "", {}, {}});
    const std::string refusal = rejected("Only the approval window can answer.");
    // Every argument shape, even invalid ones, gets the window refusal, so the window is checked
    // before any argument is read.
    for (const char* args : {"{}", R"({"id":"call-1","decision":"approve"})", R"({"id":"call-1","decision":"bogus"})",
                             R"({"id":5})"}) {
        EXPECT_EQ(page("approval_decide", args).text, refusal) << args;
    }
    EXPECT_EQ(page("approval_current").text, refusal);
    EXPECT_TRUE(agent::read_pending_approval(agent().approvals)) << "still waiting undecided";
}

TEST_F(DispatchTest, TaskCommandsAnswerWhenTheirTaskEnds) {
    // The blocking pool has one thread here, so holding it with the gate stalls every task command
    // behind it.
    auto rt = std::make_shared<runtime::Runtime>(runtime::Runtime::Sizes{1, 1});
    build(rt);
    agent();
    shell->set_folder_answer(fs::path("/picked"));
    // Hold the blocking pool's only thread.
    gate = std::make_shared<Gate>();
    // spawn_blocking returns true once the task is queued; wait_entered then makes sure the gate
    // holds the thread before the next call.
    ASSERT_TRUE(rt->spawn_blocking([g = gate] { g->pass(); }));
    gate->wait_entered();

    // Queued behind the gate, so it cannot have run yet.
    auto picked = shell->invoke_async("main", kWebAppOrigin, "code_pick_dir", json::object());
    // Meanwhile the main thread answers other calls.
    EXPECT_EQ(page("agent_state").text, kIdleStatus);
    EXPECT_EQ(page("check_for_updates").text, "null");
    // drain runs the pending main-thread work. An answer that did not depend on the task would
    // have arrived by now, so the 50 ms timeout shows the call is waiting for the task.
    shell->drain();
    EXPECT_EQ(picked->wait_for(50ms), std::future_status::timeout) << "answered before its task ran";
    EXPECT_EQ(shell->folder_dialogs(), 0);

    // Letting the pool go runs the queued task, which shows the dialog and answers.
    gate->release();
    ASSERT_EQ(picked->wait_for(30s), std::future_status::ready);
    const InvokeOutcome out = picked->get();
    EXPECT_TRUE(out.resolved);
    EXPECT_EQ(out.text, R"("/picked")");
    EXPECT_EQ(shell->folder_dialogs(), 1) << "shown off the main thread, once";

    // A nullopt answer stands for a cancelled dialog, which the command reports as null.
    shell->set_folder_answer(std::nullopt);
    EXPECT_EQ(page("code_pick_dir").text, "null") << "cancelled";
}

TEST_F(DispatchTest, CheckForUpdatesAnswersOnceItsDialogIsHandedOver) {
    // No updater facility: the check fails at once and says so in its dialog,
    // without a request.
    build(std::make_shared<runtime::Runtime>(runtime::Runtime::Sizes{1, 1}), {}, [](shell::StateRegistry& state) {
        // The update objects are put in the registry before the run time, so check_for_updates
        // finds them.
        state.put(std::make_shared<updates::Updates>());
        state.put(std::make_shared<updates::UpdateSettings>(
            updates::UpdateSettings{"Vanto AI", "0.1.0-build.11", updates::UpdateTimings{}}));
    });
    // The answer arrives once the dialog is handed over, without waiting for anyone to answer the
    // dialog.
    EXPECT_EQ(page("check_for_updates").text, "null");
    const auto dialogs = shell->dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].dialog.title, "Update check failed");
    EXPECT_FALSE(dialogs[0].answered) << "answered without waiting for the person";
}

// A shell whose folder dialog throws, with a run time in its registry.
class ThrowingDialogShell final : public shell::AppBackend {
public:
    // Has no windows, no main thread, and a run time in its registry, so code_pick_dir can still
    // start its task.
    ThrowingDialogShell() : AppBackend(nullptr, shell::PermissionAuthority()) {
        state().put(std::make_shared<runtime::Runtime>(runtime::Runtime::Sizes{1, 1}));
    }
    int run() override { return 0; }
    bool is_main_thread() const override { return false; }
    std::optional<shell::WindowHandle> get_window(std::string_view) override { return std::nullopt; }
    Result<shell::WindowHandle> build_window(shell::WindowConfig) override { return make_error("no windows"); }
    Status<> run_on_main_thread(std::function<void()>) override { return make_error("no main thread"); }
    void exit(int) override {}
    void restart() override {}
    void show_message_dialog(shell::MessageDialog, shell::MessageAnswer) override {}
    // The exception escapes from the task that runs code_pick_dir.
    Result<std::optional<fs::path>> pick_folder(shell::FolderDialog) override {
        throw std::runtime_error("the dialog broke");
    }
    Status<> open_url(std::string_view) override { return make_error("no links"); }
};

TEST(DispatchTask, ATaskThatEndsAbnormallyRejectsItsCallOnce) {
    auto backend = std::make_shared<ThrowingDialogShell>();
    std::promise<std::pair<bool, std::string>> answered;
    auto future = answered.get_future();
    std::atomic<int> answers{0};
    shell::InvokeRequest request;
    request.command = "code_pick_dir";
    request.app = shell::AppHandle(backend);
    // Counts every answer but passes only the first to the promise, since a second set_value would
    // throw. The final check expects a count of 1.
    request.resolver = shell::InvokeResolver("code_pick_dir", [&](bool resolved, std::string text) {
        if (answers.fetch_add(1) == 0) answered.set_value({resolved, std::move(text)});
    });
    ASSERT_TRUE(invoke_handler(request));
    // Drops the test's copy, so the resolver lives only in the task. Its end must not produce a
    // second answer.
    request = shell::InvokeRequest();  // the task holds the only copy now
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    const auto [resolved, text] = future.get();
    EXPECT_FALSE(resolved);
    // The refusal text is the command name, "ended abnormally:", and the exception's message.
    EXPECT_EQ(text, rejected("code_pick_dir ended abnormally: the dialog broke"));
    // The pool's thread is still there for the next call.
    auto again = std::make_shared<std::promise<void>>();
    // A new task on the same one-thread pool still runs, so the exception did not take the thread
    // down.
    ASSERT_TRUE(backend->state().get<runtime::Runtime>()->spawn_blocking([again] { again->set_value(); }));
    EXPECT_EQ(again->get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(answers.load(), 1);
}

TEST_F(DispatchTest, WithoutARunTimeTaskCommandsAreRefused) {
    build(nullptr);
    agent();
    for (const char* command : {"agent_prepare", "code_pick_dir", "check_for_updates"}) {
        const InvokeOutcome out = page(command);
        EXPECT_FALSE(out.resolved) << command;
        // Each task command is refused with the shared no-run-time text, and no dialog is shown.
        EXPECT_EQ(out.text, rejected(std::string(kNoRuntimeText))) << command;
    }
    EXPECT_EQ(page("agent_state").text, kIdleStatus) << "main-thread commands need no run time";
    EXPECT_EQ(shell->folder_dialogs(), 0);
}

TEST_F(DispatchTest, WithoutAnAgentCommandsAreRefusedWithAText) {
    build();
    // No agent() call in this test, so the registry holds no Agent.
    const std::string refusal = rejected(std::string(agent::kNoAgentText));
    for (const char* command : {"agent_state", "agent_sync", "agent_stop", "agent_prepare"})
        EXPECT_EQ(page(command).text, refusal) << command;
    // code_dir is given its required key, so the missing-key text cannot be its answer.
    EXPECT_EQ(page("code_dir", R"({"vanto":1})").text, refusal);
}

}  // namespace
}  // namespace vanto_ai
