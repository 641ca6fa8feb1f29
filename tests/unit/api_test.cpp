/*
 * Drives the device API client against a local development service mounted under /app, checking
 * request shapes, answer decoding, the error kinds and texts, redirects, size and depth limits,
 * timeouts, call-id escaping and the device-name rule. Each fixture test starts the service with
 * one account and one pending call, then builds a client from the service URL with two extra
 * slashes, so every request path shows whether trailing slashes were trimmed. Failure tests
 * install per-endpoint overrides and run the same table of nine client operations through each
 * one. Overrides stay until cleared, so loops clear them after each operation.
 */
#include "agent/api.h"

#include <gtest/gtest.h>

#include <functional>

#include "agent/agent.h"
#include "endpoints/endpoints.h"
#include "fixtures/devservice/devservice.h"

namespace vanto_ai::agent {
namespace {

using devservice::Account;
using devservice::DevService;
using devservice::Endpoint;
using devservice::Options;
using devservice::Override;
using nlohmann::json;
using namespace std::chrono_literals;

// Bearer token of the account registered in SetUp; requests carrying any other token are answered
// as not signed in.
constexpr char kToken[] = "tok-1";
constexpr char kCallId[] = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
// Connect 2 s, total 5 s: short enough that a hanging answer fails the test quickly.
const http::Timeouts kTestTimeouts{2000ms, 5000ms};

// Builds a pending call record in the shape the service stores; the second argument sets the
// nested id, so stop_calls(c, 7) matches the default call.
json pending_call(const std::string& id, int64_t vanto = 7) {
    return json{{"id", id},           {"vanto", {{"id", vanto}, {"title", "Trip"}}}, {"name", "run_command"},
                {"arguments", {{"command", "ls"}}}, {"mode", "auto"}, {"status", "pending"}};
}

// An override that answers with the given status and body, leaving every other override field at
// its default.
Override answer(int status, std::string body) {
    Override o;
    o.status = status;
    o.body = std::move(body);
    return o;
}

// The service lives under /app and the program is given its URL with extra
// trailing slashes, so every request path shows whether the base was cut right.
class ApiTest : public ::testing::Test {
protected:
    // The service must be running before anything is added; a failed start aborts the test instead
    // of letting every request fail later.
    void SetUp() override {
        ASSERT_TRUE(service.start().ok());
        service.add_account(Account{kToken, 42, "ada@example.com", 9001, true});
        service.add_call(pending_call(kCallId));
        // base_url already ends in a slash, so web_app ends in three; the client must trim all of
        // them.
        web_app = service.base_url() + "//";
    }
    // Each call builds a fresh client, so no connection or setting carries over from an earlier
    // case.
    ApiClient client(http::Timeouts timeouts = kTestTimeouts) { return make_api_client(web_app, kToken, timeouts); }
    std::string path(const std::string& rest) const { return "/app" + rest; }

    // Mounts the service under /app, so a base that loses its path shows up as a wrong request
    // path.
    DevService service{Options{"/app", false, {}}};
    std::string web_app;
};

// One operation of the client, with the endpoint it calls; the error, if any.
struct Operation {
    const char* name;
    Endpoint endpoint;
    // Takes web_app as well because exchange_code is called with a URL, not an ApiClient.
    std::function<std::optional<ApiError>(ApiClient&, const std::string& web_app)> run;
};

// Turns any result type with ok() and error() into an optional error, so all operations fit one
// signature.
template <class R>
std::optional<ApiError> error_of(const R& result) {
    if (result.ok()) return std::nullopt;
    return result.error();
}

// logout_device is left out because it counts a 401 as done; LogoutCountsSuccessAnd401AsDone
// covers it alone.
std::vector<Operation> operations() {
    return {
        {"fetch_hello", Endpoint::Hello, [](ApiClient& c, const std::string&) { return error_of(fetch_hello(c)); }},
        {"list_calls", Endpoint::Calls, [](ApiClient& c, const std::string&) { return error_of(list_calls(c)); }},
        {"fetch_call", Endpoint::Call, [](ApiClient& c, const std::string&) { return error_of(fetch_call(c, kCallId)); }},
        {"claim_call", Endpoint::Claim, [](ApiClient& c, const std::string&) { return error_of(claim_call(c, kCallId)); }},
        {"request_review", Endpoint::Review,
         [](ApiClient& c, const std::string&) { return error_of(request_review(c, kCallId, {"it deletes files"})); }},
        {"post_call_status", Endpoint::Status,
         [](ApiClient& c, const std::string&) { return error_of(post_call_status(c, kCallId)); }},
        {"post_call_result", Endpoint::Result,
         [](ApiClient& c, const std::string&) { return error_of(post_call_result(c, kCallId, "done", "o", "s", "")); }},
        {"stop_calls", Endpoint::Stop, [](ApiClient& c, const std::string&) { return error_of(stop_calls(c, 7)); }},
        {"exchange_code", Endpoint::Token,
         [](ApiClient&, const std::string& web_app) {
             // Runs without a client, so this row also checks that the standalone exchange trims
             // the base the same way.
             return error_of(exchange_code(web_app, "code", "Vanto AI for Linux", kTestTimeouts));
         }},
    };
}

// A 401 is NotSignedIn whatever the body. A 409 is a Message carrying the error string, or a fixed
// refusal when there is none. Other failures are Http, with " (HTTP n)" appended. An error member
// that is not a string gives the fixed refusal, while an empty string is kept as it is.
TEST_F(ApiTest, FailingAnswersGiveTheirTexts) {
    struct Case {
        int status;
        std::string body;
        ApiError::Kind kind;
        std::string text;  // format_api_error
    };
    const std::vector<Case> cases = {
        {401, R"({"error":"token expired"})", ApiError::Kind::NotSignedIn,
         "This computer is not signed in to Vanto AI any more."},
        {409, R"({"error":"Another computer took this step."})", ApiError::Kind::Message,
         "Another computer took this step."},
        {409, "<html>conflict</html>", ApiError::Kind::Message, "The request was refused."},
        {500, R"({"error":"The service broke."})", ApiError::Kind::Http, "The service broke. (HTTP 500)"},
        {500, R"({"error":500})", ApiError::Kind::Http, "The request was refused. (HTTP 500)"},
        {500, R"({"error":""})", ApiError::Kind::Http, " (HTTP 500)"},
        {404, "", ApiError::Kind::Http, "The request was refused. (HTTP 404)"},
        {400, R"(["error"])", ApiError::Kind::Http, "The request was refused. (HTTP 400)"},
    };
    for (const auto& op : operations()) {
        for (const auto& c : cases) {
            // Setting an override for the same endpoint replaces the previous case's answer, so
            // one clear per operation is enough.
            service.set_override(op.endpoint, answer(c.status, c.body));
            ApiClient api = client();
            auto error = op.run(api, web_app);
            ASSERT_TRUE(error.has_value()) << op.name << " " << c.status << " " << c.body;
            EXPECT_EQ(error->kind, c.kind) << op.name << " " << c.status << " " << c.body;
            EXPECT_EQ(format_api_error(*error), c.text) << op.name << " " << c.status << " " << c.body;
            // Only Http errors are checked for a status; NotSignedIn and Message cases are judged
            // by kind and text alone.
            if (c.kind == ApiError::Kind::Http) {
                EXPECT_EQ(error->status, c.status);
            }
        }
        service.clear_overrides();
    }
}

// A 200 body that fails to parse, including an empty one or valid JSON followed by extra text,
// must become Unreachable. Its text must not expose the JSON library's exception prefix.
TEST_F(ApiTest, SuccessAnswersThatAreNotJsonAreUnreachable) {
    // Also for the posts whose answers are otherwise dropped.
    for (const auto& op : operations()) {
        for (std::string body : {"", "ok", "{\"a\":1} trailing"}) {
            service.set_override(op.endpoint, answer(200, body));
            ApiClient api = client();
            auto error = op.run(api, web_app);
            ASSERT_TRUE(error.has_value()) << op.name << " '" << body << "'";
            EXPECT_EQ(error->kind, ApiError::Kind::Unreachable) << op.name;
            EXPECT_FALSE(error->text.empty());
            EXPECT_EQ(error->text.find("[json.exception"), std::string::npos) << error->text;
            std::string text = format_api_error(*error);
            // rfind with position 0 is a prefix test; together with the next line it requires the
            // detail to sit inside the parentheses.
            EXPECT_EQ(text.rfind("Vanto AI couldn't be reached (", 0), 0u) << text;
            EXPECT_EQ(text.substr(text.size() - 2), ").");
        }
        service.clear_overrides();
    }
}

// A redirect within the service is followed, body and all; one to another
// origin is not, so no POST body (a sign-in code, a step's output) goes there.
TEST_F(ApiTest, RedirectsStayWithTheService) {
    // A second, independent service gives a different origin; its request log proves whether
    // anything was sent there.
    DevService elsewhere;
    ASSERT_TRUE(elsewhere.start().ok());
    for (const auto& op : operations()) {
        for (int status : {307, 308}) {
            // Clears the log so requests_to counts only this round's redirect and its repeat.
            service.clear_requests();
            Override once;
            once.status = status;
            once.body = "";
            // Every endpoint path ends in a slash, so "./" resolves back to the same path.
            once.headers = {{"Location", "./"}};  // the same endpoint again
            // Answers only the first request with the redirect; the repeat reaches the service's
            // real handler.
            once.times = 1;
            service.set_override(op.endpoint, once);
            ApiClient api = client();
            auto error = op.run(api, web_app);
            // The service's own answer to the repeated request (a claim taken or a
            // code used up in the round before is refused as such).
            EXPECT_TRUE(!error || error->kind != ApiError::Kind::Unreachable)
                << op.name << " " << status << ": " << format_api_error(*error);
            auto seen = service.requests_to(op.endpoint);
            // Exactly two requests: the redirected one and its repeat. 307 and 308 must keep both
            // the method and the body.
            ASSERT_EQ(seen.size(), 2u) << op.name << " " << status;
            EXPECT_EQ(seen[1].method, seen[0].method) << op.name;
            EXPECT_EQ(seen[1].body, seen[0].body) << op.name;

            Override away = once;
            // target begins with "/" and base_url ends with one, so substr(1) keeps a single
            // slash; the redirect points at the same path on the other origin.
            away.headers = {{"Location", elsewhere.base_url() + seen[0].target.substr(1)}};
            // Drops the one-shot limit set above, so the redirect is not used up before the client
            // sees it.
            away.times.reset();
            service.set_override(op.endpoint, away);
            ApiClient again = client();
            error = op.run(again, web_app);
            ASSERT_TRUE(error.has_value()) << op.name << " " << status;
            EXPECT_EQ(format_api_error(*error),
                      "Vanto AI couldn't be reached (the answer redirected to another origin, which is refused).")
                << op.name;
            // The client refuses before sending anything, so no body reaches the other origin.
            EXPECT_TRUE(elsewhere.requests().empty()) << op.name << " " << status;
        }
        service.clear_overrides();
    }
}

TEST_F(ApiTest, AnAnswerOverTheSizeLimitIsUnreachable) {
    // 12 bytes of JSON plus 5000 spaces is 5012 bytes, still valid JSON; only the 4096-byte limit
    // can make it fail.
    service.set_override(Endpoint::Calls, answer(200, R"({"calls":[]})" + std::string(5000, ' ')));
    ApiClient api = client();
    api.http.set_answer_limit(4096);
    auto calls = list_calls(api);
    ASSERT_FALSE(calls.ok());
    EXPECT_EQ(format_api_error(calls.error()), "Vanto AI couldn't be reached (the answer is larger than 4096 bytes).");
}

// What an answer may cost is what its records keep: an answer whose records
// would take more room than the client allows is an ordinary failed request,
// while members no record names cost nothing however large.
TEST_F(ApiTest, AnAnswerTooBigToReadIsUnreachable) {
    // Builds [{},{},...] with 10 000 empty objects: about 30 KB of text, but 10 000 records if
    // decoded.
    std::string empties = "[";
    for (int i = 0; i < 10'000; ++i) empties += i ? ",{}" : "{}";
    empties += "]";
    // Removes "arguments" from the record and inserts the given member right after the opening
    // brace, at index 1 of the dump, so each case controls that member alone.
    auto call_with = [](const std::string& member) {
        json call = pending_call(kCallId);
        call.erase("arguments");
        return call.dump().insert(1, member + ",");
    };
    const std::string too_big = "Vanto AI couldn't be reached (the answer is too big to read).";
    const std::string too_deep = "Vanto AI couldn't be reached (recursion limit exceeded).";
    struct Case {
        const char* what;
        Endpoint endpoint;
        std::string body;
        std::string text;  // empty: succeeds
    };
    // With a 16 KiB budget, 10 000 objects under "arguments" are too big. The same array under an
    // unread member "x" succeeds. A 32 KiB reason string overruns the budget. 200 nested brackets
    // hit the parser's recursion limit before any budget check.
    const std::vector<Case> cases = {
        {"list_calls", Endpoint::Calls, R"({"calls":[)" + call_with(R"("arguments":)" + empties) + "]}", too_big},
        {"list_calls", Endpoint::Calls, R"({"calls":[],"x":)" + empties + "}", ""},
        {"fetch_call", Endpoint::Call, call_with(R"("arguments":)" + empties), too_big},
        {"fetch_call", Endpoint::Call, call_with(R"("x":)" + empties), ""},
        {"claim_call", Endpoint::Claim, call_with(R"("arguments":)" + empties), too_big},
        {"request_review", Endpoint::Review, R"({"decision":"allow","reason":")" + std::string(32 << 10, 'r') + "\"}",
         too_big},
        {"post_call_result", Endpoint::Result, R"({"x":)" + empties + "}", ""},
        {"post_call_result", Endpoint::Result, std::string(200, '[') + std::string(200, ']'), too_deep},
    };
    const std::vector<Operation> ops = operations();
    for (const auto& c : cases) {
        service.set_override(c.endpoint, answer(200, c.body));
        ApiClient api = client();
        // 16 << 10 is 16384; applied per client, so each case starts with a fresh budget.
        api.answer_budget = 16 << 10;
        // Cases name their operation as text; the lookup reuses the shared table, so the same
        // lambdas are tested.
        const auto op = std::find_if(ops.begin(), ops.end(),
                                     [&](const Operation& o) { return std::string_view(o.name) == c.what; });
        ASSERT_NE(op, ops.end());
        auto error = op->run(api, web_app);
        if (c.text.empty()) {
            EXPECT_FALSE(error.has_value()) << c.what << ": " << format_api_error(*error);
        } else {
            ASSERT_TRUE(error.has_value()) << c.what;
            EXPECT_EQ(format_api_error(*error), c.text) << c.what;
        }
        service.clear_overrides();
    }
}

// Logout counts 200, 204 and 401 as done, and unlike other posts even a 200 body that is not JSON.
TEST_F(ApiTest, LogoutCountsSuccessAnd401AsDone) {
    ApiClient api = client();
    for (auto [status, body] : std::vector<std::pair<int, std::string>>{{200, ""}, {204, ""}, {200, "not json"}, {401, ""}}) {
        service.set_override(Endpoint::Logout, answer(status, body));
        EXPECT_TRUE(logout_device(api).ok()) << status << " " << body;
    }
    service.set_override(Endpoint::Logout, answer(500, R"({"error":"down"})"));
    auto failed = logout_device(api);
    ASSERT_FALSE(failed.ok());
    // A failing logout still gets the usual error text with the status appended.
    EXPECT_EQ(format_api_error(failed.error()), "down (HTTP 500)");

    // Against the service's own state: the token is given up.
    service.clear_overrides();
    // Without overrides, the real service revokes the token, so the next authenticated request is
    // answered as not signed in.
    EXPECT_TRUE(logout_device(api).ok());
    EXPECT_FALSE(service.token_accepted(kToken));
    auto after = fetch_hello(api);
    ASSERT_FALSE(after.ok());
    EXPECT_TRUE(after.error().is_not_signed_in());
}

// Calls every operation once, in order. The service log must then hold exactly these requests, in
// the same order, with no retries or extra requests.
TEST_F(ApiTest, EveryRequestHasItsMethodPathHeadersAndBody) {
    ApiClient api = client();
    ASSERT_TRUE(fetch_hello(api).ok());
    ASSERT_TRUE(list_calls(api).ok());
    ASSERT_TRUE(fetch_call(api, kCallId).ok());
    ASSERT_TRUE(claim_call(api, kCallId).ok());
    ASSERT_TRUE(request_review(api, kCallId, {"it deletes files", "the element is \u201cPay\u201d"}).ok());
    ASSERT_TRUE(post_call_status(api, kCallId).ok());
    ASSERT_TRUE(post_call_result(api, kCallId, "done", "line 1\nline 2", "ran ls", "").ok());
    ASSERT_TRUE(stop_calls(api, 7).ok());
    ASSERT_TRUE(stop_calls(api, std::nullopt).ok());
    // Registers a one-time code so the real token exchange succeeds and is logged like the other
    // requests.
    service.add_code("one-time", Account{"tok-2", 42, "ada@example.com", 1, true});
    ASSERT_TRUE(exchange_code(web_app, "one-time", "Vanto AI for Linux (box)", kTestTimeouts).ok());
    ASSERT_TRUE(logout_device(api).ok());

    struct Expected {
        const char* method;
        std::string path;
        std::optional<std::string> body;  // none: no body and no Content-Type
        bool token;
    };
    // Call paths end in a slash, and the action segments such as claim/ are appended after it.
    const std::string call = std::string("/api/device/calls/") + kCallId + "/";
    // Expected bodies have their keys in alphabetical order, which is how nlohmann::json
    // serializes objects by default. A stop with no id still sends the member as null.
    const std::vector<Expected> expected = {
        {"GET", "/api/device/hello/", std::nullopt, true},
        {"GET", "/api/device/calls/", std::nullopt, true},
        {"GET", call, std::nullopt, true},
        {"POST", call + "claim/", "{}", true},
        {"POST", call + "review/", "{\"flags\":[\"it deletes files\",\"the element is \u201cPay\u201d\"]}", true},
        {"POST", call + "status/", R"({"status":"running"})", true},
        {"POST", call + "result/", R"({"error":"","output":"line 1\nline 2","status":"done","summary":"ran ls"})", true},
        {"POST", "/api/device/calls/stop/", R"({"vanto":7})", true},
        {"POST", "/api/device/calls/stop/", R"({"vanto":null})", true},
        {"POST", "/api/mobile/auth/token/",
         R"j({"app_version":"0.1.0-build.11","code":"one-time","device_name":"Vanto AI for Linux (box)"})j", false},
        {"POST", "/api/mobile/auth/logout/", std::nullopt, true},
    };
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& r = requests[i];
        const auto& e = expected[i];
        SCOPED_TRACE(e.path);
        EXPECT_EQ(r.method, e.method);
        EXPECT_EQ(r.path, path(e.path));
        // Trimming the base keeps the path from ever containing a doubled slash.
        EXPECT_EQ(r.path.find("//"), std::string::npos);
        EXPECT_EQ(r.header("User-Agent"), "ZuruzIZ-Desktop/0.1.0-build.11 (linux)");
        // The header must be sent once, not added twice.
        EXPECT_EQ(r.header_count("User-Agent"), 1u);
        if (e.token) {
            EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
        } else {
            EXPECT_EQ(r.header_count("Authorization"), 0u);
        }
        // A request with no body must send neither a body nor a Content-Type.
        EXPECT_EQ(r.body, e.body.value_or(""));
        if (e.body) {
            EXPECT_EQ(r.header("Content-Type"), "application/json");
        } else {
            EXPECT_EQ(r.header_count("Content-Type"), 0u);
        }
        // Any header outside this list fails the test, so new headers must be added here.
        for (const auto& [name, value] : r.headers) {
            static const std::vector<std::string> allowed = {"Host", "User-Agent", "Authorization", "Content-Type",
                                                             "Content-Length"};
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end()) << name << ": " << value;
        }
    }
}

// Adding a second call makes the list hold two records, in the order they were added.
TEST_F(ApiTest, AnswersDecodeIntoRecords) {
    service.add_call(pending_call("11111111-2222-3333-4444-555555555555", 8));
    ApiClient api = client();

    auto hello = fetch_hello(api);
    ASSERT_TRUE(hello.ok());
    EXPECT_EQ(hello->session, 9001);
    EXPECT_EQ(hello->user.id, 42);
    EXPECT_EQ(hello->user.email, "ada@example.com");
    EXPECT_TRUE(hello->enabled);

    auto calls = list_calls(api);
    ASSERT_TRUE(calls.ok());
    ASSERT_EQ(calls->size(), 2u);
    EXPECT_EQ((*calls)[0].id, kCallId);
    EXPECT_EQ((*calls)[1].vanto.id, 8);

    // A claim moves the call to "reviewing"; a second claim of the same call is refused as a
    // Message.
    auto claimed = claim_call(api, kCallId);
    ASSERT_TRUE(claimed.ok());
    EXPECT_EQ(claimed->status, "reviewing");
    auto again = claim_call(api, kCallId);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, ApiError::Kind::Message);

    // Sets the answer the review endpoint will give, so the decoded decision and reason can be
    // compared directly.
    service.set_verdict(kCallId, json{{"decision", "block"}, {"reason", "it wipes the disk"}});
    auto verdict = request_review(api, kCallId, {});
    ASSERT_TRUE(verdict.ok());
    EXPECT_EQ(verdict->decision, "block");
    EXPECT_EQ(verdict->reason, "it wipes the disk");

    ASSERT_TRUE(post_call_result(api, kCallId, "done", "out", "sum", "").ok());
    EXPECT_EQ(service.call(kCallId)->at("status"), "done");

    // A record of the wrong shape is an unexpected answer carrying the decoder's text.
    service.set_override(Endpoint::Call, answer(200, R"({"id":"x","vanto":{"id":1}})"));
    // The override record lacks members a call needs. The expected error is built by running the
    // same deserializer on that JSON, so the test holds whatever its wording is.
    auto bad = fetch_call(api, kCallId);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), ApiError::unreachable("unexpected answer: " +
                                                 deserialize_call(json{{"id", "x"}, {"vanto", {{"id", 1}}}}).error()));
}

// An empty object, an empty array and null all count as no calls. A "calls" array is read and
// other members are ignored. A "calls" that is null, an object, or holds a bad element fails with
// the deserializer's own text.
TEST_F(ApiTest, CallListShapes) {
    const json bad_element = json::array({pending_call(kCallId), json{{"id", "no-status"}}});
    struct Case {
        std::string body;
        std::optional<size_t> count;   // success with this many calls
        std::string text;              // else this Unreachable text
    };
    const std::vector<Case> cases = {
        {"{}", 0, ""},
        {"[]", 0, ""},
        {"null", 0, ""},
        {R"({"calls":[]})", 0, ""},
        {R"({"other":1,"calls":[)" + pending_call(kCallId).dump() + "]}", 1, ""},
        {R"({"calls":null})", std::nullopt, "unexpected answer: " + deserialize_call_list(json(nullptr)).error()},
        {R"({"calls":{}})", std::nullopt, "unexpected answer: " + deserialize_call_list(json::object()).error()},
        {json{{"calls", bad_element}}.dump(), std::nullopt,
         "unexpected answer: " + deserialize_call_list(bad_element).error()},
    };
    ApiClient api = client();
    for (const auto& c : cases) {
        service.set_override(Endpoint::Calls, answer(200, c.body));
        auto calls = list_calls(api);
        if (c.count) {
            ASSERT_TRUE(calls.ok()) << c.body << ": " << format_api_error(calls.error());
            EXPECT_EQ(calls->size(), *c.count) << c.body;
        } else {
            ASSERT_FALSE(calls.ok()) << c.body;
            EXPECT_EQ(calls.error(), ApiError::unreachable(c.text)) << c.body;
        }
    }
}

TEST_F(ApiTest, TokenAnswers) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> token;
        std::string text;
    };
    // A token is returned exactly as sent: a trailing space is kept and an empty token is
    // accepted. A non-string, missing or array token is "no token in the answer". A 401 is not
    // signed in even with a token in the body.
    const std::vector<Case> cases = {
        {200, R"({"token":"abc "})", "abc ", ""},
        {200, R"({"token":""})", "", ""},
        {200, R"({"token":5})", std::nullopt, "Vanto AI couldn't be reached (no token in the answer)."},
        {200, R"({"user":1})", std::nullopt, "Vanto AI couldn't be reached (no token in the answer)."},
        {200, R"(["token"])", std::nullopt, "Vanto AI couldn't be reached (no token in the answer)."},
        {401, R"({"token":"abc"})", std::nullopt, "This computer is not signed in to Vanto AI any more."},
        {400, R"({"error":"This sign-in code is not valid."})", std::nullopt,
         "This sign-in code is not valid. (HTTP 400)"},
    };
    for (const auto& c : cases) {
        service.set_override(Endpoint::Token, answer(c.status, c.body));
        auto token = exchange_code(web_app, "code", "name", kTestTimeouts);
        if (c.token) {
            ASSERT_TRUE(token.ok()) << c.body;
            EXPECT_EQ(*token, *c.token);
        } else {
            ASSERT_FALSE(token.ok()) << c.body;
            EXPECT_EQ(format_api_error(token.error()), c.text);
        }
    }

    // The service's own exchange: the code works once, and the token it gives is accepted.
    service.clear_overrides();
    // Against the real service: the code yields its account's token, that token works, and a
    // second exchange of the same code fails.
    service.add_code("c-1", Account{"fresh", 1, "a@b", 1, true});
    auto fresh = exchange_code(web_app, "c-1", "name", kTestTimeouts);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(*fresh, "fresh");
    ApiClient signed_in = make_api_client(web_app, *fresh, kTestTimeouts);
    EXPECT_TRUE(fetch_hello(signed_in).ok());
    EXPECT_FALSE(exchange_code(web_app, "c-1", "name", kTestTimeouts).ok());
}

TEST_F(ApiTest, WrongOrMissingTokenIsNotSignedIn) {
    // Both a wrong and an empty token must reach the service and be answered as not signed in.
    for (std::string token : {"wrong", ""}) {
        ApiClient api = make_api_client(web_app, token, kTestTimeouts);
        auto hello = fetch_hello(api);
        ASSERT_FALSE(hello.ok());
        EXPECT_TRUE(hello.error().is_not_signed_in());
    }
}

TEST_F(ApiTest, NoTokenBuildsNoClientAndSendsNothing) {
    // Without a token no client is built, and nothing may be sent.
    EXPECT_FALSE(build_api_client(web_app, std::nullopt).has_value());
    auto built = build_api_client(web_app, std::string(kToken), kTestTimeouts);
    ASSERT_TRUE(built.has_value());
    // The expected base is base_url minus its last character, so all three trailing slashes of
    // web_app are gone.
    EXPECT_EQ(built->base, service.base_url().substr(0, service.base_url().size() - 1));
    EXPECT_EQ(built->token, kToken);
    EXPECT_EQ(built->user_agent, "ZuruzIZ-Desktop/0.1.0-build.11 (linux)");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(ApiTest, TheAgentFormsUseItsWebAppUrlAndACopyOfItsToken) {
    auto web = url::parse(web_app);
    ASSERT_TRUE(web.has_value());
    // Both endpoint URLs are the test service, so any form the agent builds goes there.
    auto endpoints = std::make_shared<Endpoints>(Endpoints{*web, *web});
    auto [sender, receiver] = make_channel<AgentMessage>();
    Agent agent(shell::AppHandle(), std::move(sender), endpoints, "/nonexistent", AgentInner{});

    // The agent starts with an empty AgentInner, so no token and no client.
    EXPECT_FALSE(build_api_client(agent).has_value());
    agent.with_inner([](AgentInner& inner) { inner.token = kToken; });
    auto built = build_api_client(agent, kTestTimeouts);
    ASSERT_TRUE(built.has_value());
    // A token forgotten after the client was built does not change the client.
    agent.with_inner([](AgentInner& inner) { inner.token.reset(); });
    EXPECT_EQ(built->token, kToken);
    ASSERT_TRUE(fetch_hello(*built).ok());

    service.add_code("c-9", Account{"from-agent", 1, "a@b", 1, true});
    // The agent form of exchange_code takes the agent's web app URL; exactly two requests reach
    // the service, hello and token.
    auto token = exchange_code(agent, "c-9", "n", kTestTimeouts);
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(*token, "from-agent");
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, path("/api/device/hello/"));
    EXPECT_EQ(requests[1].path, path("/api/mobile/auth/token/"));
}

// Call ids are percent-encoded so that dots, slashes, spaces, '?', '#' and '%' cannot change the
// path. Each byte of a multi-byte character is encoded separately, in uppercase hex.
TEST_F(ApiTest, CallIdsAreWrittenAsOnePathSegment) {
    EXPECT_EQ(call_path_segment(kCallId), kCallId);
    EXPECT_EQ(call_path_segment("../hello"), "%2E%2E%2Fhello");
    EXPECT_EQ(call_path_segment("a b?c#d%e"), "a%20b%3Fc%23d%25e");
    EXPECT_EQ(call_path_segment("\xC3\xA9"), "%C3%A9");

    // An id out of an answer can't reach another endpoint.
    ApiClient api = client();
    // Fails because the service has no call with that id, but the request still lands on the call
    // endpoint, not on hello.
    auto fetched = fetch_call(api, "../../hello");
    ASSERT_FALSE(fetched.ok());
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, path("/api/device/calls/%2E%2E%2F%2E%2E%2Fhello/"));
    EXPECT_EQ(requests[0].endpoint, Endpoint::Call);
}

TEST_F(ApiTest, HangingAnswersEndAsUnreachableAfterTheTimeout) {
    Override hang;
    hang.delay = 30s;  // ended early when the service stops
    service.set_override(Endpoint::Hello, hang);
    service.set_override(Endpoint::Token, hang);
    // A 300 ms total limit against a 30 s delay makes the client give up long before the override
    // ends.
    ApiClient api = client(http::Timeouts{2000ms, 300ms});
    auto hello = fetch_hello(api);
    ASSERT_FALSE(hello.ok());
    EXPECT_EQ(hello.error().kind, ApiError::Kind::Unreachable);
    auto token = exchange_code(web_app, "code", "name", http::Timeouts{2000ms, 300ms});
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().kind, ApiError::Kind::Unreachable);

    // Nothing listening at all.
    DevService gone;
    ASSERT_TRUE(gone.start().ok());
    std::string gone_url = gone.base_url();
    gone.stop();
    ApiClient nowhere = make_api_client(gone_url, kToken, kTestTimeouts);
    auto refused = list_calls(nowhere);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ApiError::Kind::Unreachable);
    EXPECT_FALSE(refused.error().text.empty());
}

// Normal calls allow 60 s in total and the token exchange 30 s, both with a 15 s connect limit.
// make_api_client uses kApiTimeouts when none are passed. Trimming removes every trailing slash,
// even when nothing is left.
TEST(ApiDefaults, TimeoutsAndBase) {
    EXPECT_EQ(kApiTimeouts.connect, 15s);
    EXPECT_EQ(kApiTimeouts.total, 60s);
    EXPECT_EQ(kTokenExchangeTimeouts.connect, 15s);
    EXPECT_EQ(kTokenExchangeTimeouts.total, 30s);
    EXPECT_EQ(make_api_client("https://app.vanto.ai/", "t").http.timeouts().total, 60s);
    EXPECT_EQ(trim_trailing_slashes("https://app.vanto.ai/"), "https://app.vanto.ai");
    EXPECT_EQ(trim_trailing_slashes("https://h/a/b///"), "https://h/a/b");
    EXPECT_EQ(trim_trailing_slashes("///"), "");
}

// The name is the prefix plus the first usable value in brackets: COMPUTERNAME, then HOSTNAME,
// then the system lookup. A set but empty value ends the search with the bare prefix. A value that
// is not UTF-8 is skipped. Values are not trimmed.
TEST(DeviceName, Rule) {
    using O = std::optional<std::string>;
    struct Case {
        O computername, hostname, system;
        std::string expected;
    };
    const std::string invalid = "box\xFF";
    const std::vector<Case> cases = {
        {"DESK-1", "other", "sys", "Vanto AI for Windows (DESK-1)"},
        {"", "other", "sys", "Vanto AI for Windows"},          // an empty COMPUTERNAME does not fall back
        {std::nullopt, "laptop", "sys", "Vanto AI for Windows (laptop)"},
        {std::nullopt, "", "sys", "Vanto AI for Windows"},
        {invalid, "laptop", "sys", "Vanto AI for Windows (laptop)"},  // not Unicode counts as unset
        {std::nullopt, std::nullopt, "sys", "Vanto AI for Windows (sys)"},
        {std::nullopt, invalid, "sys", "Vanto AI for Windows (sys)"},
        {std::nullopt, std::nullopt, std::nullopt, "Vanto AI for Windows"},
        {std::nullopt, std::nullopt, invalid, "Vanto AI for Windows"},
        {" spaced ", std::nullopt, std::nullopt, "Vanto AI for Windows ( spaced )"},  // not trimmed
        {"caf\xC3\xA9", std::nullopt, std::nullopt, "Vanto AI for Windows (caf\xC3\xA9)"},
    };
    for (const auto& c : cases) {
        bool asked = false;
        // Records whether the system lookup ran; it must run only when neither variable was taken.
        auto system = [&]() -> O {
            asked = true;
            return c.system;
        };
        EXPECT_EQ(device_name_from("Vanto AI for Windows", c.computername, c.hostname, system), c.expected)
            << c.computername.value_or("<unset>") << " / " << c.hostname.value_or("<unset>");
        // An empty but valid value counts as taken, matching the no-fallback rule above.
        bool env_taken = (c.computername && c.computername != invalid) || (c.hostname && c.hostname != invalid);
        EXPECT_EQ(asked, !env_taken);
    }
    // A null system lookup is accepted when an earlier value is used, since it is never called.
    EXPECT_EQ(device_name_from("Vanto AI for Linux", "pc", std::nullopt, nullptr), "Vanto AI for Linux (pc)");
}

// Saves COMPUTERNAME and HOSTNAME and restores them at the end, so other tests see the environment
// unchanged.
TEST(DeviceName, FromTheEnvironmentWithTheLinuxPrefix) {
    const char* old_computer = std::getenv("COMPUTERNAME");
    const char* old_host = std::getenv("HOSTNAME");
    std::optional<std::string> saved_computer = old_computer ? std::optional<std::string>(old_computer) : std::nullopt;
    std::optional<std::string> saved_host = old_host ? std::optional<std::string>(old_host) : std::nullopt;

    setenv("COMPUTERNAME", "WORKSTATION", 1);
    EXPECT_EQ(device_name(), "Vanto AI for Linux (WORKSTATION)");
    setenv("COMPUTERNAME", "", 1);
    setenv("HOSTNAME", "ignored", 1);
    EXPECT_EQ(device_name(), "Vanto AI for Linux");
    unsetenv("COMPUTERNAME");
    EXPECT_EQ(device_name(), "Vanto AI for Linux (ignored)");
    unsetenv("HOSTNAME");
    // With both variables unset the name comes from the system, whose value is unknown, so only
    // the prefix is checked.
    EXPECT_EQ(device_name().rfind("Vanto AI for Linux", 0), 0u);

    if (saved_computer) setenv("COMPUTERNAME", saved_computer->c_str(), 1); else unsetenv("COMPUTERNAME");
    if (saved_host) setenv("HOSTNAME", saved_host->c_str(), 1); else unsetenv("HOSTNAME");
}

}  // namespace
}  // namespace vanto_ai::agent
