/*
 * Checks parse_semver and SemVer against the semantic versioning rules: splitting the program's
 * own version into its parts, ordering by precedence, and refusing malformed text. Every test
 * parses through the helper v. On a parse error, v records a failure but still returns a default
 * SemVer, so the test goes on and a later comparison fails. Ordering is checked pairwise along
 * chains, in both directions and against equality.
 */
#include "platform/version/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vanto_ai {
namespace {

SemVer v(const std::string& text) {
    auto r = parse_semver(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : SemVer{};
}

TEST(SemVer, ParsesTheProgramVersion) {
    SemVer s = v("0.1.0-build.11");
    EXPECT_EQ(s.major, 0u);
    EXPECT_EQ(s.minor, 1u);
    EXPECT_EQ(s.patch, 0u);
    EXPECT_EQ(s.pre, (std::vector<std::string>{"build", "11"}));
    EXPECT_TRUE(s.build.empty());
    // build_number takes the number after "build" in the pre-release part, here 11; a version with
    // no pre-release, as on the next line, gives nullopt.
    EXPECT_EQ(s.build_number(), 11u);
    EXPECT_EQ(s.to_string(), "0.1.0-build.11");
    EXPECT_EQ(v("1.2.3").build_number(), std::nullopt);
    EXPECT_EQ(v("1.2.3-rc.1+exp.sha.5114f85").to_string(), "1.2.3-rc.1+exp.sha.5114f85");
}

// Each row is strictly older than the next (the standard's own example chain and ours).
TEST(SemVer, OrdersByPrecedence) {
    const std::vector<std::vector<std::string>> chains = {
        {"0.1.0-build.2", "0.1.0-build.9", "0.1.0-build.11", "0.1.0-build.12", "0.1.0", "0.1.1", "0.2.0", "1.0.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
         "1.0.0-rc.1", "1.0.0"},
        {"1.9.0", "1.10.0", "1.11.0"},
        // Numbers past 64 bits still compare as numbers.
        {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000", "1.0.0-a"},
    };
    for (const auto& chain : chains) {
        // Writing i + 1 < size keeps an empty chain from wrapping the unsigned index; a chain of 8
        // versions makes 7 adjacent checks.
        for (size_t i = 0; i + 1 < chain.size(); ++i) {
            SCOPED_TRACE(chain[i] + " < " + chain[i + 1]);
            EXPECT_LT(v(chain[i]), v(chain[i + 1]));
            EXPECT_GT(v(chain[i + 1]), v(chain[i]));
            EXPECT_FALSE(v(chain[i]) == v(chain[i + 1]));
        }
    }
    EXPECT_EQ(v("1.0.0+a"), v("1.0.0+b"));  // build metadata does not count
    EXPECT_EQ(v("0.1.0-build.11"), v("0.1.0-build.11"));
}

TEST(SemVer, RejectsWhatTheStandardForbids) {
    // Each entry breaks one rule: too few or too many parts, a prefix, leading zeros in a numeric
    // part, an empty identifier, a character outside ASCII letters, digits and hyphen, surrounding
    // white space, or a major above the 64-bit maximum.
    for (const char* bad : {"", "0.1", "0.1.0.0", "v0.1.0", "01.1.0", "0.01.0", "0.1.00", "0.1.0-", "0.1.0-build.011",
                            "0.1.0-build..11", "0.1.0-bu ild", "0.1.0+", "0.1.0+a..b", "0.1.0-é", " 0.1.0", "0.1.0 ",
                            "-1.0.0", "18446744073709551616.0.0", "0.1.0-build.11\n"}) {
        auto r = parse_semver(bad);
        EXPECT_FALSE(r.ok()) << '"' << bad << '"';
        if (!r.ok()) {
            // Only a shared phrase is checked, so the rest of the message can change.
            EXPECT_NE(r.error().find("is not a semantic version"), std::string::npos) << r.error();
        }
    }
    // Leading zeros are allowed in alphanumeric identifiers and in build metadata.
    EXPECT_TRUE(parse_semver("1.0.0-0a.1+001").ok());
}

}  // namespace
}  // namespace vanto_ai
