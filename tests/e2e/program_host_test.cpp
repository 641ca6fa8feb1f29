// The real vanto-ai as the application host: downloads never take the place
// of a file that was there (main window and sign-in window, with and without
// the desktop's Downloads setting), are numbered once, are saved under long
// names shortened to fit, and one that can't be saved is reported in a line; page calls are dispatched in the order the
// pages sent them, a foreign frame can't put its blob: page in the main
// window, the program ends once no window is left on the screen, and a second
// start hands over to the first.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "fixtures/devservice/devservice.h"
#include "program_harness.h"
#include "support/paths.h"
#include "x11_person.h"

namespace vanto_ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
namespace fs = std::filesystem;

std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Every file under `folder`, relative to it.
std::set<std::string> files_under(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_directory()) out.insert(fs::relative(it->path(), folder).string());
    }
    return out;
}

// A home as make_program_home makes it, optionally without the desktop's
// Downloads setting or folder, holding the person's own files.
struct DownloadCase {
    const char* name;
    bool user_dirs;       // ~/.config/user-dirs.dirs names ~/Downloads
    bool downloads_folder;  // ~/Downloads exists before the start
    std::vector<std::string> originals;  // the person's files, relative to the home
    std::string saved_as;                // where the download must land, relative to the home
};

testing::ProgramHome download_home(const DownloadCase& c, size_t index) {
    auto home = testing::make_program_home(test_name() + "-" + std::to_string(index));
    if (!c.user_dirs) fs::remove(home.config / "user-dirs.dirs");
    if (!c.downloads_folder) fs::remove_all(home.downloads);
    for (const auto& original : c.originals) write_file(home.home / original, "the person's own " + original + "\n");
    return home;
}

// The download landed where it should, with the served bytes; every file of
// the person's is there byte for byte; nothing else was left in Downloads.
void check_download(const DownloadCase& c, const testing::ProgramHome& home, const std::string& served,
                    const testing::ProgramProcess& program) {
    const fs::path saved = home.home / c.saved_as;
    EXPECT_TRUE(eventually([&] { return read_file(saved) == served; }, 60s))
        << c.name << ": nothing complete at " << saved << "\n" << program.output();
    for (const auto& original : c.originals)
        EXPECT_EQ(read_file(home.home / original), "the person's own " + original + "\n")
            << c.name << ": " << original << " was changed or removed";
    std::set<std::string> expected{fs::relative(saved, home.downloads).string()};
    for (const auto& original : c.originals) {
        const fs::path at = home.home / original;
        if (at.parent_path() == home.downloads) expected.insert(at.filename().string());
    }
    EXPECT_TRUE(eventually([&] { return files_under(home.downloads) == expected; }, 10s)) << c.name;
    EXPECT_EQ(files_under(home.downloads), expected) << c.name << ": no working file or placeholder is left";
}

TEST(ProgramHost, MainWindowDownloadsNeverTakeThePlaceOfAFile) {
    const std::vector<DownloadCase> cases = {
        {"no Downloads setting or folder: ~/Downloads is made, ~/notes.txt stays", false, false, {"notes.txt"},
         "Downloads/notes.txt"},
        {"no Downloads setting, the folder holds notes.txt", false, true, {"notes.txt", "Downloads/notes.txt"},
         "Downloads/notes (2).txt"},
        {"the web view's working names beside notes.txt are the person's", true, true,
         {"Downloads/notes.txt.wkdownload", "Downloads/notes.txt.wkdownload~"}, "Downloads/notes (2).txt"},
        // Numbered once, by the shell: never "notes (2) (2).txt".
        {"notes.txt and a leftover working file of notes (2).txt", true, true,
         {"Downloads/notes.txt", "Downloads/notes (2).txt.wkdownload"}, "Downloads/notes (3).txt"},
    };
    const std::string served = read_file(testing::source_dir() / "tests/fixtures/devservice/pages/program/report.pdf");
    ASSERT_FALSE(served.empty());
    for (size_t i = 0; i < cases.size(); ++i) {
        const DownloadCase& c = cases[i];
        devservice::Options options;
        options.root_page = "program/download.html";
        devservice::DevService service(options);
        ASSERT_TRUE(service.start().ok());
        auto home = download_home(c, i);
        testing::ProgramProcess program(home, testing::devservice_env(service));
        ASSERT_TRUE(program.started());
        check_download(c, home, served, program);
    }
}

// A pages folder of the test's own: report.pdf, and a page that downloads it
// once under each of `names`, one after another.
fs::path download_pages(const std::string& name, const std::vector<std::string>& names) {
    const fs::path pages = testing::test_output_dir() / "download-pages" / name;
    fs::remove_all(pages);
    fs::create_directories(pages);
    fs::copy_file(testing::source_dir() / "tests/fixtures/devservice/pages/program/report.pdf", pages / "report.pdf");
    std::string page = "<!doctype html><meta charset=\"utf-8\"><title>Downloads</title><body><script>\n"
                       "var names = " + json(names).dump() + ";\n"
                       "names.forEach(function (name, i) {\n"
                       "  setTimeout(function () {\n"
                       "    var a = document.createElement('a');\n"
                       "    a.href = '/pages/report.pdf';\n"
                       "    a.download = name;\n"
                       "    document.body.appendChild(a);\n"
                       "    a.click();\n"
                       "  }, 1500 * i);\n"
                       "});\n"
                       "</script></body>";
    write_file(pages / "download.html", page);
    return pages;
}

std::string repeated(char c, size_t n) { return std::string(n, c); }

// Names of 245, 255 and 300 bytes: the web view's working file (and the
// file itself, over 255 bytes) can't be made under them, and each download
// was cancelled without a word. Each is saved under its name shortened at the
// end of its stem, extension kept, with its bytes.
TEST(ProgramHost, LongSuggestedNamesAreShortenedAndSaved) {
    const std::vector<std::string> names = {repeated('a', 241) + ".txt", repeated('b', 251) + ".pdf",
                                            repeated('c', 238) + "\xC3\xA9\xC3\xA9" + repeated('c', 54) + ".zip"};
    const std::vector<std::string> saved = {repeated('a', 239) + ".txt", repeated('b', 239) + ".pdf",
                                            repeated('c', 238) + ".zip"};  // never half an "é"
    devservice::Options options;
    options.pages_dir = download_pages(test_name(), names).string();
    options.root_page = "download.html";
    devservice::DevService service(options);
    ASSERT_TRUE(service.start().ok());
    auto home = testing::make_program_home(test_name());
    testing::ProgramProcess program(home, testing::devservice_env(service));
    ASSERT_TRUE(program.started());
    const std::string served = read_file(fs::path(options.pages_dir) / "report.pdf");
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(eventually([&] { return read_file(home.downloads / saved[i]) == served; }, 60s))
            << names[i].size() << " bytes: nothing complete at " << saved[i].substr(0, 12) << "... ("
            << saved[i].size() << " bytes)\n"
            << program.output();
    }
    std::set<std::string> expected(saved.begin(), saved.end());
    EXPECT_TRUE(eventually([&] { return files_under(home.downloads) == expected; }, 10s))
        << "no working file is left, nothing else is made";
    EXPECT_EQ(program.output().find("couldn't be saved"), std::string::npos) << program.output();
}

// Makes a folder unwritable even for root (the tests run as root): the
// immutable attribute, taken off again when the object goes.
class ImmutableFolder {
public:
    explicit ImmutableFolder(const fs::path& folder) : folder_(folder) { ok_ = set(true); }
    ~ImmutableFolder() {
        if (ok_) set(false);
    }
    bool ok() const { return ok_; }

private:
    bool set(bool on) {
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }
    fs::path folder_;
    bool ok_ = false;
};

// A Downloads folder that can't be written: the download is not saved, and
// one line says which address and why, even without VANTO_AI_LOG.
TEST(ProgramHost, ADownloadThatCantBeSavedPrintsOneLine) {
    devservice::Options options;
    options.root_page = "program/download.html";
    devservice::DevService service(options);
    ASSERT_TRUE(service.start().ok());
    auto home = testing::make_program_home(test_name());
    ImmutableFolder locked(home.downloads);
    if (!locked.ok()) GTEST_SKIP() << "the file system here has no immutable attribute";
    auto env = testing::devservice_env(service);
    env["VANTO_AI_LOG"] = std::nullopt;
    testing::ProgramProcess program(home, env);
    ASSERT_TRUE(program.started());
    const std::string url = service.base_url() + "pages/program/report.pdf";
    const std::string line = "[vanto-ai] the download of " + url + " couldn't be saved: " +
                             (home.downloads / "notes.txt").string() + " can't be made: Operation not permitted\n";
    EXPECT_TRUE(eventually([&] { return program.output().find(line) != std::string::npos; }, 60s))
        << program.output();
    std::this_thread::sleep_for(3s);
    const std::string output = program.output();
    size_t count = 0;
    for (size_t at = output.find("couldn't be saved"); at != std::string::npos;
         at = output.find("couldn't be saved", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << "one line for the one download:\n" << output;
    EXPECT_TRUE(files_under(home.downloads).empty());
}

TEST(ProgramHost, SignInWindowDownloadsNeverTakeThePlaceOfAFile) {
    const std::vector<DownloadCase> cases = {
        {"the Downloads setting, the folder holds report.bin", true, true, {"Downloads/report.bin"},
         "Downloads/report (2).bin"},
        {"no Downloads setting or folder: ~/Downloads is made, ~/report.bin stays", false, false, {"report.bin"},
         "Downloads/report.bin"},
    };
    const std::string served = read_file(testing::source_dir() / "tests/fixtures/devservice/pages/browser/report.bin");
    ASSERT_FALSE(served.empty());
    for (size_t i = 0; i < cases.size(); ++i) {
        const DownloadCase& c = cases[i];
        devservice::Options options;
        options.control_api = true;
        options.root_page = "signin/web.html";
        devservice::DevService service(options);
        ASSERT_TRUE(service.start().ok());
        // The start page sends the sign-in window to a file it can't show: a download.
        devservice::StartPage page;
        page.delay = 500ms;
        service.set_start_page(page);
        service.set_start_redirect(service.base_url() + "pages/browser/report.bin");
        auto home = download_home(c, i);
        testing::ProgramProcess program(home, testing::devservice_env(service));
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(eventually([&] { return !service.requests_to(devservice::Endpoint::AuthStart).empty(); }, 60s))
            << c.name << ": no sign-in window\n" << program.output();
        check_download(c, home, served, program);
    }
}

TEST(ProgramHost, PageCallsAreDispatchedInTheOrderTheyCame) {
    devservice::Options options;
    options.root_page = "program/order.html";
    devservice::DevService service(options);
    ASSERT_TRUE(service.start().ok());
    auto home = testing::make_program_home(test_name());
    testing::ProgramProcess program(home, testing::devservice_env(service));
    ASSERT_TRUE(program.started());
    auto order = testing::wait_page_report(service, "order", 180s);
    ASSERT_TRUE(order) << program.output() << testing::page_report(service, "error").value_or(json()).dump();
    EXPECT_EQ((*order)["failed"], json::array()) << order->dump().substr(0, 2000);
    EXPECT_EQ((*order)["wrong"], json::array())
        << "two mode changes sent back to back end in the second, in each of " << (*order)["rounds"] << " rounds: "
        << (*order)["wrong"].dump().substr(0, 2000);
    EXPECT_EQ((*order)["overtaken"], json::array())
        << "a state read never overtakes the mode change padded with 8 MB before it: " << (*order)["overtaken"].dump();
}

TEST(ProgramHost, AForeignFrameCannotPutItsBlobPageInTheMainWindow) {
    devservice::Options options;
    options.root_page = "program/blob.html";
    devservice::DevService service(options);
    ASSERT_TRUE(service.start().ok());
    auto home = testing::make_program_home(test_name());
    testing::ProgramProcess program(home, testing::devservice_env(service));
    ASSERT_TRUE(program.started());
    X11Person x;
    ASSERT_TRUE(x.ok());
    XWindowId main = x.wait_for("Vanto AI", 60s);
    ASSERT_NE(main, 0u) << program.output();
    auto ready = testing::wait_page_report(service, "blob-ready");
    ASSERT_TRUE(ready) << program.output();
    EXPECT_EQ((*ready)["origin"], "http://localhost:" + std::to_string(service.port())) << "a frame of another origin";

    // One real click in the frame gives it the activation it needs to send the window elsewhere.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(x.click(main, 640, 420));
    auto clicked = testing::wait_page_report(service, "blob-clicked");
    ASSERT_TRUE(clicked) << "the click reached the frame";
    EXPECT_EQ((*clicked)["url"].get<std::string>().rfind("blob:http://localhost:", 0), 0u) << *clicked;

    auto top = testing::wait_page_report(service, "blob-top", 30s);
    testing::save_screenshot(main, "program-host-blob");
    ASSERT_TRUE(top) << "the web app's page was replaced";
    EXPECT_EQ((*top)["href"], service.base_url());
    EXPECT_FALSE(testing::page_report(service, "blob-shown")) << "the frame's blob: page never loaded";
    EXPECT_TRUE(home.links().empty()) << "a blob: address is never handed to the desktop";
}

TEST(ProgramHost, NothingRunsOnOnceNoWindowIsOnTheScreen) {
    devservice::Options options;
    options.control_api = true;
    devservice::DevService service(options);
    ASSERT_TRUE(service.start().ok());
    devservice::Account account;
    account.token = "e2e-host-token-1";
    service.add_account(account);
    auto home = testing::make_program_home(test_name());
    home.write_token(account.token);
    const fs::path never = home.home / "never-ran.txt", later = home.home / "later-ran.txt";
    const std::string waiting = "3f0c1a2b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    service.add_call({{"id", waiting},
                      {"vanto", {{"id", 7}, {"title", "Lingering test"}}},
                      {"name", "run_command"},
                      {"arguments", {{"command", "echo ran > '" + never.string() + "'"}}},
                      {"mode", "manual"},
                      {"status", "pending"}});
    testing::ProgramProcess program(home, testing::devservice_env(service));
    ASSERT_TRUE(program.started());
    X11Person x;
    ASSERT_TRUE(x.ok());
    XWindowId main = x.wait_for("Vanto AI", 60s);
    ASSERT_NE(main, 0u) << program.output();
    XWindowId approval = testing::wait_for_window_utf8("Approve a step \xE2\x80\x94 Vanto AI", 60s);
    ASSERT_NE(approval, 0u) << program.output();
    ASSERT_TRUE(eventually([&] { return x.viewable(approval); }));

    // The main window goes; the approval window on the screen still keeps the program.
    x.request_close(main);
    ASSERT_TRUE(eventually([&] { return x.find("Vanto AI") == 0; }));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(program.running()) << "a window is still on the screen";
    EXPECT_TRUE(x.viewable(approval));

    // A step that needs no approval waits behind the shown one.
    service.add_call({{"id", "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d"},
                      {"vanto", {{"id", 7}, {"title", "Lingering test"}}},
                      {"name", "run_command"},
                      {"arguments", {{"command", "echo ran > '" + later.string() + "'"}}},
                      {"mode", "auto"},
                      {"status", "pending"}});

    // Closing the approval window hides it: nothing is left on the screen, so the program ends.
    x.request_close(approval);
    EXPECT_EQ(program.wait_exit(30s), 0) << "the program ended\n" << program.output();
    EXPECT_TRUE(eventually([&] { return !service.results().empty(); }, 5s));
    ASSERT_EQ(service.results().size(), 1u) << "only the waiting step was answered";
    EXPECT_EQ(service.results()[0].call_id, waiting);
    EXPECT_EQ(service.results()[0].body["status"], "denied");
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(fs::exists(never));
    EXPECT_FALSE(fs::exists(later)) << "no step runs once no window is on the screen";
}

// What a start may change of a stored file: its bytes, its time or the file itself.
struct Stored {
    std::string bytes;
    timespec modified{};
    ino_t inode = 0;
    bool operator==(const Stored& o) const {
        return bytes == o.bytes && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               inode == o.inode;
    }
};
Stored stored(const fs::path& path) {
    Stored s;
    s.bytes = read_file(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        s.modified = st.st_mtim;
        s.inode = st.st_ino;
    }
    return s;
}

TEST(ProgramHost, ASecondStartHandsOverToTheFirst) {
    devservice::Options options;
    options.control_api = true;
    devservice::DevService service(options);
    ASSERT_TRUE(service.start().ok());
    devservice::Account account;
    account.token = "e2e-host-token-2";
    service.add_account(account);
    auto home = testing::make_program_home(test_name());
    home.write_token(account.token);
    write_file(home.data_dir / "settings.json", R"({"default_mode": "manual", "folders": {}})");

    testing::ProgramProcess first(home, testing::devservice_env(service));
    ASSERT_TRUE(first.started());
    X11Person x;
    ASSERT_TRUE(x.ok());
    XWindowId main = x.wait_for("Vanto AI", 60s);
    ASSERT_NE(main, 0u) << first.output();
    ASSERT_TRUE(eventually([&] { return !service.requests_to(devservice::Endpoint::Calls).empty(); }, 30s))
        << "the first program is up and syncing";
    const auto folder_before = files_under(home.data_dir);
    const Stored settings_before = stored(home.data_dir / "settings.json");
    const Stored token_before = stored(home.data_dir / "device-token");

    // Another program's window in front, with the focus.
    testing::CoverWindow cover;
    ASSERT_NE(cover.id(), 0u);
    ASSERT_TRUE(eventually(
        [&] { return testing::focused_window() == cover.id() && testing::stacked_above(cover.id(), main); }));

    testing::ProgramProcess second(home, testing::devservice_env(service));
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait_exit(60s), 0) << "the second start ends\n" << second.output();
    EXPECT_TRUE(
        eventually([&] { return testing::stacked_above(main, cover.id()) && testing::focused_window() == main; }))
        << "the first program's main window comes forward";
    EXPECT_TRUE(first.running());
    EXPECT_EQ(testing::windows_titled("Vanto AI"), std::vector<unsigned long>{main}) << "one main window";
    EXPECT_EQ(stored(home.data_dir / "settings.json"), settings_before) << "settings.json untouched";
    EXPECT_EQ(stored(home.data_dir / "device-token"), token_before) << "device-token untouched";
    EXPECT_EQ(files_under(home.data_dir), folder_before);
    testing::save_screenshot(0, "program-host-second-start");
}

}  // namespace
}  // namespace vanto_ai
