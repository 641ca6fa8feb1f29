// The bodies of the agent, folder and approval commands, called as the
// dispatcher calls them: their checks in order, their texts, and what each
// changes, saves and queues.
#include "agent/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "agent/approval_slot.h"
#include "endpoints/endpoints.h"
#include "fixtures/devservice/devservice.h"
#include "platform/url/url.h"
#include "support/fake_shell.h"
#include "support/paths.h"

namespace vanto_ai::agent {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;
using namespace std::chrono_literals;

// Token of the dev service's account; tests copy it into the agent's inner state when they need a
// signed-in agent.
constexpr char kToken[] = "commands-token";

// Reads the whole file as bytes so the exact saved settings text, newlines and indentation
// included, can be compared.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds a pending command approval for a vanto; only the id and the vanto differ between uses.
ApprovalRequest request_for(std::string id, std::int64_t vanto) {
    ApprovalRequest r;
    r.id = std::move(id);
    r.vanto = vanto;
    r.vanto_title = "Trip planning";
    r.kind = "command";
    r.heading = "Vanto AI wants to run a command in the shell";
    r.detail = "ls";
    return r;
}

// A fake shell holding an Agent (whose own handle is empty, so the registry
// that owns it is freed after each test), the worker's queue and a dev
// service for the stop requests a stop sends.
struct CommandsTest : ::testing::Test {
    // The dev service starts first because its base_url is used as both URLs of the Endpoints
    // given to the Agent.
    void SetUp() override {
        ASSERT_TRUE(service.start().ok());
        service.add_account(devservice::Account{kToken});
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // A per-test folder keeps the settings files of different tests apart; it is wiped first
        // so a settings.json left by an earlier run can't satisfy or break the exists checks.
        dir = vanto_ai::testing::test_output_dir() / "commands" / info->name();
        fs::remove_all(dir);
        fs::create_directories(dir / "data");
        auto made = FakeShell::create();
        ASSERT_TRUE(made.ok());
        shell = made.value();
        auto web_app = url::parse(service.base_url());
        ASSERT_TRUE(web_app);
        // The agent gets the Sender and the test keeps the Receiver as queue, to see what the
        // command bodies send to the worker.
        auto [tx, rx] = make_channel<AgentMessage>();
        queue = std::move(rx);
        agent = std::make_shared<Agent>(shell::AppHandle(), std::move(tx),
                                        std::make_shared<const Endpoints>(Endpoints{*web_app, *web_app}),
                                        dir / "data", AgentInner{});
        // The command bodies find the agent through the app state;
        // Commands.WithoutAnAgentEveryBodyRefuses skips this step to test the missing case.
        ASSERT_TRUE(app().state().put(agent));
    }
    void TearDown() override { service.stop(); }

    shell::AppHandle app() { return shell->handle(); }
    fs::path settings_file() const { return dir / "data" / "settings.json"; }
    // Drains everything queued so far with try_recv, without blocking.
    std::vector<AgentMessage> queued() {
        std::vector<AgentMessage> items;
        while (auto item = queue.try_recv()) items.push_back(std::move(*item));
        return items;
    }
    // Reuses a window the fake shell already has with that label, so a label can be asked for
    // twice. If the build fails, it records a test failure and returns an empty handle.
    shell::WindowHandle window(const std::string& label) {
        if (auto existing = shell->get_window(label)) return *existing;
        shell::WindowConfig config;
        config.label = label;
        config.content = shell::WindowContent::embedded("approval.html");
        auto built = app().build_window(config);
        EXPECT_TRUE(built.ok());
        return built.ok() ? built.value() : shell::WindowHandle();
    }

    devservice::DevService service;
    fs::path dir;
    std::shared_ptr<FakeShell> shell;
    std::shared_ptr<Agent> agent;
    Receiver<AgentMessage> queue;
};

// Every refused name answers Unknown mode, both for vanto 7 and for the default (no vanto). Names
// match exactly in lower case, with no trimming and no case folding.
TEST_F(CommandsTest, ModeNamesAreExactAndARefusedModeChangesNothing) {
    const char* refused[] = {"Chat", "AUTO", "Manual", " auto", "auto ", "", "stop", "chat\n"};
    for (const char* mode : refused) {
        for (std::optional<std::int64_t> vanto : {std::optional<std::int64_t>(7), std::optional<std::int64_t>()}) {
            auto set = agent_set_mode(app(), vanto, mode);
            ASSERT_FALSE(set.ok()) << mode;
            EXPECT_EQ(set.error(), "Unknown mode.") << mode;
        }
        auto def = agent_set_default(app(), mode);
        ASSERT_FALSE(def.ok()) << mode;
        EXPECT_EQ(def.error(), "Unknown mode.") << mode;
    }
    // The refusals left the per-vanto modes empty and the default at Auto.
    agent->with_inner([](AgentInner& in) {
        EXPECT_TRUE(in.modes.empty());
        EXPECT_EQ(in.default_mode, Mode::Auto);
    });
    EXPECT_FALSE(fs::exists(settings_file())) << "a refused default saves nothing";

    // Each accepted name is stored for vanto 7 and echoed back, while the default stays auto.
    const std::pair<const char*, Mode> accepted[] = {{"chat", Mode::Chat}, {"manual", Mode::Manual}, {"auto", Mode::Auto}};
    for (const auto& [name, mode] : accepted) {
        auto set = agent_set_mode(app(), 7, name);
        ASSERT_TRUE(set.ok()) << name;
        EXPECT_EQ(set->mode, name);
        EXPECT_EQ(set->default_mode, "auto");
        EXPECT_EQ(resolve_mode(*agent, 7), mode);
    }
}

// Sets a token and, under running_lock, a running step for vanto 7 by hand, the way the worker
// would hold one.
TEST_F(CommandsTest, ChatStopsOnlyABusyVantoAndADefaultIsSavedLater) {
    agent->with_inner([](AgentInner& in) { in.token = kToken; });
    RunningStep step;
    step.vanto = 7;
    {
        std::lock_guard guard(agent->running_lock);
        agent->running = step;
    }

    // An idle vanto only gets its mode.
    auto idle = agent_set_mode(app(), 8, "chat");
    ASSERT_TRUE(idle.ok());
    EXPECT_FALSE(idle->busy);
    // A default set to chat stops nothing and saves nothing.
    auto def = agent_set_mode(app(), std::nullopt, "chat");
    ASSERT_TRUE(def.ok());
    EXPECT_EQ(def->mode, "chat");
    EXPECT_EQ(def->default_mode, "chat");
    // Both tests of the stop flag read it through step. After chat it reads true, so the copy
    // stored in agent->running shares this flag with step.
    EXPECT_FALSE(step.stop->load());
    EXPECT_FALSE(fs::exists(settings_file()));
    // Manual for the busy vanto stops nothing either.
    ASSERT_TRUE(agent_set_mode(app(), 7, "manual").ok());
    EXPECT_FALSE(step.stop->load());
    agent->with_inner([](AgentInner& in) { EXPECT_TRUE(in.stopped.empty()); });
    EXPECT_TRUE(service.stops().empty());

    // Chat for the vanto whose step runs stops it, and tells the service.
    auto busy = agent_set_mode(app(), 7, "chat");
    ASSERT_TRUE(busy.ok());
    EXPECT_TRUE(step.stop->load());
    agent->with_inner([](AgentInner& in) { EXPECT_EQ(in.stopped, (std::set<std::int64_t>{7})); });
    // The stop request reaches the dev service asynchronously, so the test polls for up to 15
    // seconds instead of failing on timing.
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (service.stops().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(service.stops(), (std::vector<std::optional<int64_t>>{7}));

    // The next save of the settings writes the default chosen above.
    fs::create_directories(dir / "work");
    // code_set_dir saves the settings file. This is the first save since the default changed to
    // chat, so default_mode is written as chat here.
    ASSERT_TRUE(code_set_dir(app(), 3, (dir / "work").string()).ok());
    EXPECT_EQ(read_settings_file(dir / "data").default_mode, Mode::Chat);
}

// A default change saves at once as JSON with two-space indents. Vanto 4's own mode still wins
// over the new default, while vanto 5, which has none, follows it.
TEST_F(CommandsTest, SetDefaultSavesAndLeavesVantoModes) {
    agent->with_inner([](AgentInner& in) { in.modes[4] = Mode::Chat; });
    ASSERT_TRUE(agent_set_default(app(), "manual").ok());
    EXPECT_EQ(read_file(settings_file()), "{\n  \"default_mode\": \"manual\",\n  \"folders\": {}\n}");
    EXPECT_EQ(resolve_mode(*agent, 4), Mode::Chat);
    EXPECT_EQ(resolve_mode(*agent, 5), Mode::Manual);
}

// agent_relay accepts only 36 ASCII hex digits or dashes. An accepted id sets a sync window and is
// queued once; a refused one sets neither and queues nothing.
TEST_F(CommandsTest, RelayQueuesOnlyStepIds) {
    struct Case {
        const char* what;
        std::string call;
        bool accepted;
    };
    // 34 characters; appending two non-ASCII bytes makes the text 36 bytes long without being 36
    // ASCII characters.
    const std::string hex34 = "0123456789abcdefABCDEF0123456789ab";
    const Case cases[] = {
        {"36 dashes", std::string(36, '-'), true},
        {"lower case", "0a1b2c3d-4e5f-6789-abcd-ef0123456789", true},
        {"capitals kept", "0A1B2C3D-4E5F-6789-ABCD-EF0123456789", true},
        {"35 characters", std::string(35, 'a'), false},
        {"37 characters", std::string(37, 'a'), false},
        {"the letter g", "0a1b2c3d-4e5f-6789-abcd-ef012345678g", false},
        {"36 bytes with a non-ASCII character", hex34 + "\xC3\xA9", false},
        {"white space", " 0a1b2c3d-4e5f-6789-abcd-ef01234567", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        // Clearing sync_until each round means a window found afterwards was set by this case
        // alone.
        agent->with_inner([](AgentInner& in) { in.sync_until.reset(); });
        auto relayed = agent_relay(app(), c.call);
        EXPECT_EQ(relayed.ok(), c.accepted) << c.what;
        const auto window = agent->with_inner([](AgentInner& in) { return in.sync_until; });
        const auto items = queued();
        if (c.accepted) {
            ASSERT_TRUE(window) << c.what;
            // An accepted id pushes sync_until more than 1100 seconds past now.
            EXPECT_GT(*window, runtime::steady_clock().now() + 1100s) << c.what;
            EXPECT_EQ(items, std::vector<AgentMessage>{AgentMessage{c.call}}) << c.what;
        } else {
            ASSERT_FALSE(relayed.ok()) << c.what;
            EXPECT_EQ(relayed.error(), "Not a step.") << c.what;
            EXPECT_FALSE(window) << c.what;
            EXPECT_TRUE(items.empty()) << c.what;
        }
    }
    // A worker that has ended drops the id without a word.
    queue = Receiver<AgentMessage>();
    EXPECT_TRUE(agent_relay(app(), std::string(36, '-')).ok());
}

// Without a token, sync queues nothing and leaves sync_pending false. With a token, two syncs
// queue a single SyncRequest, because sync_pending stays set until it is cleared.
TEST_F(CommandsTest, SyncQueuesOneRequestAndOnlyWithAToken) {
    ASSERT_TRUE(agent_sync(app()).ok());
    EXPECT_TRUE(queued().empty());
    EXPECT_FALSE(agent->sync_pending.load());

    agent->with_inner([](AgentInner& in) { in.token = kToken; });
    ASSERT_TRUE(agent_sync(app()).ok());
    ASSERT_TRUE(agent_sync(app()).ok());
    EXPECT_EQ(queued(), std::vector<AgentMessage>{SyncRequest{}});
    // Once the worker has taken it, the next sync queues again.
    agent->sync_pending.store(false);
    ASSERT_TRUE(agent_sync(app()).ok());
    EXPECT_EQ(queued().size(), 1u);
}

// Builds a folder, a file, links to each and a dangling link. code_set_dir rejects text that is
// not a full path before it checks for a folder, so both refusal texts appear.
TEST_F(CommandsTest, SetDirAcceptsOnlyFullPathsOfExistingFolders) {
    const fs::path work = dir / "work";
    fs::create_directories(work);
    std::ofstream(dir / "file.txt") << "not a folder";
    fs::create_directory_symlink(work, dir / "link-to-folder");
    fs::create_symlink(dir / "file.txt", dir / "link-to-file");
    fs::create_symlink(dir / "nowhere", dir / "dangling");

    struct Case {
        const char* what;
        std::string dir;
        std::string error;  // empty: recorded as sent
    };
    // not_full and no_folder build the two refusal texts. Only a leading / counts as full here, so
    // drive paths and text with a leading space are refused.
    auto not_full = [](const std::string& d) { return "\xE2\x80\x9C" + d + "\xE2\x80\x9D isn't a full path."; };
    auto no_folder = [](const std::string& d) { return "There is no folder at " + d + "."; };
    const std::string missing = (dir / "missing").string();
    const std::string file = (dir / "file.txt").string();
    const std::string to_file = (dir / "link-to-file").string();
    const std::string dangling = (dir / "dangling").string();
    const Case cases[] = {
        {"relative", "work", not_full("work")},
        {"dot relative", "./work", not_full("./work")},
        {"tilde", "~/work", not_full("~/work")},
        {"empty", "", not_full("")},
        {"drive and colon", "C:", not_full("C:")},
        {"drive path", "C:\\work", not_full("C:\\work")},
        {"leading space", " " + work.string(), not_full(" " + work.string())},
        {"missing", missing, no_folder(missing)},
        {"a file", file, no_folder(file)},
        {"a link to a file", to_file, no_folder(to_file)},
        {"a dangling link", dangling, no_folder(dangling)},
        {"a NUL inside", work.string() + std::string(1, '\0') + "x",
         no_folder(work.string() + std::string(1, '\0') + "x")},
        {"a folder", work.string(), ""},
        {"a link to a folder, kept as the link", (dir / "link-to-folder").string(), ""},
        {"not made canonical", work.string() + "/../work/", ""},
        {"the root", "/", ""},
    };
    for (const auto& c : cases) {
        // Each round starts with folder /before for vanto 5 and no settings file, so a refusal can
        // be seen to change nothing and save nothing.
        agent->with_inner([](AgentInner& in) { in.folders[5] = "/before"; });
        fs::remove(settings_file());
        auto set = code_set_dir(app(), 5, c.dir);
        if (c.error.empty()) {
            ASSERT_TRUE(set.ok()) << c.what << ": " << set.error();
            // An accepted text is stored, saved and answered exactly as sent: it is not made
            // canonical, and links are kept as links.
            EXPECT_EQ(set.value(), c.dir) << c.what;
            EXPECT_EQ(find_project_folder(*agent, 5), fs::path(c.dir)) << c.what;
            EXPECT_EQ(read_settings_file(dir / "data").folders.at(5), c.dir) << c.what;
            EXPECT_EQ(code_dir(app(), 5).value(), c.dir) << c.what;
        } else {
            ASSERT_FALSE(set.ok()) << c.what;
            EXPECT_EQ(set.error(), c.error) << c.what;
            EXPECT_EQ(find_project_folder(*agent, 5), fs::path("/before")) << c.what;
            EXPECT_FALSE(fs::exists(settings_file())) << c.what;
        }
    }
}

// Clearing the folder of a vanto that has none still writes the settings file and answers nullopt.
TEST_F(CommandsTest, SetDirWithNoneForgetsAndStillSaves) {
    // A vanto without a folder: still saved, answered none.
    auto cleared = code_set_dir(app(), 9, std::nullopt);
    ASSERT_TRUE(cleared.ok());
    EXPECT_EQ(cleared.value(), std::nullopt);
    EXPECT_EQ(read_file(settings_file()), "{\n  \"default_mode\": \"auto\",\n  \"folders\": {}\n}");

    agent->with_inner([](AgentInner& in) {
        in.folders[9] = "/nine";
        in.folders[-3] = "/minus-three";
    });
    ASSERT_TRUE(code_set_dir(app(), 9, std::nullopt).ok());
    EXPECT_EQ(code_dir(app(), 9).value(), std::nullopt);
    // Only vanto 9 is forgotten; the negative key -3 is kept and saved like any other.
    EXPECT_EQ(read_settings_file(dir / "data").folders, (std::map<std::int64_t, std::string>{{-3, "/minus-three"}}));
}

// An unknown vanto answers nullopt, not an error. A stored path is answered as text, with its
// invalid byte replaced and its valid UTF-8 kept.
TEST_F(CommandsTest, CodeDirAnswersTheTextWithBadPartsReplaced) {
    EXPECT_EQ(code_dir(app(), 12345).value(), std::nullopt) << "an unknown vanto is no error";
    agent->with_inner([](AgentInner& in) { in.folders[1] = fs::path(std::string("/w/caf\xC3\xA9/\xFF")); });
    EXPECT_EQ(code_dir(app(), 1).value(), std::optional<std::string>("/w/caf\xC3\xA9/\xEF\xBF\xBD"));
}

// Approval commands check the window label first: only the exact label approval passes, before the
// decision text or the id is looked at.
TEST_F(CommandsTest, ApprovalCommandsAnswerOnlyTheApprovalWindow) {
    agent->approvals.store_request(request_for("call-1", 7));
    struct Case {
        const char* label;  // nullptr: an empty handle
    };
    const Case refused[] = {{"main"}, {"Approval"}, {"approval "}, {"agent-browser"}, {"signin"}, {nullptr}};
    for (const auto& c : refused) {
        shell::WindowHandle w = c.label ? window(c.label) : shell::WindowHandle();
        const std::string name = c.label ? c.label : "(none)";
        auto current = approval_current(app(), w);
        ASSERT_FALSE(current.ok()) << name;
        EXPECT_EQ(current.error(), "Only the approval window can answer.") << name;
        // The window test comes before the decision's.
        for (const char* decision : {"approve", "Approve", "bogus"}) {
            auto decided = approval_decide(app(), w, "call-1", decision);
            ASSERT_FALSE(decided.ok()) << name;
            EXPECT_EQ(decided.error(), "Only the approval window can answer.") << name << " " << decision;
        }
    }
    // None of the refused calls decided the stored request.
    EXPECT_TRUE(read_pending_approval(agent->approvals)) << "nothing was decided";

    const shell::WindowHandle approval = window("approval");
    auto current = approval_current(app(), approval);
    ASSERT_TRUE(current.ok());
    ASSERT_TRUE(current.value());
    EXPECT_EQ(current.value()->id, "call-1");

    // Decision words must match exactly; varied case, spaces, an empty text and other words are
    // all refused.
    for (const char* decision : {"Approve", "approve ", "", "yes", "DENY"}) {
        auto decided = approval_decide(app(), approval, "call-1", decision);
        ASSERT_FALSE(decided.ok()) << decision;
        EXPECT_EQ(decided.error(), "Unknown answer.") << decision;
    }
    // A decision for another id answers false. The first decision for the matching id answers true
    // and is stored, and a later one for the same id answers false.
    EXPECT_EQ(approval_decide(app(), approval, "call-2", "approve").value(), false) << "another id";
    EXPECT_EQ(approval_decide(app(), approval, "call-1", "deny").value(), true);
    EXPECT_EQ(agent->approvals.decision, Decision::Deny);
    EXPECT_EQ(approval_decide(app(), approval, "call-1", "approve").value(), false) << "already decided";
    // Once the request is decided, approval_current answers nullopt because nothing waits
    // undecided.
    EXPECT_EQ(approval_current(app(), approval).value(), std::nullopt) << "nothing waits undecided";
}

// Records the folder dialog it is asked for and answers as set.
class FolderShell final : public shell::AppBackend {
public:
    // A backend with no windows, links or main thread. Only pick_folder does work: it records each
    // dialog and returns answer.
    FolderShell() : AppBackend(nullptr, shell::PermissionAuthority()) {}
    int run() override { return 0; }
    bool is_main_thread() const override { return false; }
    std::optional<shell::WindowHandle> get_window(std::string_view) override { return std::nullopt; }
    Result<shell::WindowHandle> build_window(shell::WindowConfig) override { return make_error("no windows"); }
    Status<> run_on_main_thread(std::function<void()>) override { return make_error("no main thread"); }
    void exit(int) override {}
    void restart() override {}
    void show_message_dialog(shell::MessageDialog, shell::MessageAnswer) override {}
    Result<std::optional<fs::path>> pick_folder(shell::FolderDialog dialog) override {
        dialogs.push_back(std::move(dialog));
        return answer;
    }
    Status<> open_url(std::string_view) override { return make_error("no links"); }

    // Starts as a cancelled dialog.
    Result<std::optional<fs::path>> answer = std::optional<fs::path>();
    std::vector<shell::FolderDialog> dialogs;
};

// code_pick_dir converts pick_folder's answer. A cancel gives nullopt, a file URL becomes a
// decoded path, an invalid byte is replaced, and a dialog failure gets a fixed prefix.
TEST(CodePickDir, ShowsTheTitledDialogAndAnswersThePath) {
    auto backend = std::make_shared<FolderShell>();
    const shell::AppHandle app(backend);
    struct Case {
        const char* what;
        Result<std::optional<fs::path>> answer;
        Result<std::optional<std::string>> expected;
    };
    const Case cases[] = {
        {"cancelled", std::optional<fs::path>(), std::optional<std::string>()},
        {"a path", std::optional<fs::path>("/home/ada/site"), std::optional<std::string>("/home/ada/site")},
        {"bad UTF-8", std::optional<fs::path>("/home/\xFF"), std::optional<std::string>("/home/\xEF\xBF\xBD")},
        {"a file URL", std::optional<fs::path>("file:///home/ada/my%20site"),
         std::optional<std::string>("/home/ada/my site")},
        {"a failed dialog", make_error(std::string("no display")),
         make_error(std::string("The folder dialog couldn't be shown: no display"))},
    };
    for (const auto& c : cases) {
        backend->answer = c.answer;
        auto picked = code_pick_dir(app);
        ASSERT_EQ(picked.ok(), c.expected.ok()) << c.what;
        if (picked.ok()) {
            EXPECT_EQ(picked.value(), c.expected.value()) << c.what;
        } else {
            EXPECT_EQ(picked.error(), c.expected.error()) << c.what;
        }
    }
    // Each case shows exactly one dialog, the failed one included, and every dialog has the fixed
    // title and no start folder.
    ASSERT_EQ(backend->dialogs.size(), std::size(cases));
    for (const auto& d : backend->dialogs) {
        EXPECT_EQ(d.title, "Choose a folder for Vanto AI to work in");
        EXPECT_EQ(d.start_dir, std::nullopt);
    }
}

// picked_folder_text accepts absolute paths and file URLs whose host is empty or localhost, with
// the scheme matched in any case. It refuses other hosts, an escaped slash or NUL inside a
// segment, other schemes, relative text and empty text.
TEST(CodePickDir, FileUrlsNameLocalPathsOnly) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/srv/work", "/srv/work"},
        {"file:///srv/work", "/srv/work"},
        {"file://localhost/srv/work", "/srv/work"},
        {"FILE:///srv/caf%C3%A9", "/srv/caf\xC3\xA9"},
        {"file:///srv/%FF", "/srv/\xEF\xBF\xBD"},
        {"file:///", "/"},
        {"file://server/share/work", std::nullopt},  // no share paths here
        {"file:///srv/a%2Fb", std::nullopt},          // a '/' inside one segment
        {"file:///srv/a%00b", std::nullopt},
        {"https://example.com/srv", std::nullopt},
        {"srv/work", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [answer, expected] : cases) EXPECT_EQ(picked_folder_text(answer), expected) << answer;
}

// With no agent in the app state, each command answers the not-running text. The input checks of
// set_mode, relay and set_dir still run first and give their own errors.
TEST(Commands, WithoutAnAgentEveryBodyRefuses) {
    auto made = FakeShell::create();
    ASSERT_TRUE(made.ok());
    const shell::AppHandle app = made.value()->handle();
    const std::string text = "Vanto AI's device agent isn't running.";
    EXPECT_EQ(agent_state(app, 1).error(), text);
    EXPECT_EQ(agent_set_mode(app, 1, "chat").error(), text);
    EXPECT_EQ(agent_set_mode(app, 1, "Chat").error(), "Unknown mode.") << "the mode test comes first";
    EXPECT_EQ(agent_set_default(app, "auto").error(), text);
    EXPECT_EQ(agent_prepare(app, 1, 2).error(), text);
    EXPECT_EQ(agent_relay(app, std::string(36, '-')).error(), text);
    EXPECT_EQ(agent_relay(app, "x").error(), "Not a step.");
    EXPECT_EQ(agent_sync(app).error(), text);
    EXPECT_EQ(code_dir(app, 1).error(), text);
    EXPECT_EQ(code_set_dir(app, 1, std::nullopt).error(), text);
    EXPECT_EQ(code_set_dir(app, 1, std::string("rel")).error(), "\xE2\x80\x9Crel\xE2\x80\x9D isn't a full path.");
}

}  // namespace
}  // namespace vanto_ai::agent
