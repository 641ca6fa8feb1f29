// label: tsan
#include "platform/http/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixtures/devservice/devservice.h"
#include "fixtures/updateservice/updateservice.h"

namespace vanto_ai::http {
namespace {

using devservice::DevService;
using devservice::Endpoint;
using devservice::Override;

// Each test gets a freshly started DevService and its base URL, which ends in "/", so paths are
// appended without a leading slash. The ASSERT in SetUp skips the test body when the service
// cannot start.
class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start().ok());
        base = service.base_url();
    }
    DevService service;
    std::string base;
};

// Checks the three recorded requests. The GET carries its two headers plus Host. The POST adds
// Content-Length for its body. A POST without a body still sends Content-Length 0.
TEST_F(HttpTest, SendsOnlyTheHeadersAskedFor) {
    HttpAgent agent;
    Request get{Method::Get, base + "healthz/", {{"User-Agent", "probe/1"}, {"X-One", "1"}}, std::nullopt};
    ASSERT_TRUE(agent.send(get).ok());
    Request post{Method::Post, base + "healthz/", {{"Content-Type", "application/json"}}, std::string(R"({"a":1})")};
    service.set_override(Endpoint::Healthz, Override{200, "{}", "application/json", {}, {}, false, {}});
    auto posted = agent.send(post);
    ASSERT_TRUE(posted.ok());
    Request bare_post{Method::Post, base + "healthz/", {}, std::nullopt};
    ASSERT_TRUE(agent.send(bare_post).ok());

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    // HTTP/1.1 itself needs Host; a body needs its length. Nothing else may appear.
    auto names = [](const devservice::RecordedRequest& r) {
        std::vector<std::string> out;
        for (const auto& h : r.headers) out.push_back(h.first);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names(requests[0]), (std::vector<std::string>{"Host", "User-Agent", "X-One"}));
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(names(requests[1]), (std::vector<std::string>{"Content-Length", "Content-Type", "Host"}));
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, R"({"a":1})");
    EXPECT_EQ(names(requests[2]), (std::vector<std::string>{"Content-Length", "Host"}));
    EXPECT_EQ(requests[2].header("Content-Length"), "0");
}

// Every status here, 4xx and 5xx included, comes back as an ok outcome carrying status and body;
// the 204 case has an empty body.
TEST_F(HttpTest, AnswersWithAnyStatusAreAnswers) {
    HttpAgent agent;
    for (int status : {200, 204, 401, 409, 500}) {
        service.set_override(Endpoint::Healthz, Override{status, status == 204 ? "" : "body", "text/plain", {}, {}, false, {}});
        auto outcome = agent.send(Request{Method::Get, base + "healthz/", {}, std::nullopt});
        ASSERT_TRUE(outcome.ok()) << status;
        EXPECT_EQ(outcome->status, status);
        EXPECT_EQ(outcome->body, status == 204 ? "" : "body");
    }
}

// The Location is resolved against /api/device/hello/: three ".." steps climb to "/", giving
// /healthz/, whose default answer is {"ok":true}.
TEST_F(HttpTest, FollowsAtMostFiveRedirects) {
    HttpAgent agent;
    service.set_override(Endpoint::Hello, Override{302, "", "text/plain", {{"Location", "../../../healthz/"}}, {}, false, {}});
    auto followed = agent.send(Request{Method::Get, base + "api/device/hello/", {}, std::nullopt});
    ASSERT_TRUE(followed.ok());
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, R"({"ok":true})");

    // A redirect loop: the sixth redirect is not followed.
    service.clear_requests();
    service.set_override(Endpoint::Hello, Override{302, "", "text/plain", {{"Location", "/api/device/hello/"}}, {}, false, {}});
    auto looped = agent.send(Request{Method::Get, base + "api/device/hello/", {}, std::nullopt});
    ASSERT_FALSE(looped.ok());
    EXPECT_NE(looped.error().description.find("redirect"), std::string::npos) << looped.error().description;
    // The first request plus five followed redirects make six recorded requests; the sixth
    // redirect answer becomes an error mentioning "redirect".
    EXPECT_EQ(service.requests().size(), 6u);
}

TEST_F(HttpTest, NoAnswerCases) {
    // A port nothing listens on.
    DevService closed;
    ASSERT_TRUE(closed.start().ok());
    std::string closed_base = closed.base_url();
    // Stopping the service frees a port that was just in use, so the connection below is refused.
    closed.stop();
    // The slow case below delays its answer 5000 ms, longer than either duration given here.
    HttpAgent agent(Timeouts{std::chrono::milliseconds(2000), std::chrono::milliseconds(500)});
    auto refused = agent.send(Request{Method::Get, closed_base + "healthz/", {}, std::nullopt});
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.error().description.empty());

    // An answer slower than the whole-request time-out.
    service.set_override(Endpoint::Healthz, Override{{}, {}, "application/json", {}, std::chrono::milliseconds(5000), false, {}});
    auto slow = agent.send(Request{Method::Get, base + "healthz/", {}, std::nullopt});
    ASSERT_FALSE(slow.ok());
    // "imed out" matches both "Timed out" and "timed out".
    EXPECT_NE(slow.error().description.find("imed out"), std::string::npos) << slow.error().description;

    // A connection dropped mid-answer.
    service.set_override(Endpoint::Healthz, Override{{}, {}, "application/json", {}, {}, true, {}});
    auto dropped = agent.send(Request{Method::Get, base + "healthz/", {}, std::nullopt});
    ASSERT_FALSE(dropped.ok());

    // Not an HTTP URL at all.
    auto bad = agent.send(Request{Method::Get, "file:///etc/passwd", {}, std::nullopt});
    ASSERT_FALSE(bad.ok());
}

// The limit applies whatever the status: a body of exactly 50000 bytes is accepted and 200000 is
// refused. The message gives the limit in bytes, or as "1 MiB" when it is 1 << 20.
TEST_F(HttpTest, AnswersOverTheSizeLimitAreNoAnswer) {
    EXPECT_EQ(kMaxAnswerBytes, 64u * 1024 * 1024);
    HttpAgent agent;
    agent.set_answer_limit(50'000);
    Request get{Method::Get, base + "healthz/", {}, std::nullopt};
    for (int status : {200, 500}) {
        service.set_override(Endpoint::Healthz, Override{status, std::string(50'000, 'x'), "text/plain", {}, {}, false, {}});
        auto at_limit = agent.send(get);
        ASSERT_TRUE(at_limit.ok()) << status;
        EXPECT_EQ(at_limit->body.size(), 50'000u);
        // Arrives in several pieces, so the limit is crossed mid-answer.
        service.set_override(Endpoint::Healthz, Override{status, std::string(200'000, 'x'), "text/plain", {}, {}, false, {}});
        auto over = agent.send(get);
        ASSERT_FALSE(over.ok()) << status;
        EXPECT_EQ(over.error().description, "the answer is larger than 50000 bytes");
    }
    // The agent goes on working after a refused answer.
    service.clear_overrides();
    EXPECT_TRUE(agent.send(get).ok());
    agent.set_answer_limit(std::size_t{1} << 20);
    // One byte more than the 1 MiB limit.
    service.set_override(Endpoint::Healthz, Override{200, std::string((1 << 20) + 1, 'x'), "text/plain", {}, {}, false, {}});
    auto over = agent.send(get);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().description, "the answer is larger than 1 MiB");
}

// By default a redirect is followed only within the origin it comes from, so
// a request body (the sign-in code, a step's output) never goes elsewhere.
TEST_F(HttpTest, RedirectsStayWithinTheOrigin) {
    // A second server whose request log shows whether anything was sent to another port.
    DevService other;
    ASSERT_TRUE(other.start().ok());
    const std::string stop_path = "/api/device/calls/stop/";
    const std::string other_host = "http://localhost:" + std::to_string(service.port()) + stop_path;
    struct Case {
        std::string what;
        int status;
        std::string location;
        std::optional<std::string> then_method;  // none: refused, nothing more is sent anywhere
        bool then_body;
    };
    // 307 and 308 repeat the method and body. 303, and 302 after a POST, continue as a GET without
    // body or Content-Type. A change of host name, port or scheme is refused before any second
    // request is sent.
    const Case cases[] = {
        {"307 repeats the POST with its body", 307, stop_path, "POST", true},
        {"308 likewise, with an absolute address", 308, base + stop_path.substr(1), "POST", true},
        {"303 goes on as a GET without the body", 303, stop_path, "GET", false},
        {"302 after a POST likewise", 302, stop_path, "GET", false},
        {"307 to another host name", 307, other_host, std::nullopt, false},
        {"308 to another port", 308, other.base_url() + stop_path.substr(1), std::nullopt, false},
        {"307 to another scheme", 307, "https://127.0.0.1:" + std::to_string(service.port()) + stop_path,
         std::nullopt, false},
    };
    HttpAgent agent;
    for (const auto& c : cases) {
        service.clear_requests();
        service.set_override(Endpoint::Result,
                             Override{c.status, "", "text/plain", {{"Location", c.location}}, {}, false, {}});
        Request post{Method::Post, base + "api/device/calls/c1/result/",
                     {{"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}},
                     std::string(R"({"output":"private"})")};
        auto outcome = agent.send(post);
        auto seen = service.requests();
        if (!c.then_method) {
            ASSERT_FALSE(outcome.ok()) << c.what;
            EXPECT_EQ(outcome.error().description, "the answer redirected to another origin, which is refused")
                << c.what;
            // Only the original POST reached service, and other received nothing.
            EXPECT_EQ(seen.size(), 1u) << c.what;
            EXPECT_TRUE(other.requests().empty()) << c.what;
            continue;
        }
        ASSERT_TRUE(outcome.ok()) << c.what << ": " << outcome.error().description;
        ASSERT_EQ(seen.size(), 2u) << c.what;
        EXPECT_EQ(seen[1].endpoint, Endpoint::Stop) << c.what;
        EXPECT_EQ(seen[1].method, *c.then_method) << c.what;
        EXPECT_EQ(seen[1].body, c.then_body ? R"({"output":"private"})" : "") << c.what;
        EXPECT_EQ(seen[1].header_count("Content-Type"), c.then_body ? 1u : 0u) << c.what;
        EXPECT_EQ(seen[1].header("Authorization"), "Bearer secret") << c.what << ": the same origin keeps it";
    }

    // A GET is held to the same rule; with any origin allowed it is followed.
    service.clear_requests();
    service.set_override(Endpoint::Hello, Override{302, "", "text/plain", {{"Location", other.base_url() + "healthz/"}},
                                                   {}, false, {}});
    const Request get{Method::Get, base + "api/device/hello/", {}, std::nullopt};
    EXPECT_FALSE(agent.send(get).ok());
    agent.set_redirects(Redirects::AnyOrigin);
    auto followed = agent.send(get);
    ASSERT_TRUE(followed.ok()) << followed.error().description;
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(other.requests().size(), 1u);
}

// From https, a redirect to http is another origin even on the same host: a
// POST body never leaves TLS.
TEST(HttpsRedirects, NeverToHttp) {
    // The update service serves over TLS with the shared test certificates and also has a plain
    // http base URL.
    updateservice::UpdateService service(updateservice::shared_fixtures().certs);
    ASSERT_TRUE(service.start().ok());
    const std::string http_package = service.http_base_url() + "/packages/p";
    service.set_package("away", updateservice::Answer{307, "", "text/plain", {{"Location", http_package}}});
    service.set_package("p", updateservice::Answer{200, "plain", "text/plain"});
    HttpAgent agent;
    // The agent trusts the fixture's CA, so the https request itself succeeds up to the redirect.
    agent.set_ca_file(updateservice::shared_fixtures().certs.ca_file);
    auto outcome = agent.send(Request{Method::Get, service.package_url("away"), {}, std::nullopt});
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().description, "the answer redirected to another origin, which is refused");
    ASSERT_EQ(service.requests().size(), 1u);
    // The one recorded request is the TLS one; the http URL was never contacted.
    EXPECT_TRUE(service.requests()[0].tls);
}

// With AnyOrigin, a redirect to localhost on the same port reaches the same server. Authorization
// is dropped because the host name changed, while User-Agent is kept.
TEST_F(HttpTest, AuthorizationIsNotCarriedToAnotherHost) {
    HttpAgent agent;
    agent.set_redirects(Redirects::AnyOrigin);
    // Same server, but a different host name: the token must stay behind.
    std::string other = "http://localhost:" + std::to_string(service.port()) + "/healthz/";
    service.set_override(Endpoint::Hello, Override{302, "", "text/plain", {{"Location", other}}, {}, false, {}});
    auto followed = agent.send(Request{Method::Get, base + "api/device/hello/",
                                       {{"Authorization", "Bearer secret"}, {"User-Agent", "probe/1"}}, std::nullopt});
    ASSERT_TRUE(followed.ok()) << followed.error().description;
    auto r = service.requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].header("Authorization"), "Bearer secret");
    EXPECT_EQ(r[1].endpoint, Endpoint::Healthz);
    EXPECT_EQ(r[1].header_count("Authorization"), 0u);
    EXPECT_EQ(r[1].header("User-Agent"), "probe/1");
}

// remote_port is the client side's port. The two requests from first share it, so one connection
// was reused, while second opens its own.
TEST_F(HttpTest, ConnectionsAreReusedWithinOneAgentOnly) {
    HttpAgent first;
    HttpAgent second;
    Request get{Method::Get, base + "healthz/", {}, std::nullopt};
    ASSERT_TRUE(first.send(get).ok());
    ASSERT_TRUE(first.send(get).ok());
    ASSERT_TRUE(second.send(get).ok());
    auto r = service.requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].remote_port, r[1].remote_port);
    EXPECT_NE(r[0].remote_port, r[2].remote_port);
}

// Four threads of five requests each must all succeed, 20 in total; the atomic counter avoids a
// data race of its own.
TEST_F(HttpTest, OneAgentIsSafeToShareBetweenThreads) {
    HttpAgent agent;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 5; ++j)
                if (agent.send(Request{Method::Get, base + "healthz/", {}, std::nullopt}).ok()) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 20);
}

// After the move, b sends normally and the moved-from a returns an error outcome.
TEST(HttpAgentMove, MovedAgentKeepsWorkingAndTheOldOneFailsCleanly) {
    DevService service;
    ASSERT_TRUE(service.start().ok());
    HttpAgent a;
    HttpAgent b = std::move(a);
    EXPECT_TRUE(b.send(Request{Method::Get, service.base_url() + "healthz/", {}, std::nullopt}).ok());
    EXPECT_FALSE(a.send(Request{Method::Get, service.base_url() + "healthz/", {}, std::nullopt}).ok());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace vanto_ai::http
