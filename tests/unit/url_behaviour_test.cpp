// label: tsan
// The URL behaviours the program relies on (endpoints, origin checks,
// navigation policy, sign-in callbacks, file URLs, the update URL).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/url/url.h"

namespace {

namespace url = vanto_ai::url;

struct Case {
    const char* input;
    const char* base;  // nullptr: none
    const char* href;  // nullptr: must fail
    const char* host;  // the host getter (host[:port])
    const char* pathname;
    const char* origin;
};

const Case kCases[] = {
    // Default ports are dropped; other ports stay.
    {"http://example.com:80/a", nullptr, "http://example.com/a", "example.com", "/a", "http://example.com"},
    {"https://example.com:443", nullptr, "https://example.com/", "example.com", "/", "https://example.com"},
    {"wss://example.com:443/s", nullptr, "wss://example.com/s", "example.com", "/s", "wss://example.com"},
    {"https://example.com:8443/", nullptr, "https://example.com:8443/", "example.com:8443", "/",
     "https://example.com:8443"},
    // Scheme and host are lower-cased; the path is not.
    {"HTTPS://API.Example.COM/V1/Chat", nullptr, "https://api.example.com/V1/Chat", "api.example.com", "/V1/Chat",
     "https://api.example.com"},
    // Without "//", "localhost:3000" is a URL whose scheme is "localhost".
    {"localhost:3000", nullptr, "localhost:3000", "", "3000", "null"},
    {"http://localhost:3000/callback", nullptr, "http://localhost:3000/callback", "localhost:3000", "/callback",
     "http://localhost:3000"},
    // Braces are percent-encoded in a path, not in a query.
    {"https://h.example/a{b}c?q={x}", nullptr, "https://h.example/a%7Bb%7Dc?q={x}", "h.example", "/a%7Bb%7Dc",
     "https://h.example"},
    // IPv6 hosts keep their brackets and are compressed.
    {"http://[::1]:8080/x", nullptr, "http://[::1]:8080/x", "[::1]:8080", "/x", "http://[::1]:8080"},
    {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/", "[::1]", "/", "http://[::1]"},
    {"http://[2001:DB8::1:0:0:1]/", nullptr, "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]", "/",
     "http://[2001:db8::1:0:0:1]"},
    // IPv4 in its shorter and hexadecimal forms.
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/", "127.0.0.1", "/", "http://127.0.0.1"},
    // Opaque-path URLs have opaque origins.
    {"about:blank", nullptr, "about:blank", "", "blank", "null"},
    {"data:text/plain;base64,SGk=", nullptr, "data:text/plain;base64,SGk=", "", "text/plain;base64,SGk=", "null"},
    // A blob URL has the origin of the URL it wraps.
    {"blob:https://app.example/0b1c-22", nullptr, "blob:https://app.example/0b1c-22", "", "https://app.example/0b1c-22",
     "https://app.example"},
    // File URLs: a UNC-style host, a drive letter, "localhost" meaning no host.
    {"file://server/share/notes.txt", nullptr, "file://server/share/notes.txt", "server", "/share/notes.txt", "null"},
    {"file:///C:/Users/me/a.txt", nullptr, "file:///C:/Users/me/a.txt", "", "/C:/Users/me/a.txt", "null"},
    {"file://localhost/etc/hosts", nullptr, "file:///etc/hosts", "", "/etc/hosts", "null"},
    {"C|/dir/../x", "file:///D:/base", "file:///C:/x", "", "/C:/x", "null"},
    // Relative references, dot segments and a backslash in a special URL.
    {"../c?x#y", "https://a.example/p/q/r", "https://a.example/p/c?x#y", "a.example", "/p/c", "https://a.example"},
    {"\\\\other.example\\p", "https://a.example/", "https://other.example/p", "other.example", "/p",
     "https://other.example"},
    // International domains become their ASCII form.
    {"https://B\xC3\xBC" "cher.example/", nullptr, "https://xn--bcher-kva.example/", "xn--bcher-kva.example", "/",
     "https://xn--bcher-kva.example"},
    // Failures.
    {"http://", nullptr, nullptr, "", "", ""},
    {"https://exa mple.com/", nullptr, nullptr, "", "", ""},
    {"http://[::1/", nullptr, nullptr, "", "", ""},
    {"http://h:65536/", nullptr, nullptr, "", "", ""},
    {"http://user@/", nullptr, nullptr, "", "", ""},
    {"relative/path", nullptr, nullptr, "", "", ""},
};

TEST(UrlBehaviour, TableOfCases) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.input) + (c.base ? std::string(" against ") + c.base : std::string()));
        const auto parsed = c.base ? url::parse(c.input, std::string_view(c.base)) : url::parse(c.input);
        if (!c.href) {
            EXPECT_FALSE(parsed.has_value()) << parsed->href();
            continue;
        }
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->href(), c.href);
        EXPECT_EQ(parsed->host_port(), c.host);
        EXPECT_EQ(parsed->pathname(), c.pathname);
        EXPECT_EQ(parsed->origin().serialize(), c.origin);
        // Serialising and parsing again changes nothing.
        const auto again = url::parse(parsed->href());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->href(), parsed->href());
    }
}

// What a failure is reported as: the step of the parser that refused.
TEST(UrlBehaviour, FailuresAreDescribed) {
    struct Failure {
        const char* input;
        const char* description;
    };
    const Failure cases[] = {
        {"https://app.example/", ""},
        {"/api/mobile/auth/start/", "a relative URL without a base"},
        {"https://", "an empty host"},
        {"https://user@/x", "an empty host"},
        {"https://:443/x", "an empty host"},
        {"https://app.example:99999/", "an invalid port number"},
        {"https://app.example:1234567/", "an invalid port number"},
        {"https://app.example:12a/", "an invalid port number"},
        {"https://[::1/", "an invalid IPv6 address"},
        {"https://[1:2:3]/", "an invalid IPv6 address"},
        {"https://app example/", "a forbidden character in the domain"},
        {"https://a<b/", "a forbidden character in the domain"},
        {"sc://a b/", "a forbidden character in the host"},
        {"https://1.2.3.999/", "an invalid IPv4 address"},
        {"https://%EF%BF%BD/", "an invalid international domain name"},
        {"file://a b/x", "a forbidden character in the domain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url::parse_failure(c.input), c.description) << c.input;
        EXPECT_EQ(url::parse(c.input).has_value(), *c.description == '\0') << c.input;
    }
    const auto opaque = url::parse("mailto:a@b");
    ASSERT_TRUE(opaque);
    EXPECT_EQ(url::parse_failure("x", &*opaque), "a relative URL whose base can't have one");
}

TEST(UrlBehaviour, PartsOfAFullUrl) {
    const auto u = url::parse("https://user:p%40ss@Example.com:8080/a/b?x=1&y=2#frag");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->protocol(), "https:");
    EXPECT_EQ(u->username, "user");
    EXPECT_EQ(u->password, "p%40ss");
    EXPECT_EQ(u->hostname(), "example.com");
    EXPECT_EQ(u->port_text(), "8080");
    EXPECT_EQ(u->search(), "?x=1&y=2");
    EXPECT_EQ(u->hash(), "#frag");
    ASSERT_TRUE(u->host.has_value());
    EXPECT_EQ(u->host->kind, url::HostKind::Domain);

    const auto v6 = url::parse("http://[fe80::1]/");
    ASSERT_TRUE(v6 && v6->host);
    EXPECT_EQ(v6->host->kind, url::HostKind::IPv6);
    EXPECT_EQ(v6->host->ipv6[0], 0xfe80);
    EXPECT_EQ(v6->host->ipv6[7], 1);

    // An empty query or fragment still serialises, but its getter is empty.
    const auto empty = url::parse("https://h.example/?#");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->href(), "https://h.example/?#");
    EXPECT_EQ(empty->search(), "");
    EXPECT_EQ(empty->hash(), "");
}

TEST(UrlBehaviour, OriginsCompareByTuple) {
    const auto a = url::parse("https://app.example/x")->origin();
    EXPECT_TRUE(a.same_as(url::parse("https://APP.example:443/y?z")->origin()));
    EXPECT_FALSE(a.same_as(url::parse("http://app.example/x")->origin()));
    EXPECT_FALSE(a.same_as(url::parse("https://app.example:8443/x")->origin()));
    const auto opaque = url::parse("about:blank")->origin();
    EXPECT_FALSE(opaque.same_as(opaque));  // an opaque origin matches nothing
    EXPECT_EQ(url::default_port("https"), 443);
    EXPECT_EQ(url::default_port("ftp"), 21);
    EXPECT_FALSE(url::default_port("file").has_value());
    EXPECT_TRUE(url::is_special_scheme("ws"));
    EXPECT_FALSE(url::is_special_scheme("vanto-ai"));
}

TEST(UrlBehaviour, FormUrlencodedQueries) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // A sign-in callback's query: '+' is a space, escapes decode, bare names
    // get empty values, empty pieces vanish, bad escapes stay as written.
    EXPECT_EQ(url::parse_form_urlencoded("code=a%2Fb+c&state=x%20y&flag&&=v&bad=%zz%4"),
              (Pairs{{"code", "a/b c"}, {"state", "x y"}, {"flag", ""}, {"", "v"}, {"bad", "%zz%4"}}));
    // Invalid UTF-8 becomes U+FFFD; '=' inside a value is kept.
    EXPECT_EQ(url::parse_form_urlencoded("k=%FFok&eq=a=b"), (Pairs{{"k", "\xEF\xBF\xBDok"}, {"eq", "a=b"}}));
    EXPECT_EQ(url::serialize_form_urlencoded({{"redirect uri", "https://h/?a=1&b"}, {"n", "\xC3\xA9~*"}}),
              "redirect+uri=https%3A%2F%2Fh%2F%3Fa%3D1%26b&n=%C3%A9%7E*");
}

TEST(UrlBehaviour, PercentEncodingSets) {
    EXPECT_EQ(url::percent_encode("a b/c?d#e{f}", url::EncodeSet::Path), "a%20b/c%3Fd%23e%7Bf%7D");
    EXPECT_EQ(url::percent_encode("a b'c#", url::EncodeSet::SpecialQuery), "a%20b%27c%23");
    EXPECT_EQ(url::percent_encode("u:p@h/x", url::EncodeSet::Userinfo), "u%3Ap%40h%2Fx");
    EXPECT_EQ(url::percent_encode("a+b,c&d=e", url::EncodeSet::Component), "a%2Bb%2Cc%26d%3De");
    EXPECT_EQ(url::percent_encode("\xC3\xA9\x01", url::EncodeSet::C0Control), "%C3%A9%01");
    EXPECT_EQ(url::percent_decode("%41%2f%zz%"), "A/%zz%");
}

TEST(UrlBehaviour, DomainToAscii) {
    EXPECT_EQ(url::domain_to_ascii("B\xC3\xBC" "cher.DE"), "xn--bcher-kva.de");
    EXPECT_EQ(url::domain_to_ascii("fa\xC3\x9F.de"), "xn--fa-hia.de");  // non-transitional: ß stays
    EXPECT_EQ(url::domain_to_ascii("-x.\xC3\x9F"), "-x.xn--zca");        // hyphen rules are off
    EXPECT_FALSE(url::domain_to_ascii("\xEF\xBF\xBD.com").has_value());  // U+FFFD is disallowed
    EXPECT_FALSE(url::domain_to_ascii("\xD9\x8A" "a").has_value());      // the bidi rule
    EXPECT_FALSE(url::domain_to_ascii("-x.example", true).has_value());  // strict keeps the hyphen rules
    EXPECT_FALSE(url::domain_to_ascii("").has_value());
    // Non-ASCII domains past 4 KiB are refused; long ASCII ones are fine.
    std::string long_unicode;
    for (int i = 0; i < 2100; ++i) long_unicode += "\xC3\xA9";
    EXPECT_FALSE(url::domain_to_ascii(long_unicode).has_value());
    EXPECT_EQ(url::domain_to_ascii(std::string(5000, 'A')), std::string(5000, 'a'));
}

TEST(UrlBehaviour, ParsesConcurrently) {
    const char* inputs[] = {"https://B\u00FCcher.example/a", "http://[::1]:1/", "file://server/share",
                            "https://\xE2\x98\x83.example/?q#f"};
    std::vector<std::string> expected;
    for (const char* in : inputs) expected.push_back(url::parse(in)->href());
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                for (size_t i = 0; i < expected.size(); ++i) {
                    const auto u = url::parse(inputs[i]);
                    if (!u || u->href() != expected[i]) ++mismatches[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
