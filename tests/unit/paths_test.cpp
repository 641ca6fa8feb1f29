#include "platform/os/paths.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/os/command_line.h"

namespace vanto_ai::os {
namespace {

namespace fs = std::filesystem;

struct FullCase {
    const char* path;
    bool full;
};

TEST(WindowsPathRules, FullPathNeedsAPrefixAndARoot) {
    const FullCase cases[] = {
        {R"(C:\work)", true},          {"C:/work", true},
        {R"(c:\)", true},              {R"(C:work)", false},  // drive without a root
        {"C:", false},                 {R"(\work)", false},   // root without a drive
        {"/work", false},              {"work", false},
        {"", false},                   {R"(\\server\share\x)", true},
        {R"(\\server\share)", true},   {"//server/share/x", true},
        {R"(\\?\C:\x)", true},         {R"(\\?\UNC\server\share)", true},
        {R"(\\.\pipe\name)", true},    {R"(\\.\COM1)", true},
        {"~", false},                  {R"(1:\x)", false},
        {R"(\\server)", false},        {R"(\\server\)", false},  // no share name
        {"//server/", false},          {R"(\\server\\x)", false},
        {R"(\\server\share\)", true},
    };
    const auto& rules = windows_path_rules();
    for (const auto& c : cases) EXPECT_EQ(rules.is_full(c.path), c.full) << c.path;
}

struct JoinCase {
    const char* base;
    const char* text;
    const char* joined;
};

TEST(WindowsPathRules, Joining) {
    // A rooted text keeps only the base's prefix: C:\p with \x gives C:\x. A text with a prefix of
    // its own replaces the base entirely. An empty text still adds one separator, so C:\home gives
    // C:\home\.
    const JoinCase cases[] = {
        {R"(C:\p)", "build", R"(C:\p\build)"},          // one separator added
        {R"(C:\p\)", "build", R"(C:\p\build)"},         // ... only when missing
        {"C:/p/", "build", "C:/p/build"},
        {R"(C:\p)", R"(a\b)", R"(C:\p\a\b)"},
        {R"(C:\p)", R"(D:\x)", R"(D:\x)"},              // a full text replaces the base
        {R"(C:\p)", "D:x", "D:x"},                      // so does any text with a prefix
        {R"(C:\p)", R"(\\srv\share\x)", R"(\\srv\share\x)"},
        {R"(C:\p)", R"(\x)", R"(C:\x)"},                // a rooted text keeps only the base's prefix
        {R"(C:\p)", "/x", "C:/x"},
        {R"(\\srv\share\p)", R"(\x)", R"(\\srv\share\x)"},
        {R"(\p)", R"(\x)", R"(\x)"},
        {"C:", "x", "C:x"},                             // a bare drive stays drive-relative
        {R"(C:\home)", "", R"(C:\home\)"},
        {"", "x", "x"},
    };
    const auto& rules = windows_path_rules();
    for (const auto& c : cases) EXPECT_EQ(rules.join(c.base, c.text), c.joined) << c.base << " + " << c.text;
}

struct PrefixCase {
    const char* path;
    const char* prefix;
    bool inside;
};

TEST(WindowsPathRules, PrefixTestIsComponentWise) {
    const PrefixCase cases[] = {
        {R"(C:\proj)", R"(C:\proj)", true},
        {R"(C:\proj\src\x)", R"(C:\proj)", true},
        {R"(C:\proj\)", R"(C:\proj)", true},
        {"C:/proj/src", R"(C:\proj)", true},             // both separators count
        {R"(C:\proj2)", R"(C:\proj)", false},            // not a text prefix test
        {R"(C:\pro)", R"(C:\proj)", false},
        {R"(D:\proj)", R"(C:\proj)", false},
        {R"(C:\Proj)", R"(C:\proj)", false},             // the letter case as stored
        {R"(\\?\C:\proj\x)", R"(\\?\C:\proj)", true},
        {R"(C:\proj\x)", R"(\\?\C:\proj)", false},       // different prefixes
        {R"(\\srv\share\proj\x)", R"(\\srv\share\proj)", true},
        {R"(\\srv\other\proj)", R"(\\srv\share\proj)", false},
        {R"(C:\proj\x)", R"(C:\)", true},
    };
    const auto& rules = windows_path_rules();
    for (const auto& c : cases) EXPECT_EQ(rules.starts_with(c.path, c.prefix), c.inside) << c.path << " in " << c.prefix;
}

TEST(WindowsPathRules, PrefixOf) {
    // The prefix ends before the root. It is the drive, the UNC server and share, the \\?\UNC
    // server and share, or the first component after \\.\; a path rooted without a drive has an
    // empty prefix.
    EXPECT_EQ(WindowsPathRules::prefix_of(R"(C:\x)"), "C:");
    EXPECT_EQ(WindowsPathRules::prefix_of(R"(\\srv\share\x)"), R"(\\srv\share)");
    EXPECT_EQ(WindowsPathRules::prefix_of(R"(\\?\UNC\srv\share\x)"), R"(\\?\UNC\srv\share)");
    EXPECT_EQ(WindowsPathRules::prefix_of(R"(\\?\C:\x)"), R"(\\?\C:)");
    EXPECT_EQ(WindowsPathRules::prefix_of(R"(\\.\pipe\x)"), R"(\\.\pipe)");
    EXPECT_EQ(WindowsPathRules::prefix_of(R"(\x)"), "");
    EXPECT_TRUE(windows_path_rules().is_separator('\\'));
    EXPECT_TRUE(windows_path_rules().is_separator('/'));
}

TEST(PosixPathRules, FullJoinAndPrefix) {
    const auto& rules = posix_path_rules();
    EXPECT_TRUE(rules.is_full("/work"));
    EXPECT_FALSE(rules.is_full("work"));
    // The POSIX rules treat a backslash as an ordinary character, so C:\work is only a relative
    // name here.
    EXPECT_FALSE(rules.is_full(R"(C:\work)"));
    EXPECT_FALSE(rules.is_full(""));
    EXPECT_FALSE(rules.is_separator('\\'));

    const JoinCase joins[] = {
        {"/work/p", "build", "/work/p/build"},
        {"/work/p/", "build", "/work/p/build"},
        {"/work/p", "/etc", "/etc"},
        {"/", "x", "/x"},
        {"/home", "", "/home/"},
    };
    for (const auto& c : joins) EXPECT_EQ(rules.join(c.base, c.text), c.joined) << c.base << " + " << c.text;

    const PrefixCase prefixes[] = {
        {"/work/project", "/work/project", true},
        {"/work/project/src", "/work/project", true},
        {"/work/project/", "/work/project", true},
        {"/work/project2", "/work/project", false},
        {"/work", "/work/project", false},
        {"/anything", "/", true},
        {"work/project", "/work/project", false},
    };
    for (const auto& c : prefixes) EXPECT_EQ(rules.starts_with(c.path, c.prefix), c.inside) << c.path << " in " << c.prefix;
    // Compares addresses: native_path_rules() returns the very same rules object.
    EXPECT_EQ(&native_path_rules(), &posix_path_rules());
}

TEST(PosixPathRules, CanonicalFormAndFolderTestReadTheFileSystem) {
    // mkdtemp replaces XXXXXX in place, so pattern then names the new folder.
    char pattern[] = "/tmp/vanto-paths-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // root is made canonical first, so the expected paths built from it can match what
    // rules.canonical returns.
    fs::path root = fs::canonical(pattern);
    fs::create_directories(root / "real" / "sub");
    fs::create_directory_symlink(root / "real", root / "link");
    std::ofstream(root / "file.txt") << "x";

    const auto& rules = posix_path_rules();
    // canonical() follows the link and folds ".." and ".", so link/sub/.. ends at real, not at
    // link.
    EXPECT_EQ(rules.canonical((root / "link" / "sub" / ".." / ".").string()).value(), (root / "real").string());
    auto missing = rules.canonical((root / "missing").string());
    ASSERT_FALSE(missing.ok());
    // The error is the system's message for a missing file.
    EXPECT_EQ(missing.error(), "No such file or directory");

    EXPECT_TRUE(rules.is_folder((root / "real").string()));
    EXPECT_TRUE(rules.is_folder((root / "link").string()));  // links followed
    EXPECT_FALSE(rules.is_folder((root / "file.txt").string()));
    EXPECT_FALSE(rules.is_folder((root / "missing").string()));

    fs::remove_all(root);
}

TEST(WindowsCommandLine, CommandGoesVerbatimInsideTheOuterQuotes) {
    // No character is escaped: inner quotes, &, %PATH%, ^ and backslashes all appear unchanged
    // between the outer quotes.
    EXPECT_EQ(windows_command_line("dir"), R"("cmd.exe" /d /s /c "dir")");
    EXPECT_EQ(windows_command_line(R"(echo "quoted word" & type "a b.txt")"),
              R"("cmd.exe" /d /s /c "echo "quoted word" & type "a b.txt"")");
    EXPECT_EQ(windows_command_line(R"(echo %PATH% ^& \"x\")"), R"("cmd.exe" /d /s /c "echo %PATH% ^& \"x\"")");
    // windows_command_tail gives the same text without the leading quoted "cmd.exe".
    EXPECT_EQ(windows_command_tail("ver"), R"(/d /s /c "ver")");
}

}  // namespace
}  // namespace vanto_ai::os
