// label: tsan
// The device sign-in against the in-process dev service, with the fake shell
// standing in for the sign-in window and a test thread for the person at it.
// The Agent's clock is a manual one, so the 1.5 s, 300 s and hello-cache
// rules are checked at their edges without waiting; turns are 5 ms.
#include "agent/signin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "agent/setup.h"
#include "fixtures/devservice/devservice.h"
#include "platform/os/protect.h"
#include "support/fake_shell.h"

namespace vanto_ai::agent {
namespace {

using devservice::Account;
using devservice::DevService;
using devservice::Endpoint;
using devservice::Override;
using testing::FakeShell;
using testing::FakeWindow;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The token the tests treat as already stored on this computer; the service accepts it only in
// tests that register an account holding it.
constexpr char kOldToken[] = "token-stored-earlier";
// Kept as a std::string because the shell's lookups take the label in that form.
const std::string kLabel(kSignInWindowLabel);

// Polls `done` every 2 ms on the real steady clock, not the manual one, and returns false once
// `limit` has passed; the real-time limit keeps a broken sign-in from hanging the test.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The deadline is checked only after `done()` has failed, so a condition that turns true
        // right at the limit still counts as met.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// mkdtemp overwrites the trailing XXXXXX in place, which is why the pattern is a mutable string
// passed by data(). On failure this returns an empty path, which SetUp asserts against.
std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vanto-signin-XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    return made ? std::filesystem::path(made) : std::filesystem::path();
}

// Reads the whole file unchanged in binary mode so sealed bytes can be searched exactly. A file
// that can't be opened gives an empty string rather than an error.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Both addresses are dereferenced without a check, so callers must pass strings that parse.
Endpoints endpoints_for(const std::string& web_app, const std::string& control = "https://auth.example/") {
    return Endpoints{*url::parse(web_app), *url::parse(control)};
}

// A manual clock that counts its readings, so the person can tell that the
// sign-in's wait has begun (its first reading after the window is built).
class CountingClock final : public runtime::Clock {
public:
    // Every reading counts, even from a const method; that is why readings_ is mutable. The time
    // returned moves only when advance is called.
    runtime::Instant now() const override {
        ++readings_;
        return runtime::Instant(runtime::Duration(ticks_.load()));
    }
    // Atomic, so the person's thread can move time while the sign-in thread reads it.
    void advance(runtime::Duration d) { ticks_.fetch_add(d.count()); }
    int readings() const { return readings_.load(); }

private:
    // Time starts one hour in and stands still between calls to advance, so the sign-in sees
    // exactly the gaps a test adds.
    std::atomic<runtime::Duration::rep> ticks_{runtime::Duration(std::chrono::hours(1)).count()};
    mutable std::atomic<int> readings_{0};
};

// A key store that waits at its door until the test opens it, and notes
// whether it was ever reached from the main thread.
class GatedKeyStore final : public os::KeyStore {
public:
    explicit GatedKeyStore(std::shared_ptr<FakeShell> shell) : shell_(std::move(shell)) {}
    // Both key-store calls block in enter() until open(), then go to the in-memory store
    // underneath.
    Result<std::optional<std::string>> lookup_key() override {
        enter();
        return keys_.lookup_key();
    }
    Status<> store_key(std::string_view key) override {
        enter();
        return keys_.store_key(key);
    }
    // The flag is set under the lock and never cleared, so once opened every later call passes
    // straight through.
    void open() {
        std::lock_guard g(lock_);
        open_ = true;
        cv_.notify_all();
    }
    int calls() const { return calls_.load(); }
    bool called_on_main_thread() const { return on_main_.load(); }
    os::MemoryKeyStore& keys() { return keys_; }

private:
    // The call is counted and the main-thread check made before blocking, so a test can see that a
    // read has reached the store (calls() > 0) while it is still held.
    void enter() {
        ++calls_;
        if (shell_->is_main_thread()) on_main_ = true;
        std::unique_lock g(lock_);
        // The predicate covers an open() that came before the wait, as well as spurious wake-ups.
        cv_.wait(g, [&] { return open_; });
    }
    std::shared_ptr<FakeShell> shell_;
    // The store that really holds the key. keys() hands it out so a test can seal a token with the
    // same key without going through the gate.
    os::MemoryKeyStore keys_;
    std::mutex lock_;
    std::condition_variable cv_;
    bool open_ = false;
    std::atomic<int> calls_{0};
    std::atomic<bool> on_main_{false};
};

// Each test gets a running dev service, a fake shell, its own temporary data folder, a fresh
// in-memory key store as the process default, and short sign-in timings.
struct SigninTest : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(service.start().ok());
        auto made = FakeShell::create();
        ASSERT_TRUE(made.ok());
        shell = made.value();
        data_dir = make_temp_dir();
        ASSERT_FALSE(data_dir.empty());
        keys = std::make_shared<os::MemoryKeyStore>();
        // Made the process default for this test only; TearDown sets the default back to none.
        os::set_default_key_store(keys);
        timings.turn = 5ms;
        timings.api = http::Timeouts{2s, 10s};
        timings.exchange = http::Timeouts{2s, 10s};
        ::setenv("COMPUTERNAME", "test-box", 1);
    }
    // The person's thread is joined first because it still uses the shell, the clock and the
    // service. The agent is then dropped before the default key store is cleared and the service
    // stops.
    void TearDown() override {
        if (person.joinable()) person.join();
        agent.reset();
        os::set_default_key_store(nullptr);
        ::unsetenv("VANTO_AI_LOG");
        ::unsetenv("COMPUTERNAME");
        service.stop();
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::filesystem::remove_all(data_dir, ec);
    }

    // The Agent, with the stored token (none: not signed in) as setup would
    // have read it. It reaches the fake shell but is not in its registry.
    Agent& make_agent(std::optional<std::string> token = std::nullopt) {
        auto web_app = url::parse(service.base_url());
        AgentInner inner;
        inner.token = std::move(token);
        // The receiving end is kept in the fixture so the channel the agent sends on stays open as
        // long as the agent does.
        auto [sender, receiver] = make_channel<AgentMessage>();
        worker_queue = std::move(receiver);
        // Each call replaces any earlier agent; tests that loop over cases get a fresh one each
        // round.
        agent = std::make_shared<Agent>(shell->handle(), std::move(sender),
                                        std::make_shared<const Endpoints>(endpoints_for(service.base_url())),
                                        data_dir, std::move(inner), clock);
        return *agent;
    }

    // The live sign-in window, once it is there and the wait for its code has begun.
    std::shared_ptr<FakeWindow> wait_for_window(std::shared_ptr<FakeWindow> not_this = nullptr) {
        // There are two stages. First the label must name a live window that differs from
        // `not_this`. Then the clock must be read again after that moment, the sign of the
        // sign-in's wait having begun. Either stage timing out gives nullptr.
        std::shared_ptr<FakeWindow> found;
        if (!eventually([&] {
                // get_window asks the shell whether a window lives under the label. window()
                // returns the fake's record, which outlasts the window and is what the tests
                // inspect.
                auto live = shell->get_window(kLabel);
                if (!live) return false;
                found = shell->window(kLabel);
                return found != not_this && found->alive();
            }))
            return nullptr;
        // This snapshot is taken after the window is found. Only a reading beyond it shows the
        // wait has started, so the person never acts before the sign-in is listening.
        const int readings = clock.readings();
        if (!eventually([&] { return clock.readings() > readings; })) return nullptr;
        return found;
    }

    // The person: once the window is there, the page goes on to `callback`.
    void person_follows(std::string callback) {
        // If no window comes, the thread simply ends. sign_in is then left to finish by its own
        // limit.
        person = std::thread([this, callback = std::move(callback)] {
            if (wait_for_window()) shell->simulate_navigation(kLabel, callback);
        });
    }
    // The person signs in once in each window that opens, as the accounts in turn.
    void person_signs_in_as(std::vector<Account> accounts) {
        // For the n-th account, the person waits for a window other than the one used last,
        // registers a fresh code "code-of-n" for that account and sends the callback with it. So
        // two accounts give code-of-1 in the first window and code-of-2 in the second.
        person = std::thread([this, accounts = std::move(accounts)] {
            int n = 0;
            std::shared_ptr<FakeWindow> used;
            for (const auto& account : accounts) {
                used = wait_for_window(used);
                // Without a new window the person stops; any accounts left over are never used.
                if (!used) return;
                const std::string code = "code-of-" + std::to_string(++n);
                service.add_code(code, account);
                shell->simulate_navigation(kLabel, "zuruziz://auth?code=" + code);
            }
        });
    }

    // Reads the agent's current token through with_inner, the same path the agent's own state goes
    // through.
    std::optional<std::string> token() {
        return agent->with_inner([](AgentInner& in) { return in.token; });
    }
    // The endpoint names of all recorded requests in arrival order, for comparison with lists such
    // as {"hello", "token", "hello"}.
    std::vector<std::string> request_names() {
        std::vector<std::string> names;
        for (const auto& r : service.requests()) names.emplace_back(devservice::endpoint_name(r.endpoint));
        return names;
    }

    DevService service;
    std::shared_ptr<FakeShell> shell;
    std::filesystem::path data_dir;
    std::shared_ptr<os::MemoryKeyStore> keys;
    CountingClock clock;
    SigninTimings timings;
    // Shared, because some tests also put the agent into a shell's state for code that finds it
    // there.
    std::shared_ptr<Agent> agent;
    Receiver<AgentMessage> worker_queue;
    std::thread person;
};

// ---- The navigation rule ------------------------------------------------------------

TEST(SigninNavigation, CallbackIsCaughtAndOnlyInternalPagesLoad) {
    // A web app address with a path, so matching is checked against the host and port rather than
    // the whole prefix.
    const Endpoints endpoints = endpoints_for("https://app.example/base/", "https://auth.example/");
    // A 1 MiB code, to show that no length limit cuts the callback short.
    const std::string mb(1 << 20, 'k');
    struct Case {
        std::string url;
        bool allowed;
        std::optional<std::string> sent;
    };
    // Each case gives the address, whether the window may load it, and the code sent on the
    // channel, if any. The callback is never loaded, with or without a code. Its scheme matches in
    // any letter case, but the host must be exactly "auth" and "//" is required. Pages on the web
    // app and control origins load, while another port, plain http or another host do not.
    // about:blank and data: load; mailto, unparsable and empty addresses do not.
    const std::vector<Case> cases = {
        {"zuruziz://auth?code=abc", false, "abc"},
        {"ZuruZiz://auth?code=abc", false, "abc"},       // the scheme in any letter case
        {"zuruziz://auth?x=1&code=a+b%21&code=second", false, "a b!"},  // first pair, form-decoded
        {"zuruziz://auth?code=", false, ""},             // an empty code is a code
        {"zuruziz://auth?codes=1&state=x", false, std::nullopt},
        {"zuruziz://auth", false, std::nullopt},
        {"zuruziz://auth/path?code=p#code=frag", false, "p"},
        {"zuruziz://auth?code=%zz%4", false, "%zz%4"},   // bad escapes stay as they are
        {"zuruziz://auth?code=%FF", false, "\xEF\xBF\xBD"},
        {"zuruziz://auth?code=" + mb, false, mb},
        {"zuruziz://AUTH?code=abc", false, std::nullopt},  // host is case-sensitive here
        {"zuruziz://other?code=abc", false, std::nullopt},
        {"zuruziz:auth?code=abc", false, std::nullopt},
        {"https://app.example/other/page", true, std::nullopt},
        {"https://auth.example/login?next=1", true, std::nullopt},
        {"https://app.example:444/", false, std::nullopt},
        {"http://app.example/", false, std::nullopt},
        {"https://elsewhere.example/?code=abc", false, std::nullopt},
        {"about:blank", true, std::nullopt},
        {"data:text/html,hi", true, std::nullopt},
        {"mailto:a@b.c", false, std::nullopt},
        {"not a url", false, std::nullopt},
        {"", false, std::nullopt},
    };
    // A new channel for each case, so a code left by one case can't pass for the next.
    for (const auto& c : cases) {
        auto [sender, receiver] = make_channel<std::string>();
        EXPECT_EQ(signin_navigation_handler(sender, endpoints, c.url), c.allowed) << c.url.substr(0, 80);
        // The second try_recv must find nothing: at most one code is sent per navigation.
        EXPECT_EQ(receiver.try_recv(), c.sent) << c.url.substr(0, 80);
        EXPECT_EQ(receiver.try_recv(), std::nullopt);
    }
    // Nobody waiting any more: still refused, nothing breaks.
    auto [sender, receiver] = make_channel<std::string>();
    { auto gone = std::move(receiver); }
    // The receiver is already gone. The callback is still refused, and the failed send doesn't
    // reach the caller.
    EXPECT_FALSE(signin_navigation_handler(sender, endpoints, "zuruziz://auth?code=late"));
}

TEST(SigninNavigation, WindowHasEveryPropertyOfItsTable) {
    // Extra trailing slashes on the base path collapse: "base///" still gives
    // ".../base/api/mobile/auth/start/".
    const Endpoints endpoints = endpoints_for("https://app.example/base///", "https://auth.example/");
    EXPECT_EQ(signin_start_url(endpoints), "https://app.example/base/api/mobile/auth/start/");
    auto [sender, receiver] = make_channel<std::string>();
    // The config gets the parsed start page, the only sender of the channel, and the endpoints its
    // navigation rule checks against.
    const auto config = signin_window_config(*url::parse(signin_start_url(endpoints)), std::move(sender), endpoints);
    EXPECT_EQ(config.label, "sign-in");
    EXPECT_EQ(config.title, "Sign in \u2014 Vanto AI");
    EXPECT_EQ(config.inner_size, (shell::Size{520, 680}));
    EXPECT_TRUE(config.centered);
    // The window is built hidden; WindowEndings shows it appearing only once the wait passes 1.5
    // s.
    EXPECT_FALSE(config.visible);
    EXPECT_FALSE(config.always_on_top);
    EXPECT_EQ(config.content.kind, shell::WindowContent::Kind::External);
    EXPECT_EQ(config.content.value, "https://app.example/base/api/mobile/auth/start/");
    EXPECT_FALSE(config.init_script.has_value());
    EXPECT_FALSE(config.on_new_window);
    EXPECT_FALSE(config.on_download);
    ASSERT_TRUE(config.on_navigation);
    // on_navigation applies the same rule as signin_navigation_handler, bound to this window's
    // sender.
    EXPECT_TRUE(config.on_navigation("https://app.example/x"));
    EXPECT_FALSE(config.on_navigation("zuruziz://auth?code=1"));
    EXPECT_EQ(receiver.try_recv(), "1");
    // The window's end drops the only sender: the receiver sees the channel close.
    shell::WindowEvent destroyed(shell::WindowEventKind::Destroyed);
    // Sending Destroyed to the window's event handler drops the sender it held. The receiver then
    // reports the channel ended, and a later callback is still refused and goes nowhere.
    config.on_event(shell::WindowHandle(), destroyed);
    EXPECT_TRUE(receiver.is_ended());
    EXPECT_FALSE(config.on_navigation("zuruziz://auth?code=2"));
}

// ---- sign_in: the hello and its cache -------------------------------------------------

TEST_F(SigninTest, HelloCacheAnswersWithinItsAgeAndForTheSameUser) {
    // Fields in order: token, user id, email, session, enabled. The hello for kOldToken answers
    // user 2, session 5.
    service.add_account(Account{kOldToken, 2, "ada@example.com", 5, true});
    struct Case {
        const char* name;
        std::chrono::nanoseconds age;
        std::int64_t cached_user;
        bool cached_enabled;
        std::optional<std::int64_t> user;
        size_t hellos;
        std::optional<std::int64_t> session;
    };
    // The planted cache always holds session 11, so 11 means the cache answered and 5 means a
    // hello went out. An age below 300 s hits, and 300 s itself misses. A user asked for matches
    // only if the cache holds the same user. A cached "not enabled" answers no session without any
    // request.
    const Case cases[] = {
        {"fresh", 0s, 2, true, std::nullopt, 0, 11},
        {"299.999 s", 299'999ms, 2, true, std::nullopt, 0, 11},
        {"300 s", 300s, 2, true, std::nullopt, 1, 5},
        {"same user", 10s, 2, true, 2, 0, 11},
        {"another user goes past it", 10s, 1, true, 2, 1, 5},
        {"not enabled", 10s, 2, false, std::nullopt, 0, std::nullopt},
    };
    make_agent(kOldToken);
    for (const auto& c : cases) {
        service.clear_requests();
        // This reading also serves as the cache's reception time; the clock is moved only
        // afterwards.
        const auto received = clock.now();
        // Planted afresh each round, so a hello from the previous case can't leave a newer cache
        // behind.
        agent->with_inner([&](AgentInner& in) { in.hello_cache = HelloCache{received, 11, c.cached_user, c.cached_enabled}; });
        clock.advance(std::chrono::duration_cast<runtime::Duration>(c.age));
        auto result = sign_in(*agent, c.user, timings);
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
        EXPECT_EQ(result.value(), c.session) << c.name;
        EXPECT_EQ(service.requests_to(Endpoint::Hello).size(), c.hellos) << c.name;
        // The hello is the only request: with a token held, no exchange takes place.
        EXPECT_EQ(service.requests().size(), c.hellos) << c.name;
        // On a miss the cache is refreshed from the hello, stamped with the current manual time,
        // since nothing has moved the clock since sign_in.
        if (c.hellos == 1) {
            agent->with_inner([&](AgentInner& in) {
                ASSERT_TRUE(in.hello_cache) << c.name;
                EXPECT_EQ(in.hello_cache->received_at, clock.now()) << c.name;
                EXPECT_EQ(in.hello_cache->session, 5);
                EXPECT_EQ(in.hello_cache->user_id, 2);
                EXPECT_TRUE(in.hello_cache->enabled);
            });
        }
    }
    EXPECT_EQ(shell->window(kLabel), nullptr) << "a held token never opens the window";
}

// The hello says the token is gone or belongs to someone else: the token is
// forgotten and the window sign-in runs within the same call, at most twice.
TEST_F(SigninTest, RefusedOrForeignTokenSignsInAgainInTheSameCall) {
    struct Case {
        const char* name;
        bool stored_token;
        std::optional<Account> stored;        // the stored token's account; none: the service refuses it
        std::optional<std::int64_t> user;
        std::vector<Account> signs_in_as;     // the accounts the person's codes belong to, in order
        std::string expected;                 // "" for success
        std::vector<std::string> requests;
        bool line;                            // "signed in as …; signing in again"
    };
    // The tokens start empty and are filled in per run, so each account's token shows which
    // sign-in produced the result.
    const Account ada{"", 1, "ada@example.com", 7, true};
    const Account bob{"", 2, "bob@example.com", 8, true};
    // A stored token that the service refuses, or that belongs to another user, counts as the
    // first of two attempts, so only one window round follows ("another user twice" fails after
    // hello, token, hello). Without a stored token there are two window rounds before giving up.
    // With no user given, any account is accepted.
    const std::vector<Case> cases = {
        {"401 on the hello", true, std::nullopt, std::nullopt, {ada}, "", {"hello", "token", "hello"}, false},
        {"another user", true, Account{kOldToken, 1, "ada@example.com", 7, true}, 2, {bob}, "",
         {"hello", "token", "hello"}, true},
        {"another user twice", true, Account{kOldToken, 1, "ada@example.com", 7, true}, 2, {ada},
         std::string(kSignInFailedText), {"hello", "token", "hello"}, true},
        {"no token, another user twice", false, std::nullopt, 2, {ada, ada}, std::string(kSignInFailedText),
         {"token", "hello", "token", "hello"}, true},
        {"no user given: anyone", false, std::nullopt, std::nullopt, {bob}, "", {"token", "hello"}, false},
    };
    ::setenv("VANTO_AI_LOG", "", 1);
    for (const auto& c : cases) {
        // Each case starts from an empty service, with no accounts, codes or recorded requests.
        service.reset();
        std::optional<std::string> stored;
        if (c.stored_token) stored = kOldToken;
        if (c.stored) service.add_account(*c.stored);
        // The token file is made to match the token the agent starts with.
        save_device_token(data_dir, stored);
        make_agent(stored);
        std::vector<Account> accounts = c.signs_in_as;
        for (size_t i = 0; i < accounts.size(); ++i) accounts[i].token = std::string("token-new-") + std::to_string(i);
        // The person is started first because sign_in blocks until the window sign-in has ended.
        person_signs_in_as(accounts);
        ::testing::internal::CaptureStderr();
        auto result = sign_in(*agent, c.user, timings);
        // Stderr is collected before the join, so only output from the sign_in call is checked.
        const std::string err = ::testing::internal::GetCapturedStderr();
        person.join();
        if (c.expected.empty()) {
            ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
            // On success both the session and the token come from the last account signed in, and
            // that token is also saved to the data folder.
            EXPECT_EQ(result.value(), accounts.back().session) << c.name;
            EXPECT_EQ(token(), accounts.back().token) << c.name;
            EXPECT_EQ(read_device_token(data_dir), accounts.back().token) << c.name;
        } else {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error(), c.expected) << c.name;
            // On failure the token is forgotten both in memory and on disk, even one the window
            // had just produced.
            EXPECT_EQ(token(), std::nullopt) << c.name << ": forgotten again";
            EXPECT_FALSE(std::filesystem::exists(data_dir / "device-token")) << c.name;
        }
        EXPECT_EQ(request_names(), c.requests) << c.name;
        // The "signing in again" line appears only in the cases where the hello named another user
        // than the one asked for.
        EXPECT_EQ(err.find("[vanto-ai] this computer was signed in as ada@example.com; signing in again\n") !=
                      std::string::npos,
                  c.line)
            << c.name << ": " << err;
        // The "signed in" line appears in every case, including those that fail in the end.
        EXPECT_NE(err.find("[vanto-ai] this computer is signed in\n"), std::string::npos) << c.name;
        EXPECT_FALSE(shell->get_window(kLabel)) << c.name << ": no window is left open";
    }
}

// A hello that fails otherwise ends sign_in with its text; a token got by the
// exchange stays held.
TEST_F(SigninTest, HelloFailureKeepsTheNewToken) {
    // A 500 whose JSON body has an "error" field; the resulting text is that field followed by "
    // (HTTP 500)".
    Override broken;
    broken.status = 500;
    broken.body = R"({"error":"The service broke."})";
    service.set_override(Endpoint::Hello, broken);
    make_agent();
    person_signs_in_as({Account{"token-new", 1, "a@b", 3, true}});
    auto result = sign_in(*agent, std::nullopt, timings);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "The service broke. (HTTP 500)");
    // The exchange succeeded before the hello failed, so the new token stays held.
    EXPECT_EQ(token(), "token-new");
}

// ---- The window sign-in ----------------------------------------------------------------

// What the person or the page does in the window, and how the sign-in ends.
TEST_F(SigninTest, WindowEndings) {
    // Each code is good for one exchange, so all of them are registered again before every case.
    auto add_codes = [&] {  // each is good for one exchange
        service.add_code("good", Account{"token-good", 1, "a@b", 3, true});
        service.add_code("", Account{"token-empty", 1, "a@b", 3, true});
        service.add_code("first", Account{"token-first", 1, "a@b", 3, true});
        service.add_code("second", Account{"token-second", 1, "a@b", 3, true});
    };
    using Step = std::function<void(SigninTest&)>;
    auto go = [](std::string url) { return Step([url](SigninTest& t) { t.shell->simulate_navigation(kLabel, url); }); };
    auto wait = [](std::chrono::milliseconds d) { return Step([d](SigninTest&) { std::this_thread::sleep_for(d); }); };
    // The manual clock moves at once; the 30 ms of real time lets several 5 ms turns see the new
    // time.
    auto advance = [](runtime::Duration d) {
        return Step([d](SigninTest& t) {
            t.clock.advance(d);
            std::this_thread::sleep_for(30ms);  // a few turns see it
        });
    };
    // Until the sign-in gives up: the wait may be between two readings of the clock.
    Step past_the_limit = [](SigninTest& t) {
        // Each pass adds another 300 s + 1 ns, so the limit is passed however late the sign-in
        // takes the reading its wait starts from. The window's disappearance marks the end.
        while (t.shell->get_window(kLabel)) {
            t.clock.advance(300s + 1ns);
            std::this_thread::sleep_for(20ms);
        }
    };
    // shown=true polls until the window is visible; shown=false waits 30 ms, a few turns, and then
    // requires that it is still hidden.
    auto expect_shown = [](bool shown) {
        return Step([shown](SigninTest& t) {
            auto window = t.shell->window(kLabel);
            if (shown) {
                EXPECT_TRUE(eventually([&] { return window->visible(); }));
            } else {
                std::this_thread::sleep_for(30ms);
                EXPECT_FALSE(window->visible());
            }
        });
    };
    // A close request, as from the person, against a window destroyed outright; both cases accept
    // either the closed or the cancelled text.
    Step close = [](SigninTest& t) { t.shell->simulate_close_request(kLabel); };
    Step destroy = [](SigninTest& t) { (void)t.shell->get_window(kLabel)->destroy(); };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> texts;  // acceptable endings; "token-…" for a token
        bool shown;
    };
    const std::string too_long(kSignInTooLongText), closed(kSignInWindowClosedText), cancelled(kSignInCancelledText);
    // The cases pin down the edges. A code in the first 1.5 s leaves the window hidden; exactly
    // 1.5 s still hides it, while 1.5 s + 1 ns shows it. Exactly 300 s keeps waiting, and past 300
    // s ends with the too-long text. "%zz%4" is passed on unchanged, and the service refuses it
    // with a 400.
    const std::vector<Case> cases = {
        {"a code within 1.5 s", {go("zuruziz://auth?code=good")}, {"token-good"}, false},
        {"the empty code is exchanged", {go("zuruziz://auth?code=")}, {"token-empty"}, false},
        {"the first of two codes", {go("zuruziz://auth?code=first&code=second")}, {"token-first"}, false},
        {"later codes are never read", {go("zuruziz://auth?code=first"), go("zuruziz://auth?code=second")},
         {"token-first"}, false},
        {"no code: the wait goes on",
         {go("zuruziz://auth?state=1"), go("zuruziz://other?code=good"), wait(50ms), go("zuruziz://auth?code=good")},
         {"token-good"}, false},
        {"exactly 1.5 s is not over 1.5 s", {advance(1500ms), expect_shown(false), go("zuruziz://auth?code=good")},
         {"token-good"}, false},
        {"shown once the wait is over 1.5 s",
         {advance(1500ms + 1ns), expect_shown(true), go("zuruziz://auth?code=good")}, {"token-good"}, true},
        {"the person closes it", {close}, {closed, cancelled}, false},
        {"gone at a turn", {destroy}, {closed, cancelled}, false},
        // The turn that shows the window also finds 300 s not over.
        {"exactly 300 s goes on", {advance(300s), expect_shown(true), go("zuruziz://auth?code=good")},
         {"token-good"}, true},
        {"over 300 s is too long", {past_the_limit}, {too_long}, true},
        {"a code the service refuses", {go("zuruziz://auth?code=%zz%4")}, {"This sign-in code is not valid. (HTTP 400)"},
         false},
    };
    for (const auto& c : cases) {
        service.clear_requests();
        add_codes();
        // The file is removed so a failed case can be checked for leaving no token file behind.
        std::filesystem::remove(data_dir / "device-token");
        make_agent();
        // `c` is captured by reference; the join below comes before the loop moves on.
        person = std::thread([&] {
            if (!wait_for_window()) return;
            for (const auto& step : c.steps) step(*this);
        });
        auto result = sign_in(*agent, std::nullopt, timings);
        person.join();
        // The ending is the new token on success or the error text, and it must be one of the
        // case's acceptable texts.
        const std::string ending = result.ok() ? token().value_or("no token") : result.error();
        EXPECT_THAT(c.texts, ::testing::Contains(ending)) << c.name;
        // The fake's window record outlives the window, so its log of requests can still be read.
        auto window = shell->window(kLabel);
        ASSERT_TRUE(window) << c.name;
        EXPECT_FALSE(window->alive()) << c.name << ": the window is gone whatever the ending";
        const auto requests = window->requests();
        // A shown window gets exactly one show and one focus; a hidden one gets neither.
        EXPECT_EQ(std::count(requests.begin(), requests.end(), "show"), c.shown ? 1 : 0) << c.name;
        EXPECT_EQ(std::count(requests.begin(), requests.end(), "focus"), c.shown ? 1 : 0) << c.name;
        if (c.shown) {
            // The focus must come immediately after the show in the request log.
            EXPECT_EQ(std::find(requests.begin(), requests.end(), "show") + 1,
                      std::find(requests.begin(), requests.end(), "focus"))
                << c.name << ": shown, then focused";
        }
        // The URL stays the start page, because every navigation, the callback included, was
        // either refused or never led to a load.
        EXPECT_EQ(window->url(), signin_start_url(*agent->endpoints)) << c.name << ": the callback was never loaded";
        if (!result.ok()) {
            EXPECT_EQ(token(), std::nullopt) << c.name;
            EXPECT_FALSE(std::filesystem::exists(data_dir / "device-token")) << c.name;
        }
    }
}

TEST_F(SigninTest, WindowThatCannotBeBuiltAndOneLeftOver) {
    make_agent();
    // Only the next build fails; its text follows the fixed prefix in the error.
    shell->fail_next_build("no web view today");
    auto failed = sign_in(*agent, std::nullopt, timings);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "The sign-in window couldn't be opened: no web view today");

    // A window left over under the label is destroyed before the new one is built.
    shell::WindowConfig stale;
    // A window with only a label, sitting where the sign-in's window will go.
    stale.label = kLabel;
    ASSERT_TRUE(shell->handle().build_window(stale).ok());
    auto leftover = shell->window(kLabel);
    service.add_code("c", Account{"token-c", 1, "a@b", 3, true});
    person = std::thread([&] {
        // Waiting for a window other than the leftover, so the callback goes to the one the
        // sign-in built.
        if (wait_for_window(leftover)) shell->simulate_navigation(kLabel, "zuruziz://auth?code=c");
    });
    auto result = sign_in(*agent, std::nullopt, timings);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(leftover->alive());
}

TEST_F(SigninTest, AStartPageAddressThatDoesNotParseEndsWithTheParsersDescription) {
    // Only a web app address made by hand can give such a start page: a space in its host.
    Endpoints endpoints = endpoints_for(service.base_url());
    // The host is set directly, bypassing the parser, so it can hold a space no parsed address
    // could.
    endpoints.web_app.host = url::Host{url::HostKind::Domain, "app example", 0, {}};
    ASSERT_FALSE(url::parse(signin_start_url(endpoints)));
    auto [sender, receiver] = make_channel<AgentMessage>();
    worker_queue = std::move(receiver);
    // Built by hand, since make_agent always uses the service's own address.
    agent = std::make_shared<Agent>(shell->handle(), std::move(sender), std::make_shared<const Endpoints>(endpoints),
                                    data_dir, AgentInner{}, clock);
    auto failed = sign_in(*agent, std::nullopt, timings);
    ASSERT_FALSE(failed.ok());
    // The error is exactly the parser's description of why the start page failed to parse.
    EXPECT_EQ(failed.error(), url::parse_failure(signin_start_url(endpoints)));
    EXPECT_EQ(failed.error(), "a forbidden character in the domain");
    EXPECT_FALSE(shell->get_window(kLabel)) << "no window is built";
}

// The token exchange: the code as received, the device name and version.
TEST_F(SigninTest, ExchangeSendsTheCodeAndTheDeviceAndSealsTheToken) {
    // The callback sends "a+b%21", which form-decodes to "a b!"; the service knows the code only
    // in its decoded form.
    service.add_code("a b!", Account{"token-sealed-here", 1, "a@b", 3, true});
    make_agent();
    person_follows("zuruziz://auth?code=a+b%21");
    ASSERT_TRUE(sign_in(*agent, std::nullopt, timings).ok());
    auto exchanges = service.requests_to(Endpoint::Token);
    ASSERT_EQ(exchanges.size(), 1u);
    // The device name uses the COMPUTERNAME value set in SetUp.
    EXPECT_EQ(nlohmann::json::parse(exchanges[0].body),
              (nlohmann::json{{"code", "a b!"},
                              {"device_name", "Vanto AI for Linux (test-box)"},
                              {"app_version", "0.1.0-build.11"}}));
    // The exchange is sent without an Authorization header.
    EXPECT_FALSE(exchanges[0].header("Authorization").has_value());
    const std::string bytes = read_file(data_dir / "device-token");
    // rfind from position 0 checks that the file starts with the protection marker; the token's
    // plain text must appear nowhere in it.
    EXPECT_EQ(bytes.rfind(os::kProtectedMagic, 0), 0u);
    EXPECT_EQ(bytes.find("token-sealed-here"), std::string::npos);
    EXPECT_EQ(read_device_token(data_dir), "token-sealed-here");
}

// The file can't be written: the sign-in still succeeds on the token in
// memory, the failure is printed, and a restart would find no token.
TEST_F(SigninTest, UnwritableTokenFileKeepsTheTokenInMemory) {
    service.add_code("c", Account{"token-in-memory", 1, "a@b", 3, true});
    // A non-empty directory occupies the token file's path, so writing the file fails.
    std::filesystem::create_directories(data_dir / "device-token" / "in-the-way");
    make_agent();
    person_follows("zuruziz://auth?code=c");
    ::testing::internal::CaptureStderr();
    auto result = prepare_device(*agent, 4, std::nullopt, timings);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->session, 3);
    EXPECT_EQ(token(), "token-in-memory");
    EXPECT_THAT(err, HasSubstr("[vanto-ai] this computer's sign-in couldn't be saved: "));
    // Read back from disk there is no token, which is what a restart would see.
    EXPECT_EQ(read_device_token(data_dir), std::nullopt);
}

// Two pages ask at once without a token: one window, one exchange, one token.
TEST_F(SigninTest, ConcurrentPreparesOpenOneWindow) {
    service.add_code("c", Account{"token-shared", 1, "a@b", 3, true});
    make_agent();
    std::shared_ptr<FakeWindow> seen;
    std::atomic<int> finished{0};
    person = std::thread([&] {
        seen = wait_for_window();
        // The delay lets the second caller reach the sign-in while the first still holds the
        // window open.
        std::this_thread::sleep_for(100ms);  // let the second caller queue on the sign-in
        shell->simulate_navigation(kLabel, "zuruziz://auth?code=c");
        // A second window would wait for ever: close it, so the test can tell.
        while (finished < 2) {
            // Any window other than the first one is closed, so a second window would end its
            // caller with an error rather than a hang, and the ok checks below would fail.
            if (shell->get_window(kLabel) && shell->window(kLabel) != seen) shell->simulate_close_request(kLabel);
            std::this_thread::sleep_for(5ms);
        }
    });
    // One caller runs on its own thread and the other on the test thread, asking for different
    // vantos.
    auto second = std::async(std::launch::async, [&] {
        auto r = prepare_device(*agent, 1, std::nullopt, timings);
        // The count lets the person's thread stop watching once both callers have returned.
        ++finished;
        return r;
    });
    auto first = prepare_device(*agent, 2, std::nullopt, timings);
    ++finished;
    auto other = second.get();
    person.join();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_EQ(first->session, 3);
    EXPECT_EQ(other->session, 3);
    EXPECT_EQ(token(), "token-shared");
    // A single exchange between the two callers shows that the second reused the first one's
    // sign-in.
    EXPECT_EQ(service.requests_to(Endpoint::Token).size(), 1u);
    EXPECT_EQ(shell->window(kLabel), seen) << "no second window was built";
}

// ---- prepare_device ------------------------------------------------------------------

TEST_F(SigninTest, PrepareDeviceByModeAndDevice) {
    struct Case {
        const char* name;
        Mode mode;
        bool enabled;
        std::string prepared;  // its JSON form
        bool requests;
        bool extends;
    };
    // Chat mode returns no session and makes no request. A device the service reports as not
    // enabled falls back to chat after a request. Manual and auto get session 9 and set
    // sync_until.
    const Case cases[] = {
        {"chat mode", Mode::Chat, true, R"({"mode":"chat","session":null,"platform":"linux"})", false, false},
        {"not enabled", Mode::Auto, false, R"({"mode":"chat","session":null,"platform":"linux"})", true, false},
        {"manual", Mode::Manual, true, R"({"mode":"manual","session":9,"platform":"linux"})", true, true},
        {"auto", Mode::Auto, true, R"({"mode":"auto","session":9,"platform":"linux"})", true, true},
    };
    for (const auto& c : cases) {
        service.reset();
        service.add_account(Account{kOldToken, 1, "a@b", 9, c.enabled});
        make_agent(kOldToken);
        // The mode is set per vanto, here for vanto 3, the one asked for below.
        agent->with_inner([&](AgentInner& in) { in.modes[3] = c.mode; });
        auto prepared = prepare_device(*agent, 3, std::nullopt, timings);
        ASSERT_TRUE(prepared.ok()) << c.name << ": " << prepared.error();
        EXPECT_EQ(serialize_prepared(prepared.value()), c.prepared) << c.name;
        EXPECT_EQ(!service.requests().empty(), c.requests) << c.name;
        EXPECT_EQ(agent->with_inner([](AgentInner& in) { return in.sync_until.has_value(); }), c.extends) << c.name;
    }
    // The default mode counts for a vanto without its own, and for none.
    agent->with_inner([](AgentInner& in) { in.default_mode = Mode::Chat; });
    // Requests are cleared so the check below sees only what the two chat-mode calls send.
    service.clear_requests();
    // Vanto 8 has no mode of its own, and no vanto at all is also allowed; both follow the default
    // mode.
    EXPECT_EQ(prepare_device(*agent, 8, std::nullopt, timings)->mode, "chat");
    EXPECT_EQ(prepare_device(*agent, std::nullopt, std::nullopt, timings)->mode, "chat");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(SigninTest, StoppedVantoIsUnstoppedEvenWhenSigningInFails) {
    Override broken;
    broken.status = 503;
    // A 503 with no body; the text falls back to a general refusal followed by the status.
    service.set_override(Endpoint::Hello, broken);
    make_agent(kOldToken);
    // Vanto 3 is removed from the stopped set even though the sign-in fails, while vanto 4, not
    // asked for, stays stopped.
    agent->with_inner([](AgentInner& in) { in.stopped = {3, 4}; });
    auto prepared = prepare_device(*agent, 3, std::nullopt, timings);
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error(), "The request was refused. (HTTP 503)");
    EXPECT_EQ(agent->with_inner([](AgentInner& in) { return in.stopped; }), (std::set<std::int64_t>{4}));
}

// ---- Sign-out ----------------------------------------------------------------------------

TEST_F(SigninTest, SignOutForgetsStopsAndTellsTheService) {
    service.add_account(Account{kOldToken});
    save_device_token(data_dir, std::string(kOldToken));
    make_agent(kOldToken);
    agent->with_inner([](AgentInner& in) { in.modes[5] = Mode::Manual; });
    // Started the way the main window's navigation guard starts it.
    auto host = FakeShell::create().value();
    // The sign-out thread is given only the shell handle and finds the agent in that shell's
    // state.
    ASSERT_TRUE(host->handle().state().put(agent));
    // Joined at once, so everything checked below, apart from the logout request, has already
    // happened when the join returns.
    std::thread(sign_out_worker_thread, host->handle()).join();
    EXPECT_EQ(token(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(data_dir / "device-token"));
    // Vanto 5, the one with a mode set, is now stopped.
    EXPECT_EQ(agent->with_inner([](AgentInner& in) { return in.stopped; }), (std::set<std::int64_t>{5}));
    ASSERT_TRUE(eventually([&] { return !service.requests_to(Endpoint::Logout).empty(); }));
    // The logout carries the old token as a bearer token, taken before it was forgotten.
    EXPECT_EQ(service.requests_to(Endpoint::Logout)[0].header("Authorization"), std::string("Bearer ") + kOldToken);
    EXPECT_TRUE(eventually([&] { return !service.token_accepted(kOldToken); }));  // recorded before it is served
    // The pause gives any stop message time to be sent; none is sent, since the token is gone.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(request_names(), std::vector<std::string>{"logout"}) << "the stop goes nowhere without a token";
}

TEST_F(SigninTest, SignOutWithoutATokenSendsNothing) {
    { std::ofstream(data_dir / "device-token") << "left behind"; }
    make_agent();
    // Recent activity for vanto 6 is what puts it into the stopped set.
    agent->with_inner([](AgentInner& in) { in.activity[6] = runtime::steady_clock().now(); });
    ::testing::internal::CaptureStderr();
    sign_out(*agent);
    // Without a token nothing is printed, not even a failed logout.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The file is removed even though its contents were never a sealed token.
    EXPECT_FALSE(std::filesystem::exists(data_dir / "device-token"));
    EXPECT_EQ(agent->with_inner([](AgentInner& in) { return in.stopped; }), (std::set<std::int64_t>{6}));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(service.requests().empty());
}

// ---- The stored token, read off the main thread -------------------------------------------

struct StoredTokenTest : SigninTest {
    // agent_setup on the fake main thread, with a protected token file and a
    // key store that answers only once the test opens it.
    void start_up(std::chrono::milliseconds token_read_limit = kStoredTokenReadLimit) {
        // The gate is given the shell so it can tell whether a key-store call came from the main
        // thread.
        gate = std::make_shared<GatedKeyStore>(shell);
        // The token is sealed through the gate's inner store directly, so sealing doesn't block on
        // the closed gate.
        auto sealed = os::protect(kOldToken, gate->keys());
        ASSERT_TRUE(sealed.ok());
        // The token file goes into a folder named after the bundle id below, under the data base
        // given to the set-up.
        const auto folder = data_dir / "ai.vanto.test";
        std::filesystem::create_directories(folder);
        { std::ofstream(folder / "device-token", std::ios::binary) << sealed.value(); }
        // From here on, key lookups by the code under test go through the gate and block until
        // open().
        os::set_default_key_store(gate);
        AgentSetupOptions options;
        options.bundle_id = "ai.vanto.test";
        options.data_base = [dir = data_dir] { return Result<std::filesystem::path>(dir); };
        options.timings.sync_period = std::chrono::hours(1);
        options.token_read_limit = token_read_limit;
        auto setup = std::make_shared<std::promise<Status<>>>();
        auto done = setup->get_future();
        // agent_setup runs on the fake main thread, and its result comes back through the promise.
        ASSERT_TRUE(shell->run_on_main_thread([this, setup, options] {
            setup->set_value(agent_setup(shell->handle(), endpoints_for(service.base_url()), options));
        }).ok());
        // If the set-up blocked on the key store, the failure is recorded and the gate opened so
        // the test finishes rather than hanging.
        if (done.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "set-up waited for the key store";
            gate->open();
        }
        auto result = done.get();
        ASSERT_TRUE(result.ok()) << result.error();
        // The set-up put the agent into the shell's state, and the tests use it from there.
        agent = shell->handle().state().get<Agent>();
        ASSERT_TRUE(agent);
    }
    std::shared_ptr<GatedKeyStore> gate;
};

// Set-up returns while the key is still being looked up; the main thread never
// reaches the key store; the first sync waits for the token.
TEST_F(StoredTokenTest, SetupReturnsBeforeTheKeyStoreAnswers) {
    service.add_account(Account{kOldToken});
    start_up();
    // The read has reached the key store and is now held at the gate.
    ASSERT_TRUE(eventually([&] { return gate->calls() > 0; }));
    EXPECT_FALSE(agent->with_inner([](AgentInner& in) { return in.token.has_value(); }));
    // While the read is pending, the status reports not linked and no request goes out.
    EXPECT_FALSE(report_status(*agent, std::nullopt).linked);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(service.requests().empty()) << "no sync before the token is read";
    gate->open();
    // Blocks until the read has ended and handed over its token.
    wait_for_stored_token(*agent);
    EXPECT_EQ(token(), kOldToken);
    EXPECT_TRUE(eventually([&] { return !service.requests_to(Endpoint::Calls).empty(); })) << "then the first sync";
    EXPECT_FALSE(gate->called_on_main_thread());
}

// A page that saw "not linked" while the token was still being read asks for
// a sign-in: it waits for the read and opens no window.
TEST_F(StoredTokenTest, SignInDuringTheReadOpensNoWindow) {
    service.add_account(Account{kOldToken, 1, "a@b", 4, true});
    start_up();
    // The sign-in's limit is longer than the 100 ms held below, so any failure here can't come
    // from that limit.
    timings.limit = 2s;
    auto prepared = std::async(std::launch::async, [&] { return prepare_device(*agent, 1, std::nullopt, timings); });
    // With the gate shut the sign-in can't finish, because it is waiting for the token read.
    EXPECT_EQ(prepared.wait_for(100ms), std::future_status::timeout);
    gate->open();
    auto result = prepared.get();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->session, 4);
    // No window was ever built, since the stored token answered the sign-in.
    EXPECT_EQ(shell->window(kLabel), nullptr);
    EXPECT_FALSE(gate->called_on_main_thread());
}

// A key store that never answers holds a sign-in and a sign-out only until
// the read's deadline; the read is then given up, and the token it finds
// afterwards is dropped rather than put over what happened meanwhile.
TEST_F(StoredTokenTest, AKeyStoreThatNeverAnswersHoldsNothingForGood) {
    service.add_account(Account{kOldToken, 1, "a@b", 4, true});
    // Both the token read and the sign-in limit are 300 ms, so the read is given up first and the
    // window sign-in then runs out.
    start_up(300ms);
    timings.limit = 300ms;
    auto prepared = std::async(std::launch::async, [&] { return prepare_device(*agent, 1, std::nullopt, timings); });
    // If the sign-in is still blocked after 10 s, the failure is recorded and the gate opened so
    // the test can end.
    if (prepared.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the sign-in still waits for the token read";
        gate->open();
    }
    auto result = prepared.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kSignInTooLongText) << "a sign-in window was opened, as for no token";
    // The sign-out runs while the gate is still shut, to show that it too waits only until the
    // read's deadline.
    auto out = std::async(std::launch::async, [&] { sign_out_worker_thread(shell->handle()); });
    EXPECT_EQ(out.wait_for(10s), std::future_status::ready) << "the sign-out still waits for the token read";
    gate->open();
    out.get();
    // Once opened, the abandoned read does reach the key store and gets the token.
    ASSERT_TRUE(eventually([&] { return gate->calls() > 0; }));
    std::this_thread::sleep_for(100ms);  // time for the read to end and hand over its token
    // The late token is dropped, and the agent stays without one.
    EXPECT_EQ(token(), std::nullopt);
    EXPECT_FALSE(report_status(*agent, std::nullopt).linked);
}

// A sign-out during the read: the token read afterwards does not come back.
TEST_F(StoredTokenTest, SignOutDuringTheReadStaysSignedOut) {
    service.add_account(Account{kOldToken});
    start_up();
    // The sign-out starts while the read is still held at the gate.
    std::thread out(sign_out_worker_thread, shell->handle());
    // The pause lets the sign-out get under way before the read can finish.
    std::this_thread::sleep_for(50ms);
    gate->open();
    out.join();
    EXPECT_EQ(token(), std::nullopt);
    // The file under the bundle-id folder is removed, so a restart finds no token either.
    EXPECT_FALSE(std::filesystem::exists(data_dir / "ai.vanto.test" / "device-token"));
    EXPECT_TRUE(eventually([&] { return !service.requests_to(Endpoint::Logout).empty(); }));
}

}  // namespace
}  // namespace vanto_ai::agent
