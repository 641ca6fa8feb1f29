/*
 * Tests the endpoint helpers. endpoint_from_env turns an environment value into a URL ending in
 * "/", or returns the parsed default when the value is unusable. load_endpoints fills the web-app
 * and control fields of Endpoints from their two variables. origin_pattern and same_origin reduce
 * a URL to scheme, host and port. is_internal_url judges a URL against an Endpoints pair and an
 * optional platform profile. Tests that touch the process environment use the LoadEndpoints
 * fixture, which unsets both variables before and after each test so a setenv never leaks into the
 * next test.
 */
#include "endpoints/endpoints.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vanto_ai {
namespace {

// Parses a literal used by a test and records a non-fatal failure when it does not parse. It then
// returns a default Url, so the test's own assertion still runs and reports the mismatch.
url::Url parsed(const std::string& text) {
    auto u = url::parse(text);
    EXPECT_TRUE(u) << text;
    return u ? *u : url::Url{};
}

const char* const kWebApp = "https://app.vanto.ai/";

// Each case pairs a raw value (nullopt meaning the variable is unset) with the href expected.
// Every rejected value in the table yields the fallback href rather than an error. Accepted values
// are trimmed, get their scheme and host lower-cased, lose a default port, and have any run of
// trailing slashes reduced to one.
TEST(EndpointFromEnv, NormalisesOrFallsBack) {
    struct Case {
        std::optional<std::string> value;
        const char* href;
    };
    const Case cases[] = {
        {std::nullopt, kWebApp},
        {"https://example.com", "https://example.com/"},
        {"  https://example.com///\t\n", "https://example.com/"},
        // Unicode white space (no-break space, ideographic space) is trimmed too.
        {"\u00a0https://example.com/\u3000", "https://example.com/"},
        {"https://example.com/app", "https://example.com/app/"},
        {"https://example.com/app//", "https://example.com/app/"},
        {"HTTPS://Example.COM:443/app", "https://example.com/app/"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
        // The '/' is appended to the text, so a query keeps it.
        {"https://example.com/?q=1", "https://example.com/?q=1/"},
        {"", kWebApp},
        {" \t ", kWebApp},
        {"///", kWebApp},
        {"app/dir", kWebApp},
        {"ftp://example.com", kWebApp},
        {"file:///tmp/app", kWebApp},
        {"localhost:8080", kWebApp},  // parses with "localhost" as its scheme
        {"https://exa mple.com", kWebApp},
        {"https://", kWebApp},
        {"\u200bhttps://example.com", kWebApp},  // zero-width space is not white space
    };
    for (const auto& c : cases) {
        // The view points into c.value, which lives in the cases array for the whole loop, so it
        // never dangles during the call.
        std::optional<std::string_view> value;
        if (c.value) value = *c.value;
        // The message puts the value in quotes so leading and trailing white space shows up, or
        // prints "unset" for nullopt.
        EXPECT_EQ(endpoint_from_env(value, kWebApp).href(), c.href) << (c.value ? '"' + *c.value + '"' : "unset");
    }
}

class LoadEndpoints : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    // SetUp and TearDown both call this, so each test starts and ends with neither variable set.
    static void clear() {
        unsetenv(kWebAppUrlVar);
        unsetenv(kControlUrlVar);
    }
};

// With both variables cleared, both fields come from the built-in defaults, and both defaults use
// https.
TEST_F(LoadEndpoints, DefaultsWithoutVariables) {
    Endpoints e = load_endpoints();
    EXPECT_EQ(e.web_app.href(), kDefaultWebAppUrl);
    EXPECT_EQ(e.control.href(), kDefaultControlUrl);
    EXPECT_EQ(e.web_app.scheme, "https");
    EXPECT_EQ(e.control.scheme, "https");
}

// Only the web-app variable is set at first, so control keeps its default; setting the control
// variable afterwards changes control alone. The surrounding spaces are trimmed and "//" collapses
// to a single "/".
TEST_F(LoadEndpoints, EachVariableOverridesItsOwnField) {
    setenv(kWebAppUrlVar, " http://localhost:5173// ", 1);
    Endpoints e = load_endpoints();
    EXPECT_EQ(e.web_app.href(), "http://localhost:5173/");
    EXPECT_EQ(e.control.href(), kDefaultControlUrl);

    setenv(kControlUrlVar, "https://auth.example.com/sso", 1);
    e = load_endpoints();
    EXPECT_EQ(e.web_app.href(), "http://localhost:5173/");
    EXPECT_EQ(e.control.href(), "https://auth.example.com/sso/");
}

// Byte 0xff never occurs in UTF-8, and 0xc3 followed by '(' is a lead byte without its
// continuation byte. Either makes the whole value count as unset, so the default is used instead
// of a partly decoded URL.
TEST_F(LoadEndpoints, ValueThatIsNotUtf8CountsAsUnset) {
    setenv(kWebAppUrlVar, "https://example.com/\xff", 1);
    setenv(kControlUrlVar, "https://\xc3(.example/", 1);
    Endpoints e = load_endpoints();
    EXPECT_EQ(e.web_app.href(), kDefaultWebAppUrl);
    EXPECT_EQ(e.control.href(), kDefaultControlUrl);
}

// A fallback that does not parse stops the process with a message containing "a valid default",
// rather than returning an unusable URL.
TEST(EndpointFromEnvDeathTest, DefaultThatDoesNotParseStops) {
    EXPECT_DEATH(endpoint_from_env(std::nullopt, "not a url"), "a valid default");
}

TEST(OriginPattern, SchemeHostAndNonDefaultPort) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://app.vanto.ai/", "https://app.vanto.ai/*"},
        {"https://app.vanto.ai/base/path/?q#f", "https://app.vanto.ai/*"},
        {"https://app.vanto.ai:443/", "https://app.vanto.ai/*"},
        {"https://app.vanto.ai:8443/x/", "https://app.vanto.ai:8443/*"},
        {"http://localhost:5173/", "http://localhost:5173/*"},
        {"http://user:pw@127.0.0.1/", "http://127.0.0.1/*"},
        {"http://[::1]:3000/", "http://[::1]:3000/*"},
        {"https://B\u00fccher.example/", "https://xn--bcher-kva.example/*"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(origin_pattern(parsed(in)), out) << in;
}

// Each pair is checked in both orders, so same_origin must be symmetric. A default port (443 for
// https, 80 for http and ws) equals an absent one. For foo, the two sides match only with the same
// port or with none on either side. Two hostless mailto URLs compare equal, but a hostless URL
// never equals one with a host.
TEST(SameOrigin, SchemeHostAndPortAfterDefaults) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"https://a.example/", "https://a.example:443/", true},
        {"https://a.example/x?q", "https://a.example/y#f", true},
        {"http://a.example:80/", "http://a.example/", true},
        {"ws://a.example/", "ws://a.example:80/", true},
        {"https://a.example/", "http://a.example/", false},
        {"https://a.example:8443/", "https://a.example/", false},
        {"https://a.example/", "https://b.example/", false},
        {"https://a.example/", "https://A.EXAMPLE/", true},
        {"foo://h/a", "foo://h/b", true},    // no port on either side
        {"foo://h:1/", "foo://h/", false},   // a port against none
        {"mailto:a@x", "mailto:b@y", true},  // both without host
        {"mailto:a@x", "foo://x/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_origin(parsed(c.a), parsed(c.b)), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(same_origin(parsed(c.b), parsed(c.a)), c.same) << c.b << " vs " << c.a;
    }
}

TEST(IsInternalUrl, ByTheOrderedRules) {
    const Endpoints e{parsed(kWebApp), parsed("https://auth.vanto.ai/")};
    struct Case {
        const char* url;
        bool internal;
    };
    const Case cases[] = {
        {"about:blank", true},
        {"about:srcdoc", true},
        {"data:text/html,<p>hi</p>", true},
        // A blob: URL is as inside as the origin that made it.
        {"blob:https://app.vanto.ai/0b5e", true},
        {"blob:https://auth.vanto.ai/0b5e", true},
        {"BLOB:https://APP.vanto.ai:443/0b5e", true},
        {"blob:https://evil.example/0b5e", false},
        {"blob:http://app.vanto.ai/0b5e", false},
        {"blob:https://app.vanto.ai:8443/0b5e", false},
        {"blob:https://app.vanto.ai.evil.example/0b5e", false},
        {"blob:null/0b5e", false},
        {"blob:vanto-ai://localhost/0b5e", false},
        {"blob:data:text/html,https://app.vanto.ai/", false},
        {"vanto-ai://localhost/index.html", true},
        {"https://app.vanto.ai/", true},
        {"https://app.vanto.ai/any/path?q=1#f", true},
        {"https://user:pw@app.vanto.ai:443/x", true},
        {"HTTPS://APP.VANTO.AI/", true},
        {"https://auth.vanto.ai/login", true},
        {"mailto:someone@example.com", false},
        {"tel:+15551234", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"vanto-ipc://localhost/agent_state", false},
        {"https://app.vanto.ai:8443/", false},
        {"http://app.vanto.ai/", false},
        {"https://app.vanto.ai.evil.example/", false},
        {"https://evil.example/?u=https://app.vanto.ai/", false},
        {"http://vanto-ai.localhost/index.html", false},  // this build serves no http asset host
        {"ws://app.vanto.ai/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_internal_url(e, parsed(c.url)), c.internal) << c.url;
}

// The Linux profile names no asset http host, so the host vanto-ai.localhost counts only under a
// profile that names one, such as Windows. There only the host is compared: https with port 8080
// still matches, while a longer host that merely begins with it does not.
TEST(IsInternalUrl, AProfileMayNameAnAssetHost) {
    ASSERT_FALSE(os::kLinuxProfile.asset_http_host);
    const Endpoints e{parsed(kWebApp), parsed("https://auth.vanto.ai/")};
    const os::PlatformProfile& windows = os::kWindowsProfile;
    EXPECT_TRUE(is_internal_url(e, parsed("http://vanto-ai.localhost/index.html"), windows));
    EXPECT_TRUE(is_internal_url(e, parsed("https://vanto-ai.localhost:8080/x"), windows));  // host only
    EXPECT_FALSE(is_internal_url(e, parsed("http://vanto-ai.localhost.evil.example/"), windows));
    EXPECT_FALSE(is_internal_url(e, parsed("http://vanto-ai.localhost/index.html"), os::kLinuxProfile));
}

TEST(IsInternalUrl, FollowsOverriddenEndpoints) {
    const Endpoints e{endpoint_from_env("http://127.0.0.1:5173/app", kWebApp),
                      endpoint_from_env(std::nullopt, "https://auth.vanto.ai/")};
    EXPECT_TRUE(is_internal_url(e, parsed("http://127.0.0.1:5173/other")));
    EXPECT_FALSE(is_internal_url(e, parsed("http://127.0.0.1:5174/app/")));
    EXPECT_FALSE(is_internal_url(e, parsed(kWebApp)));
}

}  // namespace
}  // namespace vanto_ai
