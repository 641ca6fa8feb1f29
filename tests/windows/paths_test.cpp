// The Windows path rules on real folders of the prefix, and the runner's
// request reading with them.
#include "platform/os/paths.h"

#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent/shell.h"
#include "support/win_test.h"

namespace vanto_ai::os {
namespace {

namespace fs = std::filesystem;

// Builds a fresh tree under a temporary folder: Project with sub, a non-ASCII folder and a plain
// file, plus Project2, other and home\x beside it.
class WindowsPaths : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "Project" / "sub");
        // Project2 starts with the same text as Project, so it catches a containment check done by
        // string prefix.
        fs::create_directories(root() / "Project2");
        fs::create_directories(root() / "other");
        fs::create_directories(root() / "home" / "x");
        fs::create_directories(root() / L"Project" / L"caf\u00E9 \U0001F600");
        testing::write_file(root() / "Project" / "file.txt", "not a folder");
    }
    const fs::path& root() const { return temp_.path(); }
    // Gives the root as UTF-8 text followed by the suffix, which callers start with a backslash.
    std::string at(std::string_view rest) const { return temp_.text() + std::string(rest); }

    testing::TempFolder temp_{"windows-paths"};
};

TEST_F(WindowsPaths, FolderTest) {
    struct Case {
        std::string path;
        bool folder;
    };
    std::string forward = at("\\Project\\sub");
    // The same folder written with forward slashes, which must also count.
    for (char& c : forward) c = c == '\\' ? '/' : c;
    // std::string("\0\\sub", 5) keeps the NUL and the four bytes after it; "\xC3" is a UTF-8 lead
    // byte with nothing after it.
    const Case cases[] = {
        {at("\\Project"), true},
        {at("\\Project\\sub\\"), true},
        {forward, true},
        {at("\\project\\SUB"), true},  // letter case does not matter
        {at("\\Project\\caf\u00E9 \U0001F600"), true},
        {"C:\\", true},
        {at("\\Project\\file.txt"), false},
        {at("\\missing"), false},
        {"", false},
        {at("\\Project") + std::string("\0\\sub", 5), false},  // never cut at the NUL
        {at("\\Project\\caf\xC3"), false},                      // not UTF-8: refused, not cut
    };
    const auto& rules = native_path_rules();
    // is_folder takes UTF-8 text and is true only for an existing folder, never for a file or a
    // missing path.
    for (const auto& c : cases) EXPECT_EQ(rules.is_folder(c.path), c.folder) << c.path;
}

TEST_F(WindowsPaths, CanonicalForm) {
    struct Case {
        std::string path;
        std::string canonical;  // empty: fails
    };
    // canonical removes "." and "..", turns forward slashes into backslashes and gives the letter
    // case stored on disk; a missing path or an embedded NUL fails with a message.
    const Case cases[] = {
        {at("\\Project"), at("\\Project")},
        {at("\\Project\\sub\\..\\sub\\."), at("\\Project\\sub")},
        {at("/Project/sub"), at("\\Project\\sub")},
        {at("\\Project\\..\\other"), at("\\other")},
        {at("\\PROJECT\\Sub"), at("\\Project\\sub")},  // the letter case as stored
        {at("\\Project\\caf\u00E9 \U0001F600"), at("\\Project\\caf\u00E9 \U0001F600")},
        {at("\\missing"), ""},
        {at("\\Project") + std::string("\0x", 2), ""},
    };
    const auto& rules = native_path_rules();
    for (const auto& c : cases) {
        auto canonical = rules.canonical(c.path);
        // An empty expected value marks a case that must fail.
        if (c.canonical.empty()) {
            EXPECT_FALSE(canonical.ok()) << c.path;
            if (!canonical.ok()) {
                EXPECT_FALSE(canonical.error().empty());
            }
        } else {
            ASSERT_TRUE(canonical.ok()) << c.path << ": " << canonical.error();
            EXPECT_EQ(canonical.value(), c.canonical) << c.path;
        }
    }
}

TEST_F(WindowsPaths, RequestFolderResolvedAndKeptInsideTheProject) {
    const fs::path home = root() / "home";
    const fs::path project = root() / "Project";
    // Builds the exact refusal text for a path, naming the project folder as written by at().
    auto outside = [&](const std::string& path) {
        return path + " is outside the project folder (" + at("\\Project") +
               "). Vanto AI can only work inside the project folder here.";
    };
    struct Case {
        std::string cwd;
        bool with_project;
        std::string folder;  // the resolved folder, or
        std::string error;   // the failure
    };
    // With no cwd the project is used, else home; "~" is home, which lies outside a project; a
    // relative path resolves only against a project; "/work" has no drive letter and is refused;
    // Project\..\other is outside even though its text begins with the project; without a project
    // any existing full path is accepted.
    const Case cases[] = {
        {"", true, at("\\Project"), ""},
        {"", false, at("\\home"), ""},
        {"~", false, at("\\home"), ""},
        {"~", true, "", outside(at("\\home"))},
        {"~\\x", false, at("\\home\\x"), ""},
        {"~/x", false, at("\\home\\x"), ""},
        {"sub", true, at("\\Project\\sub"), ""},
        {"caf\u00E9 \U0001F600", true, at("\\Project\\caf\u00E9 \U0001F600"), ""},
        {at("\\project\\SUB"), true, at("\\project\\SUB"), ""},  // inside whatever the letter case
        {"sub", false, "",
         "The folder \u201Csub\u201D isn't a full path. Give one that starts with / (or a drive letter on Windows) or ~."},
        {"/work", false, "",
         "The folder \u201C/work\u201D isn't a full path. Give one that starts with / (or a drive letter on Windows) or ~."},
        {"file.txt", true, "", "There is no folder at " + at("\\Project\\file.txt") + "."},
        {at("\\Project2"), true, "", outside(at("\\Project2"))},
        {at("\\Project\\..\\other"), true, "", outside(at("\\Project\\..\\other"))},
        {at("\\Project2"), false, at("\\Project2"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cwd);
        std::optional<fs::path> project_folder;
        if (c.with_project) project_folder = project;
        // The request holds command and cwd as key-value pairs; home and the optional project
        // folder are passed beside it.
        auto parsed = agent::parse_shell_request({{"command", "echo"}, {"cwd", c.cwd}}, home, project_folder);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed.ok()) << parsed.error();
            // The resolved folder keeps the letter case the request wrote, as the "\\project\\SUB"
            // case expects.
            EXPECT_EQ(path_to_utf8(parsed->cwd), c.folder);
        } else {
            ASSERT_FALSE(parsed.ok());
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
}

TEST(PathText, Utf8RoundTripThroughTheWidePath) {
    // The text holds a two-byte, a four-byte and a three-byte UTF-8 character between backslashes.
    const std::string text = "C:\\caf\u00E9\\\U0001F600\\\u4E16";
    const fs::path path = path_from_utf8(text);
    EXPECT_EQ(path.native(), L"C:\\caf\u00E9\\\U0001F600\\\u4E16");
    EXPECT_EQ(path_to_utf8(path), text);
    // Never an empty path, which would mean the current folder.
    EXPECT_EQ(path_from_utf8("C:\\bad\xFF").native(), L"C:\\bad\uFFFD");
}

}  // namespace
}  // namespace vanto_ai::os
