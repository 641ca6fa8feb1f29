/*
 * Checks normalize_browser_address against two tables. Accepted inputs must yield exactly the
 * given normalised href, and refused inputs must fail with exactly the given error text. Each
 * assertion is tagged with its input, so a failing row can be found in the output.
 */
#include "agent/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vanto_ai::agent {
namespace {

struct Accepted {
    const char* text;
    const char* href;
};

// Covers trimming of ASCII and Unicode white space (no-break and ideographic spaces), lower-casing
// of scheme and host, removal of dot segments, dropping of a default port, and IDNA encoding of a
// non-ASCII host.
TEST(BrowserAddress, WebAddressesAreNormalised) {
    const std::vector<Accepted> cases = {
        {"example.com/docs?q=1", "https://example.com/docs?q=1"},  // a bare host goes over https
        {"  example.com \n", "https://example.com/"},
        {"\u00A0example.com\u3000", "https://example.com/"},
        {"HTTP://Example.COM", "http://example.com/"},
        {"http://localhost:3000/a/../b", "http://localhost:3000/b"},
        {"localhost:8080", "https://localhost:8080/"},
        {"https://[::1]:443/", "https://[::1]/"},
        {"https://b\u00FCcher.example/", "https://xn--bcher-kva.example/"},
    };
    for (const Accepted& c : cases) {
        Result<url::Url> r = normalize_browser_address(c.text);
        // ASSERT rather than EXPECT, because the next line dereferences the Result, which needs a
        // success.
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
        EXPECT_EQ(r->href(), c.href) << c.text;
    }
}

struct Refused {
    std::string text;
    std::string error;
};

// Empty or all-white input, each non-web scheme, and unparsable text each get their own message.
// Errors compare byte for byte, curly quotes included, and the scheme is named as it appears in
// the input.
TEST(BrowserAddress, FailuresCarryTheirTexts) {
    const std::vector<Refused> cases = {
        {"", "No address was given."},
        {" \t\r\n\u2003", "No address was given."},
        {"ftp://files.example.org/a", "Vanto AI's browser only opens web pages (http and https), not ftp: addresses."},
        {"file:///etc/passwd", "Vanto AI's browser only opens web pages (http and https), not file: addresses."},
        {"javascript:alert(1)", "Vanto AI's browser only opens web pages (http and https), not javascript: addresses."},
        {"about:blank", "Vanto AI's browser only opens web pages (http and https), not about: addresses."},
        {"data:text/html,hi", "Vanto AI's browser only opens web pages (http and https), not data: addresses."},
        {"ws://example.com", "Vanto AI's browser only opens web pages (http and https), not ws: addresses."},
        // The address is quoted as given, trimmed.
        {"  foo bar  ", "\u201Cfoo bar\u201D isn't a web address."},
        {"http://exa mple.com", "\u201Chttp://exa mple.com\u201D isn't a web address."},
        {"http://", "\u201Chttp://\u201D isn't a web address."},
        {"https://[::1", "\u201Chttps://[::1\u201D isn't a web address."},
        // The scheme prefixes that are kept compare exactly: this one gets https:// and fails to parse.
        {"Javascript:alert(1)", "\u201CJavascript:alert(1)\u201D isn't a web address."},
    };
    // Every row must be refused; only then is its message compared.
    for (const Refused& c : cases) {
        Result<url::Url> r = normalize_browser_address(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace vanto_ai::agent
