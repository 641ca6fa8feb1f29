/*
 * Tests a fake HTTP service in the same process, and the standalone program when it is built, by
 * sending real requests over the loopback address with httplib. The areas covered are the device
 * call API and its status changes, the sign-in start page and its code-for-token exchange, static
 * test pages, scripted response overrides, and how long the process lives. Each test starts its
 * own service on a port the service chooses. It seeds accounts and calls either through the class
 * or through the control API, then makes requests. Afterwards it reads back the recorded requests,
 * results, stops and call statuses. The tests for the program fork and exec it, learn its port
 * from a file it writes, and must reap it so that no child outlives the test.
 */
#include "fixtures/devservice/devservice.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/paths.h"

namespace vanto_ai::devservice {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds a call record in the shape the service stores and lists. The status defaults to
// "pending". The first test shows that only such calls are listed and can be claimed, while a
// "done" one is left out.
json call_json(const std::string& id, int64_t vanto, const std::string& status = "pending") {
    return json{{"id", id}, {"vanto", {{"id", vanto}, {"title", "T"}}}, {"name", "run_command"},
                {"arguments", nullptr}, {"mode", "auto"}, {"status", status}};
}

// The device API reads the token from this header; a request without it, or with an unknown token,
// gets 401.
httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// The state a worker sees: listing shows pending calls, a claim takes a call
// once, status and result posts move it on, stop cancels pending calls.
TEST(DevService, DeviceApiKeepsState) {
    DevService service;
    // start() has to succeed before port() gives a usable port, so every test asserts it first.
    ASSERT_TRUE(service.start().ok());
    // The hello answer below shows how these fields are used: token "t", user id 5, email "e@x",
    // session 3 and enabled false.
    service.add_account(Account{"t", 5, "e@x", 3, false});
    service.add_call(call_json("a", 1));
    service.add_call(call_json("b", 2));
    // Call "c" is already done, so the listing below returns only "a" and "b", which is 2 calls.
    service.add_call(call_json("c", 2, "done"));
    httplib::Client http("127.0.0.1", service.port());

    auto hello = http.Get("/api/device/hello/", bearer("t"));
    ASSERT_TRUE(hello);
    EXPECT_EQ(json::parse(hello->body), json::parse(R"({"session":3,"user":{"id":5,"email":"e@x"},"enabled":false})"));

    auto list = http.Get("/api/device/calls/", bearer("t"));
    ASSERT_TRUE(list);
    EXPECT_EQ(json::parse(list->body)["calls"].size(), 2u);

    // Claiming takes a call only once. The first claim gets 200, a repeat gets 409, and an id the
    // service does not hold gets 404.
    EXPECT_EQ(http.Post("/api/device/calls/a/claim/", bearer("t"), "{}", "application/json")->status, 200);
    EXPECT_EQ(http.Post("/api/device/calls/a/claim/", bearer("t"), "{}", "application/json")->status, 409);
    EXPECT_EQ(http.Post("/api/device/calls/zz/claim/", bearer("t"), "{}", "application/json")->status, 404);
    EXPECT_EQ(http.Post("/api/device/calls/a/status/", bearer("t"), R"({"status":"running"})", "application/json")->status, 200);
    EXPECT_EQ(service.call("a")->at("status"), "running");
    // Posting a result both records it in results() and moves the call to "done".
    EXPECT_EQ(http.Post("/api/device/calls/a/result/", bearer("t"),
                        R"({"status":"done","output":"o","summary":"s","error":""})", "application/json")
                  ->status,
              200);
    ASSERT_EQ(service.results().size(), 1u);
    EXPECT_EQ(service.results()[0].call_id, "a");
    EXPECT_EQ(service.call("a")->at("status"), "done");

    // A stop for vanto 2 cancels the pending call "b" but leaves the finished call "c". Each stop
    // is recorded with its vanto, in the order received.
    EXPECT_EQ(http.Post("/api/device/calls/stop/", bearer("t"), R"({"vanto":2})", "application/json")->status, 200);
    EXPECT_EQ(service.call("b")->at("status"), "cancelled");
    EXPECT_EQ(service.call("c")->at("status"), "done");
    EXPECT_EQ(service.stops(), (std::vector<std::optional<int64_t>>{2}));

    // Wrong token, missing token, wrong method.
    EXPECT_EQ(http.Get("/api/device/calls/", bearer("x"))->status, 401);
    // A missing header is refused the same way as a wrong token.
    EXPECT_EQ(http.Get("/api/device/calls/")->status, 401);
    // A known path asked with the wrong method gets 405, while an unknown path gets 404.
    EXPECT_EQ(http.Get("/api/device/calls/stop/", bearer("t"))->status, 405);
    EXPECT_EQ(http.Get("/api/device/nothing/", bearer("t"))->status, 404);

    // Every claim is recorded, including the refused 409 and 404 ones, so three are expected. They
    // are kept in arrival order with their headers and raw body.
    auto recorded = service.requests_to(Endpoint::Claim);
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].header("authorization"), "Bearer t");
    EXPECT_EQ(recorded[0].body, "{}");
    // httplib's server adds a REMOTE_ADDR header to incoming requests; the recorded requests must
    // not carry it.
    for (const auto& r : service.requests()) EXPECT_FALSE(r.header("REMOTE_ADDR").has_value());
}

// A claimed call reads back as the real service has it while the step is
// reviewed or waits for the person, so an approval wait keeps waiting; a stop
// ends such calls as it ends pending ones, and leaves running and finished ones.
TEST(DevService, ClaimedCallsWaitAndAStopEndsThem) {
    DevService service;
    ASSERT_TRUE(service.start().ok());
    service.add_account(Account{"t"});
    httplib::Client http("127.0.0.1", service.port());
    // Same as call_json, but with a chosen mode, because the mode decides the status a claim moves
    // the call to.
    auto call = [](const std::string& id, int64_t vanto, const std::string& mode, const std::string& status) {
        json c = call_json(id, vanto, status);
        c["mode"] = mode;
        return c;
    };
    service.add_call(call("auto", 1, "auto", "pending"));
    service.add_call(call("manual", 1, "manual", "pending"));
    service.add_call(call("pending", 1, "auto", "pending"));
    service.add_call(call("running", 1, "auto", "running"));
    service.add_call(call("other", 2, "manual", "pending"));
    // Claiming moves an "auto" call to "reviewing" and a "manual" one to "awaiting_approval",
    // whatever vanto it belongs to.
    for (const char* id : {"auto", "manual", "other"})
        EXPECT_EQ(http.Post("/api/device/calls/" + std::string(id) + "/claim/", bearer("t"), "{}", "application/json")
                      ->status,
                  200);
    EXPECT_EQ(service.call("auto")->at("status"), "reviewing");
    EXPECT_EQ(service.call("manual")->at("status"), "awaiting_approval");
    EXPECT_EQ(service.call("other")->at("status"), "awaiting_approval");

    // The stop for vanto 1 cancels the claimed calls as well as the unclaimed pending one. It
    // leaves the running call alone, and it leaves "other" alone because that call belongs to
    // vanto 2.
    EXPECT_EQ(http.Post("/api/device/calls/stop/", bearer("t"), R"({"vanto":1})", "application/json")->status, 200);
    for (const char* id : {"auto", "manual", "pending"}) EXPECT_EQ(service.call(id)->at("status"), "cancelled") << id;
    EXPECT_EQ(service.call("running")->at("status"), "running");
    EXPECT_EQ(service.call("other")->at("status"), "awaiting_approval");
    // A null vanto stops every vanto, so the call still waiting for approval under vanto 2 is
    // cancelled too.
    EXPECT_EQ(http.Post("/api/device/calls/stop/", bearer("t"), R"({"vanto":null})", "application/json")->status, 200);
    EXPECT_EQ(service.call("other")->at("status"), "cancelled");
}

// The start page is an HTML page whose script goes on to the callback; the
// code in it issues a token once.
TEST(DevService, SignInStartPageSendsACodeThatIssuesAToken) {
    DevService service;
    ASSERT_TRUE(service.start().ok());
    httplib::Client http("127.0.0.1", service.port());
    // Each fetch of the start page issues one fresh code; issued_codes() lists them oldest first.
    auto start = http.Get("/api/mobile/auth/start/");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->status, 200);
    EXPECT_EQ(start->get_header_value("Content-Type"), "text/html; charset=utf-8");
    ASSERT_EQ(service.issued_codes().size(), 1u);
    const std::string code = service.issued_codes()[0];
    // Matches the whole script statement, including the callback URL with the new code and the
    // delay argument after it. The page body is printed on failure.
    EXPECT_NE(start->body.find("window.location.href = \"zuruziz://auth?code=" + code + "\"; }, 300)"),
              std::string::npos)
        << start->body;

    json exchange = {{"code", code}, {"device_name", "n"}, {"app_version", "v"}};
    auto token = http.Post("/api/mobile/auth/token/", exchange.dump(), "application/json");
    ASSERT_TRUE(token);
    ASSERT_EQ(token->status, 200);
    std::string issued = json::parse(token->body)["token"];
    EXPECT_TRUE(service.token_accepted(issued));
    // A code is used up by its first exchange, so sending the same body again gets 400.
    EXPECT_EQ(http.Post("/api/mobile/auth/token/", exchange.dump(), "application/json")->status, 400);
    // The health route needs no token.
    EXPECT_EQ(http.Get("/healthz/")->status, 200);
}

// Each scripted shape of the start page, through the in-process class and
// through the control API alike.
TEST(DevService, StartPageShapes) {
    Options options;
    // Turns on the /__devservice routes that this test uses to script the start page.
    options.control_api = true;
    DevService service(options);
    ASSERT_TRUE(service.start().ok());
    httplib::Client http("127.0.0.1", service.port());
    auto page_of = [&] { return http.Get("/api/mobile/auth/start/"); };

    StartPage redirect;
    redirect.send = StartPage::Send::Redirect;
    // With Redirect, the page answers 302 and puts the callback, carrying the newest code, in
    // Location instead of a script.
    service.set_start_page(redirect);
    auto answer = page_of();
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(answer->get_header_value("Location"), "zuruziz://auth?code=" + service.issued_codes().back());

    struct Case {
        json control;
        std::string callback;  // in the page's script; "" for none; {1} {2}: the newest codes
    };
    // "none" sends a state parameter instead of a code. "empty" sends an empty code. "two" issues
    // two codes for one page and puts both in the callback; its delay_ms is not checked here.
    // "never" gives a page with no script at all.
    const std::vector<Case> cases = {
        {{{"code", "none"}}, "zuruziz://auth?state=signing-in"},
        {{{"code", "empty"}}, "zuruziz://auth?code="},
        {{{"code", "two"}, {"delay_ms", 2500}}, "zuruziz://auth?code={1}&code={2}"},
        {{{"send", "never"}}, ""},
    };
    for (const auto& c : cases) {
        // Each control post replaces the start-page script; a refused one stops the loop, since
        // the later cases depend on it.
        auto set = http.Post("/__devservice/start-page", c.control.dump(), "application/json");
        ASSERT_TRUE(set && set->status == 200) << c.control;
        auto page = page_of();
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        const auto codes = service.issued_codes();
        std::string callback = c.callback;
        // {1} becomes the second-newest code and {2} the newest. codes.size() - 2 is safe because
        // earlier fetches have already issued at least two codes.
        if (auto at = callback.find("{1}"); at != std::string::npos) callback.replace(at, 3, codes[codes.size() - 2]);
        if (auto at = callback.find("{2}"); at != std::string::npos) callback.replace(at, 3, codes.back());
        // An empty expected callback means the page must not contain a script.
        if (callback.empty()) {
            EXPECT_EQ(page->body.find("<script>"), std::string::npos) << page->body;
        } else {
            EXPECT_NE(page->body.find("\"" + callback + "\""), std::string::npos) << page->body;
        }
    }
    // The two codes belong to two users; the empty code signs in once.
    const auto codes = service.issued_codes();
    // Gives an empty string for any failed exchange, so the same helper can check both that a code
    // works and that it has been used up.
    auto token_of = [&](const std::string& code) {
        auto r = http.Post("/api/mobile/auth/token/", json{{"code", code}, {"device_name", "n"}, {"app_version", "v"}}.dump(),
                           "application/json");
        return r && r->status == 200 ? json::parse(r->body)["token"].get<std::string>() : std::string();
    };
    auto hello_user = [&](const std::string& token) {
        return json::parse(http.Get("/api/device/hello/", bearer(token))->body)["user"]["id"].get<int64_t>();
    };
    // The "two" case issued two codes. The older one signs in user 1 and the newer one user 2, so
    // each code carries its own account.
    EXPECT_EQ(hello_user(token_of(codes[codes.size() - 2])), 1);
    EXPECT_EQ(hello_user(token_of(codes.back())), 2);
    // The empty code issued by the "empty" case works once; the second exchange fails and gives an
    // empty token.
    EXPECT_FALSE(token_of("").empty());
    EXPECT_TRUE(token_of("").empty());

    // A page that sends the window to another site; no text can end its script early.
    service.set_start_page(StartPage{});
    // The target contains a closing script tag. The page must write it as <\/script> inside the
    // JSON string, so the text cannot end the script early.
    service.set_start_redirect("https://elsewhere.example/</script><b>");
    EXPECT_NE(page_of()->body.find(R"("https://elsewhere.example/<\/script><b>")"), std::string::npos);
    // The account a fresh code belongs to.
    auto set = http.Post("/__devservice/start-page",
                         json{{"account", {{"user_id", 42}, {"email", "ada@example.com"}}}}.dump(), "application/json");
    ASSERT_TRUE(set && set->status == 200);
    // Clears the redirect so that the next page issues an ordinary code for the account just set.
    service.set_start_redirect(std::nullopt);
    (void)page_of();
    EXPECT_EQ(hello_user(token_of(service.issued_codes().back())), 42);
    // An unknown "send" value is refused with 400.
    EXPECT_EQ(http.Post("/__devservice/start-page", R"({"send":"sometimes"})", "application/json")->status, 400);
}

// Test pages come from their folder only: a path that climbs out, a folder and
// a missing file are all "not found".
TEST(DevService, ServesTestPagesFromTheirFolderOnly) {
    // The folder name includes the process id so that parallel runs do not share files.
    auto dir = std::filesystem::temp_directory_path() / ("devservice-pages-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "sub");
    std::ofstream(dir / "a.html") << "<p>a</p>";
    std::ofstream(dir / "sub" / "b.js") << "1";
    // The target file sits beside the pages folder, outside it, and is what the climbing paths
    // below try to reach.
    std::ofstream(dir.parent_path() / ("secret-" + std::to_string(getpid()))) << "secret";
    Options options;
    options.pages_dir = dir.string();
    DevService service(options);
    ASSERT_TRUE(service.start().ok());
    httplib::Client http("127.0.0.1", service.port());
    auto a = http.Get("/pages/a.html");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "<p>a</p>");
    EXPECT_EQ(a->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // The Content-Type comes from the file extension, with a utf-8 charset for both HTML and
    // JavaScript.
    EXPECT_EQ(http.Get("/pages/sub/b.js")->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    const std::string secret = "secret-" + std::to_string(getpid());
    // A literal "..", a percent-encoded "..", a folder, a missing file and a doubled slash must
    // all answer 404.
    for (const std::string& target : std::vector<std::string>{"/pages/../" + secret, "/pages/%2E%2E/" + secret,
                                                              "/pages/sub", "/pages/missing.html", "/pages/sub//b.js"}) {
        auto res = http.Get(target);
        ASSERT_TRUE(res) << target;
        EXPECT_EQ(res->status, 404) << target;
    }
    // Page fetches are not recorded as API requests.
    EXPECT_TRUE(service.requests().empty());
    // The cleanup is skipped if an assertion above returns early.
    std::filesystem::remove_all(dir);
    std::filesystem::remove(dir.parent_path() / ("secret-" + std::to_string(getpid())));
}

// An override with times = 1 answers once and then the normal handler returns. An override with a
// long delay must not keep stop() waiting.
TEST(DevService, OverridesApplyForTheirCountAndStopEndsDelays) {
    DevService service;
    ASSERT_TRUE(service.start().ok());
    Override once;
    once.status = 503;
    once.body = "busy";
    once.times = 1;
    service.set_override(Endpoint::Healthz, once);
    httplib::Client http("127.0.0.1", service.port());
    EXPECT_EQ(http.Get("/healthz/")->status, 503);
    EXPECT_EQ(http.Get("/healthz/")->status, 200);

    Override hang;
    // The delay is set well past the 30 s bound below, so that a delay which is not cut short
    // fails the test.
    hang.delay = 60s;
    service.set_override(Endpoint::Healthz, hang);
    // The request blocks on its own thread. The wait loop after it lets stop() run only once this
    // third request (after the two health checks) has been recorded, that is, while it is inside
    // the delay.
    std::thread waiting([&] { (void)http.Get("/healthz/"); });
    while (service.requests().size() < 3) std::this_thread::sleep_for(5ms);
    auto before = std::chrono::steady_clock::now();
    service.stop();
    waiting.join();
    // Finishing in less than 30 s shows that stop() ended the 60 s delay instead of waiting it
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
}

#ifdef VANTO_DEVSERVICE_EXE
// Ends a started service when a test returns early, so none is left running.
struct ChildGuard {
    // A pid of -1 means there is nothing to end. The test sets it back to -1 after reaping the
    // child itself, so the destructor never signals a pid that is no longer its child.
    pid_t pid = -1;
    ~ChildGuard() {
        if (pid > 0) {
            // SIGKILL cannot be caught; waitpid then reaps the child so no zombie is left behind.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Waits (up to 10 s) for the file to hold a number.
int read_number(const std::filesystem::path& file) {
    // Zero stands for "not yet", because neither a port nor a pid read here is ever 0. The loop
    // makes 1000 tries 10 ms apart, about 10 s in all, and returns 0 on timeout. A half-written
    // file fails to parse and is simply tried again.
    int value = 0;
    for (int i = 0; i < 1000 && value == 0; ++i) {
        std::ifstream in(file);
        if (!(in >> value)) std::this_thread::sleep_for(10ms);
    }
    return value;
}

// Gives each executable test its own folder under the test output directory, creating it if
// needed.
std::filesystem::path output_dir(const char* name) {
    auto dir = vanto_ai::testing::test_output_dir() / "devservice" / name;
    std::filesystem::create_directories(dir);
    return dir;
}

// The executable, driven over its control API as the e2e tests do.
TEST(DevServiceExecutable, ControlApi) {
    auto port_file = output_dir("control") / "port";
    // Removes any port file left from an earlier run, so read_number waits for the new process.
    std::filesystem::remove(port_file);
    ChildGuard child;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // In the child, execl replaces the process. If it fails, _exit(127) ends the forked copy
    // without running the test binary's exit handlers or destructors.
    if (pid == 0) {
        // With --prefix /web, the device API is served under /web while the /__devservice control
        // routes stay at the root. --token t gives the account used below.
        execl(VANTO_DEVSERVICE_EXE, VANTO_DEVSERVICE_EXE, "--prefix", "/web", "--port-file", port_file.c_str(),
              "--token", "t", static_cast<char*>(nullptr));
        _exit(127);
    }
    child.pid = pid;
    int port = read_number(port_file);
    ASSERT_GT(port, 0);
    httplib::Client http("127.0.0.1", port);

    EXPECT_EQ(http.Post("/__devservice/calls", call_json("k", 4).dump(), "application/json")->status, 200);
    // Makes the next single claim answer 409 with body "{}"; the real handler answers the claim
    // after that.
    EXPECT_EQ(http.Post("/__devservice/overrides", R"({"endpoint":"claim","status":409,"body":"{}","times":1})",
                        "application/json")
                  ->status,
              200);
    auto list = http.Get("/web/api/device/calls/", bearer("t"));
    ASSERT_TRUE(list);
    EXPECT_EQ(json::parse(list->body)["calls"][0]["id"], "k");
    // The first claim hits the override (409) and the second reaches the real handler (200), which
    // shows the override's count ran out.
    EXPECT_EQ(http.Post("/web/api/device/calls/k/claim/", bearer("t"), "{}", "application/json")->status, 409);
    EXPECT_EQ(http.Post("/web/api/device/calls/k/claim/", bearer("t"), "{}", "application/json")->status, 200);

    // Control routes are not recorded, so the three requests are the listing and the two claims.
    // Index 1, the first claim, keeps its full prefixed path.
    auto requests = json::parse(http.Get("/__devservice/requests")->body);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1]["endpoint"], "claim");
    EXPECT_EQ(requests[1]["path"], "/web/api/device/calls/k/claim/");
    // The call is in auto mode, so the real claim moved it to "reviewing".
    EXPECT_EQ(json::parse(http.Get("/__devservice/calls")->body)[0]["status"], "reviewing");

    EXPECT_EQ(http.Post("/__devservice/shutdown", "", "application/json")->status, 200);
    int status = 0;
    // The program exits 0 after the shutdown call. Reaping it here also makes the guard
    // unnecessary.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    child.pid = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A test that dies without shutting the service down must not leave it
// running: it would hold the test run's output open for ever.
TEST(DevServiceExecutable, EndsWithTheProcessThatStartedIt) {
    auto dir = output_dir("orphan");
    auto port_file = dir / "port";
    auto pid_file = dir / "pid";
    std::filesystem::remove(port_file);
    std::filesystem::remove(pid_file);
    // Double fork: the middle process starts the service and then exits without stopping it. This
    // leaves the service orphaned, as it would be if its test died.
    pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        // The starter: starts the service, notes its id and ends without stopping it.
        pid_t service = fork();
        if (service == 0) {
            execl(VANTO_DEVSERVICE_EXE, VANTO_DEVSERVICE_EXE, "--port-file", port_file.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // The pid is written before waiting for the port, so the test can check this process even
        // if the service never starts.
        std::ofstream(pid_file) << service << "\n";
        // If the service never reported a port, it is killed so that it cannot linger.
        if (read_number(port_file) == 0) kill(service, SIGKILL);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    // The middle process has already exited, so the pid file is complete by now.
    pid_t service = read_number(pid_file);
    ASSERT_GT(service, 0);
    // Gone, or a zombie waiting for whoever adopted it.
    auto ended = [&] {
        // The third field of /proc/<pid>/stat is the process state. A file that cannot be read
        // means the process is gone; "Z" means it has exited but whoever adopted it has not reaped
        // it yet.
        std::ifstream stat("/proc/" + std::to_string(service) + "/stat");
        std::string pid_field, name, state;
        return !(stat >> pid_field >> name >> state) || state == "Z";
    };
    bool gone = false;
    // Checks every 10 ms, up to about 10 s.
    for (int i = 0; i < 1000 && !(gone = ended()); ++i) std::this_thread::sleep_for(10ms);
    // If the service is still running, the test kills it so it does not hold the run's output
    // open, and then records the failure.
    if (!gone) kill(service, SIGKILL);
    EXPECT_TRUE(gone);
}
#endif

}  // namespace
}  // namespace vanto_ai::devservice
