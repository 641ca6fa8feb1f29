// The page-call bridge's own parsers of outside input: the address a call is
// sent to, and the arguments in its body.
#include <gtest/gtest.h>

#include <string>

#include "platform/shell/invoke.h"

namespace vanto_ai::shell {
namespace {

TEST(ShellBridge, OnlyTheLocalhostAddressIsTheBridge) {
    struct Case {
        const char* url;
        std::optional<std::string> command;
    };
    // Only the vanto-ipc scheme with the exact lowercase host localhost, no port and no user info
    // is the bridge; anything else gives nullopt. The command is the percent-decoded path after
    // the slash, with the query and fragment dropped. A malformed escape such as %zz, %4 or a
    // trailing % is kept literally. Decoded control bytes stay in, so a refusal can show them.
    const Case cases[] = {
        {"vanto-ipc://localhost/agent_state", "agent_state"},
        {"vanto-ipc://localhost/agent%5Fstate", "agent_state"},
        {"vanto-ipc://localhost/echo?x=1#y", "echo"},
        {"vanto-ipc://localhost/", ""},
        {"vanto-ipc://LOCALHOST/echo", std::nullopt},
        {"vanto-ipc://localhost:1/echo", std::nullopt},
        {"vanto-ipc://localhost.evil/echo", std::nullopt},
        {"vanto-ipc://user@localhost/echo", std::nullopt},
        {"vanto-ipc://evil/echo", std::nullopt},
        {"vanto-ipc:localhost/echo", std::nullopt},
        {"vanto-ai://localhost/echo", std::nullopt},
        {"https://localhost/echo", std::nullopt},
        // The command as it was sent, so a refusal can name it.
        {"vanto-ipc://localhost/agent_state%00", std::string("agent_state\0", 12)},
        {"vanto-ipc://localhost/a%0A%1Bb", "a\n\x1b" "b"},
        {"vanto-ipc://localhost/a%zz", "a%zz"},
        {"vanto-ipc://localhost/a%4", "a%4"},
        {"vanto-ipc://localhost/a%", "a%"},
    };
    for (const auto& c : cases) EXPECT_EQ(ipc_command_of(c.url), c.command) << c.url;
}

TEST(ShellBridge, ArgumentsAreJsonOfBoundedDepth) {
    // Builds depth copies of open followed by depth copies of close; nested(3, "[", "]") gives
    // [[[]]].
    auto nested = [](size_t depth, const std::string& open, const std::string& close) {
        std::string s;
        for (size_t i = 0; i < depth; ++i) s += open;
        for (size_t i = 0; i < depth; ++i) s += close;
        return s;
    };
    struct Case {
        const char* what;
        std::string body;
        const char* error;  // none: parses
    };
    // Arrays and objects count together toward kMaxArgsDepth, and the limit itself is allowed.
    // Brackets inside strings, even after an escaped quote, are ignored. Depth is checked before
    // full parsing, so 100000 unclosed brackets report nesting and not invalid JSON.
    const Case cases[] = {
        {"no body", "", nullptr},
        {"an object", R"({"vanto": 5, "mode": "auto"})", nullptr},
        {"not JSON", "this is { not json", "the call's arguments are not JSON"},
        {"a cut object", R"({"a": [1, 2)", "the call's arguments are not JSON"},
        {"the deepest allowed", nested(kMaxArgsDepth, "[", "]"), nullptr},
        {"one level deeper", nested(kMaxArgsDepth + 1, "[", "]"), "the call's arguments are nested too deeply"},
        {"objects count too", "{\"a\":" + nested(kMaxArgsDepth, "[", "]") + "}",
         "the call's arguments are nested too deeply"},
        {"brackets in strings don't count", "[\"" + nested(1000, "[", "{") + "\"]", nullptr},
        {"an escaped quote keeps the string open", "[\"\\\"" + nested(1000, "[", "") + "\"]", nullptr},
        {"deep and cut: refused before it is parsed", nested(100000, "[", ""),
         "the call's arguments are nested too deeply"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_call_args(c.body);
        if (!c.error) {
            EXPECT_TRUE(parsed.ok()) << c.what << ": " << (parsed.ok() ? "" : parsed.error());
        } else {
            ASSERT_FALSE(parsed.ok()) << c.what;
            EXPECT_EQ(parsed.error(), c.error) << c.what;
        }
    }
    // An empty body is not an error: it gives null arguments.
    EXPECT_TRUE(parse_call_args("").value().is_null());
    EXPECT_EQ(call_too_large_text(), "the call's arguments are larger than 64 MiB");
}

}  // namespace
}  // namespace vanto_ai::shell
