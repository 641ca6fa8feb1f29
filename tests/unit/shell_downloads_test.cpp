// The files the shell saves downloads in: made exclusively, beside anything
// already there (a file, a folder, a link to nowhere, the web view's working
// names), in the desktop's Downloads folder or ~/Downloads; and given back
// only while still empty and still the same file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/shell/downloads.h"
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
        {"a numbered name's working file",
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
        auto reserved = reserve_download_file(folder / c.wanted);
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

TEST_F(Downloads, TheFolderIsMadeWhenMissingAndAFailureIsNamed) {
    auto made = reserve_download_file(base_ / "Downloads" / "notes.txt");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->path, base_ / "Downloads" / "notes.txt");

    std::ofstream(base_ / "a-file") << "x";
    auto refused = reserve_download_file(base_ / "a-file" / "notes.txt");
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
        auto reserved = reserve_download_file(base_ / ("file-" + std::to_string(i)));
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
