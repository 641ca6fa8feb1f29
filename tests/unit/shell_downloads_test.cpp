// The files the shell saves downloads in: named once, here (cleaned, fitted
// to the 255-byte name limit with the web view's working names, numbered),
// made exclusively beside anything already there (a file, a folder, a link to
// nowhere, the web view's working names), in the desktop's Downloads folder
// or ~/Downloads; given back only while still empty and still the same file;
// and the line printed when one can't be saved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/shell/downloads.h"
#include "platform/text/utf8.h"
#include "support/paths.h"

namespace vanto_ai::shell {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Downloads : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = testing::test_output_dir() / "shell-downloads" /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(base_);
        fs::create_directories(base_);
    }
    fs::path base_;
};

TEST_F(Downloads, ReservedFilesNeverTakeThePlaceOfAnything) {
    enum class Kind { File, Folder, DanglingLink };
    struct Entry {
        const char* name;
        Kind kind;
    };
    struct Case {
        const char* fault;
        std::vector<Entry> there;
        const char* wanted;
        const char* reserved;
    };
    const std::vector<Case> cases = {
        {"an empty folder", {}, "notes.txt", "notes.txt"},
        {"a file of that name", {{"notes.txt", Kind::File}}, "notes.txt", "notes (2).txt"},
        {"numbered names taken too",
         {{"notes.txt", Kind::File}, {"notes (2).txt", Kind::File}},
         "notes.txt",
         "notes (3).txt"},
        {"a folder of that name", {{"notes.txt", Kind::Folder}}, "notes.txt", "notes (2).txt"},
        {"a link to nowhere, which a write would follow", {{"notes.txt", Kind::DanglingLink}}, "notes.txt",
         "notes (2).txt"},
        {"the web view's working file", {{"notes.txt.wkdownload", Kind::File}}, "notes.txt", "notes (2).txt"},
        {"the backup of the web view's working file", {{"notes.txt.wkdownload~", Kind::File}}, "notes.txt",
         "notes (2).txt"},
        {"a numbered name's working file, numbered once and not again",
         {{"notes.txt", Kind::File}, {"notes (2).txt.wkdownload", Kind::File}},
         "notes.txt",
         "notes (3).txt"},
        {"a name without an extension", {{"README", Kind::File}}, "README", "README (2)"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const fs::path folder = base_ / std::to_string(i);
        fs::create_directories(folder);
        for (const auto& e : c.there) {
            const fs::path at = folder / e.name;
            if (e.kind == Kind::File) std::ofstream(at) << "the person's own " << e.name;
            if (e.kind == Kind::Folder) fs::create_directory(at);
            if (e.kind == Kind::DanglingLink) fs::create_symlink(base_ / "nowhere" / e.name, at);
        }
        auto reserved = reserve_download_file(folder, c.wanted);
        ASSERT_TRUE(reserved.ok()) << c.fault << ": " << reserved.error();
        EXPECT_EQ(reserved->path, folder / c.reserved) << c.fault;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(reserved->path))) << c.fault;
        EXPECT_EQ(fs::file_size(reserved->path), 0u) << c.fault;
        for (const auto& e : c.there) {
            const fs::path at = folder / e.name;
            if (e.kind == Kind::File) {
                EXPECT_EQ(read_file(at), "the person's own " + std::string(e.name)) << c.fault;
            }
            if (e.kind == Kind::Folder) {
                EXPECT_TRUE(fs::is_directory(at)) << c.fault;
            }
            if (e.kind == Kind::DanglingLink) {
                EXPECT_TRUE(fs::is_symlink(at)) << c.fault;
                EXPECT_FALSE(fs::exists(base_ / "nowhere")) << c.fault << ": nothing was made through the link";
            }
        }
    }
}

// Takes a name as a download would, by reserving it and writing the file.
std::string take(const fs::path& folder, std::string_view suggested) {
    auto reserved = reserve_download_file(folder, suggested);
    EXPECT_TRUE(reserved.ok()) << suggested << ": " << reserved.error();
    if (!reserved.ok()) return "";
    EXPECT_EQ(reserved->path.parent_path(), folder) << suggested;
    std::ofstream(reserved->path) << "x";
    return reserved->path.filename().string();
}

TEST_F(Downloads, NamesAreMadeUnique) {
    struct Case {
        const char* name;
        std::vector<const char*> given;  // the first, second, third... download of that name
    };
    const Case cases[] = {
        {"report.pdf", {"report.pdf", "report (2).pdf", "report (3).pdf"}},
        {"archive.tar.gz", {"archive.tar.gz", "archive.tar (2).gz"}},
        {"README", {"README", "README (2)", "README (3)"}},
        {"notes.", {"notes.", "notes (2)."}},
        {"a b.c d.txt", {"a b.c d.txt", "a b.c d (2).txt"}},
    };
    for (const auto& c : cases)
        for (const char* expected : c.given) EXPECT_EQ(take(base_, c.name), expected) << c.name;
}

TEST_F(Downloads, SuggestedNamesStayPlainFilesInTheFolder) {
    struct Case {
        std::string name;
        const char* first;
        const char* second;
    };
    const Case cases[] = {
        {"../../etc/passwd", "passwd", "passwd (2)"},
        {"a/b\\c", "c", "c (2)"},
        {"..\\..\\Windows\\win.ini", "win.ini", "win (2).ini"},
        {"/etc/shadow", "shadow", "shadow (2)"},
        // A download never makes a hidden file.
        {".bashrc", "bashrc", "bashrc (2)"},
        {"...profile.txt", "profile.txt", "profile (2).txt"},
        {"dir/.ssh", "ssh", "ssh (2)"},
        // Nothing usable left: the fallback name.
        {"", "download", "download (2)"},
        {"..", "download (3)", "download (4)"},
        {".", "download (5)", "download (6)"},
        {"a/", "download (7)", "download (8)"},
        {std::string("bad\xff\xfe.bin"), "download (9)", "download (10)"},
        {std::string("cut\0here", 8), "download (11)", "download (12)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(take(base_, c.name), c.first) << c.name;
        EXPECT_EQ(take(base_, c.name), c.second) << c.name;
    }
    for (const auto& entry : fs::directory_iterator(base_))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    // The rule for a name whose only dot starts it: no extension.
    EXPECT_EQ(numbered_download_name(".env", 2), ".env (2)");
}

std::string repeat(std::string_view unit, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// A name too long for the file system with the web view's working suffix is
// shortened at the end of its stem, on a character boundary, and keeps its
// extension; so are its numbered forms. Without the shortening the working
// file (or the file itself) can't be made, and the download is lost.
TEST_F(Downloads, LongNamesAreShortenedToFitWithTheWebViewsWorkingNames) {
    struct Case {
        const char* what;
        std::string suggested;
        std::string kept_start;  // the shortened name starts with it
        std::string extension;   // and ends with it
    };
    const std::vector<Case> cases = {
        {"245 bytes", repeat("a", 241) + ".txt", repeat("a", 239), ".txt"},
        {"255 bytes", repeat("b", 251) + ".pdf", repeat("b", 239), ".pdf"},
        {"300 bytes", repeat("c", 296) + ".zip", repeat("c", 239), ".zip"},
        {"two-byte characters across the cut", "xy" + repeat("\xC3\xA9", 150) + ".txt", "xy" + repeat("\xC3\xA9", 118),
         ".txt"},
        {"four-byte characters across the cut", repeat("\xF0\x9D\x84\x9E", 70) + ".mid",
         repeat("\xF0\x9D\x84\x9E", 59), ".mid"},
        {"no extension", repeat("d", 300), repeat("d", 243), ""},
        {"an extension that leaves no room: cut as a whole", "e." + repeat("f", 298), "e." + repeat("f", 241), ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const fs::path folder = base_ / std::to_string(i);
        fs::create_directories(folder);
        const std::string name = download_file_name(c.suggested);
        EXPECT_TRUE(text::is_valid_utf8(name)) << c.what;
        EXPECT_LE(name.size() + kWorkingSuffixMax, kDownloadNameMax) << c.what;
        EXPECT_EQ(name.rfind(c.kept_start, 0), 0u) << c.what << ": " << name;
        EXPECT_TRUE(name.ends_with(c.extension)) << c.what << ": " << name;
        EXPECT_EQ(name.size(), c.kept_start.size() + c.extension.size()) << c.what << ": as long as it may be";
        // The file, its numbered forms and every working name beside them can be made.
        for (int round = 0; round < 3; ++round) {
            auto reserved = reserve_download_file(folder, c.suggested);
            ASSERT_TRUE(reserved.ok()) << c.what << ": " << reserved.error();
            const std::string made = reserved->path.filename().string();
            EXPECT_EQ(made, round == 0 ? name : numbered_download_name(name, round + 1)) << c.what;
            EXPECT_TRUE(text::is_valid_utf8(made)) << c.what;
            for (const char* suffix : {".wkdownload", ".wkdownload~"}) {
                std::ofstream working(reserved->path.string() + suffix);
                EXPECT_TRUE(working.good()) << c.what << ": " << made << suffix << " can't be made";
            }
            std::ofstream(reserved->path) << "x";
        }
    }
    // A short name is left as it is; a smaller limit of the file system is kept as well.
    EXPECT_EQ(download_file_name("report.pdf"), "report.pdf");
    EXPECT_EQ(download_file_name(repeat("g", 200) + ".txt", 143), repeat("g", 127) + ".txt");
    EXPECT_EQ(numbered_download_name(repeat("g", 127) + ".txt", 12, 143), repeat("g", 122) + " (12).txt");
}

TEST_F(Downloads, TheLineForADownloadThatCantBeSavedIsEscaped) {
    struct Case {
        std::string url;
        std::string reason;
        std::string line;
    };
    const Case cases[] = {
        {"https://app.vanto.ai/files/1", "/home/p/Downloads/a.txt can't be made: Permission denied",
         "[vanto-ai] the download of https://app.vanto.ai/files/1 couldn't be saved: /home/p/Downloads/a.txt can't be "
         "made: Permission denied\n"},
        // What the page and its server chose can't start a line of its own or steer the terminal.
        {"data:text/plain,x\n[vanto-ai] forged", std::string("/d/a\x1b[2J\0b", 10),
         "[vanto-ai] the download of data:text/plain,x\\n[vanto-ai] forged couldn't be saved: /d/a\\x1B[2J\\x00b\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(unsaved_download_line(c.url, c.reason), c.line) << c.url;
}

TEST_F(Downloads, TheFolderIsMadeWhenMissingAndAFailureIsNamed) {
    auto made = reserve_download_file(base_ / "Downloads", "notes.txt");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->path, base_ / "Downloads" / "notes.txt");

    std::ofstream(base_ / "a-file") << "x";
    auto refused = reserve_download_file(base_ / "a-file", "notes.txt");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find((base_ / "a-file").string()), std::string::npos) << refused.error();
}

TEST_F(Downloads, OnlyTheReservedEmptyFileIsGivenBack) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> then;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"left empty", [](const fs::path&) {}, true},
        {"written to", [](const fs::path& p) { std::ofstream(p) << "downloaded"; }, false},
        {"replaced by another empty file",
         [](const fs::path& p) {
             // Made while the reserved one still exists, so it is another file.
             const fs::path other = p.string() + ".other";
             std::ofstream(other).flush();
             fs::rename(other, p);
         },
         false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto reserved = reserve_download_file(base_, "file-" + std::to_string(i));
        ASSERT_TRUE(reserved.ok());
        cases[i].then(reserved->path);
        release_download_file(*reserved);
        EXPECT_EQ(fs::exists(reserved->path), !cases[i].removed) << cases[i].what;
    }
}

TEST(DownloadsFolder, TheDesktopSettingElseDownloadsInTheHome) {
    const fs::path base = testing::test_output_dir() / "shell-downloads-folder";
    fs::remove_all(base);
    fs::create_directories(base / "config");
    const char* home = std::getenv("HOME");
    const std::string saved_home = home ? home : "";
    setenv("HOME", (base / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);

    EXPECT_EQ(downloads_folder(), base / "home" / "Downloads") << "no user-dirs.dirs";
    std::ofstream(base / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    EXPECT_EQ(downloads_folder(), base / "home" / "Fetched");
    EXPECT_FALSE(fs::exists(base / "home")) << "nothing is made by the look-up";

    unsetenv("XDG_CONFIG_HOME");
    if (home) setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace vanto_ai::shell
