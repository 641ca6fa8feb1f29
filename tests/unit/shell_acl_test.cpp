// The bridge's permission check, as pure logic: which window and which calling
// origin may reach which command.
#include <gtest/gtest.h>

#include "platform/shell/acl.h"
#include "platform/url/url.h"

namespace vanto_ai::shell {
namespace {

// Each entry is an identifier, the commands it allows, and the commands it denies. The third entry
// grants nothing and only takes agent_stop away.
std::vector<Permission> manifest() {
    return {
        {"allow-page-commands", {"agent_state", "agent_stop"}, {}},
        {"allow-approval-commands", {"approval_current", "approval_decide"}, {}},
        {"deny-agent-stop", {}, {"agent_stop"}},
    };
}

std::vector<Capability> capabilities() {
    return {
        {"approval", {"approval"}, true, {}, {"allow-approval-commands"}},
        {"page", {"main"}, false, {"https://app.example.com/*"}, {"allow-page-commands"}},
        {"dev", {"main"}, false, {"http://127.0.0.1:8080/*"}, {"allow-page-commands", "deny-agent-stop"}},
    };
}

// Probes the URL parser with a plain address; the tests that depend on origin matching skip when
// it yields nothing.
bool parser_available() { return url::parse("https://example.com/").has_value(); }

// origin is optional, so a missing Origin header is told apart from an empty one.
struct Case {
    const char* what;
    const char* window;
    std::optional<std::string> origin;
    const char* command;
    bool allowed;
};

TEST(ShellAcl, ChecksWindowOriginAndCommand) {
    if (!parser_available()) GTEST_SKIP() << "the URL parser is not built in yet";
    // The cases show origin matching is exact on scheme, host and port, after host case and an
    // explicit default port are normalised. Prefixes, suffixes, parent domains, other ports or
    // schemes, a path, credentials, "null", and an empty or missing origin all fail. Window labels
    // match exactly and are case-sensitive. A deny blocks only within its own capability:
    // agent_stop is refused from the dev origin yet allowed from the web app.
    const Case cases[] = {
        {"the approval page calls its command", "approval", "vanto-ai://localhost", "approval_current", true},
        {"a remote page in the approval window", "approval", "https://app.example.com", "approval_current", false},
        {"the local start page in the main window", "main", "vanto-ai://localhost", "agent_state", false},
        {"the web app in the main window", "main", "https://app.example.com", "agent_state", true},
        {"explicit default port is the same origin", "main", "https://app.example.com:443", "agent_state", true},
        {"host letter case does not matter", "main", "https://APP.example.com", "agent_state", true},
        {"another port", "main", "https://app.example.com:8443", "agent_state", false},
        {"plain http on the web app's host", "main", "http://app.example.com", "agent_state", false},
        {"a host that merely starts with the web app's", "main", "https://app.example.com.evil.net", "agent_state",
         false},
        {"a host that merely ends with it", "main", "https://evilapp.example.com", "agent_state", false},
        {"a parent domain", "main", "https://example.com", "agent_state", false},
        {"a cross-origin frame", "main", "https://evil.net", "agent_state", false},
        {"no Origin header", "main", std::nullopt, "agent_state", false},
        {"an opaque origin", "main", "null", "agent_state", false},
        {"an empty origin", "main", "", "agent_state", false},
        {"an origin with a path is not an origin", "main", "https://app.example.com/x", "agent_state", false},
        {"an origin with credentials", "main", "https://u:p@app.example.com", "agent_state", false},
        {"approval commands from the main window", "main", "https://app.example.com", "approval_decide", false},
        {"a command no permission names", "main", "https://app.example.com", "code_dir", false},
        {"another window", "agent-browser", "https://app.example.com", "agent_state", false},
        {"labels match exactly", "Main", "https://app.example.com", "agent_state", false},
        {"another host under the asset scheme is not local", "approval", "vanto-ai://evil", "approval_current",
         false},
        {"the asset scheme with a port is not local", "approval", "vanto-ai://localhost:1", "approval_current",
         false},
        {"a granted command on the dev origin", "main", "http://127.0.0.1:8080", "agent_state", true},
        {"a deny wins over an allow", "main", "http://127.0.0.1:8080", "agent_stop", false},
        {"the deny stays with its own capability", "main", "https://app.example.com", "agent_stop", true},
        {"the dev grant's port only", "main", "http://127.0.0.1:8081", "agent_state", false},
        {"localhost is not 127.0.0.1", "main", "http://localhost:8080", "agent_state", false},
    };
    const auto perms = manifest();
    const auto caps = capabilities();
    for (const auto& c : cases) {
        // Every case runs against the same fixed manifest and capabilities; the label names the
        // failing case.
        EXPECT_EQ(command_allowed(perms, caps, c.command, CallSource{c.window, c.origin}), c.allowed) << c.what;
    }
}

TEST(ShellAcl, ValidatesCapabilities) {
    if (!parser_available()) GTEST_SKIP() << "the URL parser is not built in yet";
    const auto perms = manifest();
    struct V {
        const char* what;
        Capability cap;
        bool ok;
    };
    const V cases[] = {
        {"a good runtime capability", {"vanto-ai-page", {"main"}, false, {"https://a.example/*"}, {"allow-page-commands"}}, true},
        {"an unknown permission", {"x", {"main"}, false, {}, {"allow-everything"}}, false},
        {"a pattern with a path", {"x", {"main"}, false, {"https://a.example/app/*"}, {}}, false},
        {"a pattern without the wildcard", {"x", {"main"}, false, {"https://a.example"}, {}}, false},
        {"a pattern that is no URL", {"x", {"main"}, false, {"*"}, {}}, false},
        {"no identifier", {"", {"main"}, false, {}, {}}, false},
        {"a wildcard subdomain", {"x", {"main"}, false, {"https://*.a.example/*"}, {}}, false},
        {"a wildcard host", {"x", {"main"}, false, {"https://*/*"}, {}}, false},
        {"a wildcard host with a port", {"x", {"main"}, false, {"http://*:8080/*"}, {}}, false},
        {"a wildcard inside a label", {"x", {"main"}, false, {"https://app*.a.example/*"}, {}}, false},
        {"a wildcard opaque host", {"x", {"main"}, false, {"vanto-ai://*/*"}, {}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_capability(perms, c.cap).ok(), c.ok) << c.what;
}

TEST(ShellAcl, RuntimeCapabilitiesJoinTheStaticOnes) {
    if (!parser_available()) GTEST_SKIP() << "the URL parser is not built in yet";
    // The authority starts with only the approval capability, so the web origin is refused until a
    // capability naming it is added.
    auto authority = PermissionAuthority::create(manifest(), {capabilities()[0]});
    ASSERT_TRUE(authority.ok());
    CallSource web{"main", "https://web.example"};
    EXPECT_FALSE(authority->allows("agent_state", web));
    ASSERT_TRUE(authority->add_capability({"vanto-ai-page", {"main"}, false, {"https://web.example/*"},
                                           {"allow-page-commands"}}).ok());
    EXPECT_TRUE(authority->allows("agent_state", web));
    // Adding a capability keeps the static ones: the approval window still reaches its command.
    EXPECT_TRUE(authority->allows("approval_current", {"approval", "vanto-ai://localhost"}));

    // Identifiers must be unique: a second vanto-ai-page is refused whatever it contains, and the
    // error names it.
    auto again = authority->add_capability({"vanto-ai-page", {"main"}, false, {}, {}});
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().find("vanto-ai-page"), std::string::npos);
    // An unknown permission id is refused at runtime just as validate_capability refuses it.
    EXPECT_FALSE(authority->add_capability({"bad", {"main"}, false, {}, {"no-such"}}).ok());
    auto wildcard = authority->add_capability({"wild", {"main"}, false, {"https://*.web.example/*"}, {}});
    ASSERT_FALSE(wildcard.ok()) << "a wildcard host is refused when added, not accepted to match nothing";
    EXPECT_NE(wildcard.error().find("wildcard"), std::string::npos) << wildcard.error();
    // A static capability that does not validate fails the build.
    EXPECT_FALSE(PermissionAuthority::create(manifest(), {{"bad", {"main"}, false, {}, {"no-such"}}}).ok());
}

TEST(ShellAcl, OnlyNamedWindowsGetTheBridge) {
    if (!parser_available()) GTEST_SKIP() << "the URL parser is not built in yet";
    auto authority = PermissionAuthority::create(manifest(), {capabilities()[0]});
    ASSERT_TRUE(authority.ok());
    // A window is named only once some capability lists its exact label, so main gains the bridge
    // only after its capability is added.
    EXPECT_TRUE(authority->names_window("approval"));
    EXPECT_FALSE(authority->names_window("main")) << "before setup adds its capability";
    ASSERT_TRUE(authority->add_capability({"vanto-ai-page", {"main"}, false, {"https://web.example/*"},
                                           {"allow-page-commands"}}).ok());
    EXPECT_TRUE(authority->names_window("main"));
    EXPECT_FALSE(authority->names_window("agent-browser"));
    EXPECT_FALSE(authority->names_window("Main"));
}

TEST(ShellAcl, RejectionTextsNameTheCommandAsSentEscaped) {
    struct Named {
        std::string command;
        const char* shown;
    };
    // In the shown name, NUL, other control bytes, DEL and bytes above 0x7F become uppercase \xHH,
    // and newline, carriage return and tab become \n, \r and \t. Printable ASCII is kept as is. A
    // name therefore cannot start a new log line or cut the message short.
    const Named cases[] = {
        {"approval_decide", "approval_decide"},
        // Before, the text lost the name (or stopped at the NUL when shown).
        {std::string("agent_state\0", 12), "agent_state\\x00"},
        {std::string("a\0b\0", 4), "a\\x00b\\x00"},
        {"agent_state\n[vanto-ai] forged", "agent_state\\n[vanto-ai] forged"},
        {"x\r\t\x1b[2J\x7f", "x\\r\\t\\x1B[2J\\x7F"},
        {"bad\xff", "bad\\xFF"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Both texts wrap the escaped name the same way; an empty name leaves two spaces between
        // "Command" and the rest.
        EXPECT_EQ(not_allowed_text(c.command), "Command " + std::string(c.shown) + " not allowed by ACL") << c.shown;
        EXPECT_EQ(not_found_text(c.command), "Command " + std::string(c.shown) + " not found") << c.shown;
    }
}

}  // namespace
}  // namespace vanto_ai::shell
