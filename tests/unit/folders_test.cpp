// Known folders of the Linux profile, from the environment.
#include "platform/os/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "support/paths.h"

namespace vanto_ai::os {
namespace {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for one test and puts it back after.
class EnvOverride {
public:
    // Copies the old value into old_ before setenv or unsetenv run, since getenv's pointer may not
    // stay valid after they do. old_ stays nullopt when the variable was unset.
    EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    // Destructors run in reverse order of construction, so overrides nested on one name unwind
    // back to the value each one found.
    ~EnvOverride() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the string literals used here
    // do.
    const char* name_;
    std::optional<std::string> old_;
};

// XDG_CONFIG_HOME counts only when it is non-empty and absolute. Both "" and "relative/cfg" fall
// back to $HOME/.config, just as an unset variable does.
TEST(Folders, DataFolderBase) {
    EnvOverride home("HOME", "/home/someone");
    {
        EnvOverride xdg("XDG_CONFIG_HOME", "/cfg");
        EXPECT_EQ(config_base_dir().value(), fs::path("/cfg"));
        EXPECT_EQ(app_data_dir("ai.vanto.desktop").value(), fs::path("/cfg/ai.vanto.desktop"));
    }
    for (const char* ignored : {"", "relative/cfg"}) {
        EnvOverride xdg("XDG_CONFIG_HOME", std::string(ignored));
        EXPECT_EQ(config_base_dir().value(), fs::path("/home/someone/.config")) << ignored;
    }
    EnvOverride xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(config_base_dir().value(), fs::path("/home/someone/.config"));
    EXPECT_EQ(home_dir(), fs::path("/home/someone"));
}

// The path found depends on the account running the test, so only its presence is checked.
TEST(Folders, HomeFallsBackToThePasswordDatabase) {
    EnvOverride home("HOME", std::nullopt);
    auto dir = home_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_FALSE(dir->empty());
}

// downloads_dir reads user-dirs.dirs under the config base dir; with no such file it returns
// nullopt.
TEST(Folders, DownloadsFromUserDirs) {
    const auto cfg = vanto_ai::testing::test_output_dir() / "folders" / "cfg";
    fs::remove_all(cfg);
    fs::create_directories(cfg);
    EnvOverride home("HOME", "/home/p");
    EnvOverride xdg("XDG_CONFIG_HOME", cfg.string());
    EXPECT_EQ(downloads_dir(), std::nullopt) << "no user-dirs.dirs";

    // In these cases the value must be double-quoted and, after $HOME is expanded, absolute. The
    // key must match exactly, white space around the key and '=' is allowed, comments are skipped,
    // and a later XDG_DOWNLOAD_DIR line wins over an earlier one.
    struct {
        const char* file;
        std::optional<fs::path> dir;
    } cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", fs::path("/home/p/Downloads")},
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR = \"/data/dl\"\n", fs::path("/data/dl")},
        {"XDG_DOWNLOAD_DIR=\"$HOME/A b\"\nXDG_DOWNLOAD_DIR=\"$HOME/last\"\n", fs::path("/home/p/last")},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"relative\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", std::nullopt},
        {"XDG_DOWNLOAD_DIRX=\"/x\"\n", std::nullopt},
    };
    for (const auto& c : cases) {
        // trunc makes each case see only its own text. The temporary stream is flushed and closed
        // at the end of this statement, before downloads_dir reads the file.
        std::ofstream(cfg / "user-dirs.dirs", std::ios::trunc) << c.file;
        EXPECT_EQ(downloads_dir(), c.dir) << c.file;
    }
}

}  // namespace
}  // namespace vanto_ai::os
