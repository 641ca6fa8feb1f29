// Semantic versions (Semantic Versioning 2.0.0): parsing, text form and the
// standard's precedence. Value type; safe on any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vanto_ai {

struct SemVer {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    // Dot-separated pre-release identifiers, as written ("build", "11").
    std::vector<std::string> pre;
    // Build metadata identifiers; they play no part in ordering.
    std::vector<std::string> build;

    // The text form: "0.1.0-build.11" (with "+meta" when build metadata is present).
    std::string to_string() const;

    // The last pre-release identifier as a number, when it is numeric ("build.11" gives 11).
    std::optional<uint64_t> build_number() const;

    // Precedence: a pre-release sorts before its release; numeric identifiers compare
    // as numbers and before alphanumeric ones; build metadata is ignored.
    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
    // Equal precedence (so versions differing only in build metadata are equal).
    friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// Parses the strict text form; the error says what is wrong.
Result<SemVer> parse_semver(std::string_view text);

}  // namespace vanto_ai
