// label: tsan
// The Agent's operations: settings file, busy rule, status, sync window,
// diagnostics and the token file.
#include "agent/agent.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/protect.h"
#include "support/paths.h"

namespace vanto_ai::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test an empty folder under the output folder, named after the test. Leftovers from
// earlier runs are removed so that file listings and modes start clean.
fs::path fresh_dir(const std::string& name) {
    auto dir = vanto_ai::testing::test_output_dir() / "agent" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Binary mode and truncation make the file hold exactly `bytes`, with no newline translation;
// inputs with NULs or invalid UTF-8 rely on that.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Reads the whole file as raw bytes; a missing file yields an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// While alive, no file of this process may grow beyond `bytes` (writes fail
// with EFBIG instead of raising SIGXFSZ): a full disk that strikes mid-write.
class FileSizeLimit {
public:
    // Ignoring SIGXFSZ first turns an over-limit write into an EFBIG failure instead of killing
    // the test process. Only the soft limit is lowered, and the old values are kept for the
    // destructor.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    // Restoring on scope exit lets later writes in the same test, such as the retried save,
    // succeed.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

// Sorted so the result can be compared with an expected list regardless of directory order; used
// to show that no temporary file was left beside the target.
std::vector<std::string> file_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class AgentTest : public ::testing::Test {
protected:
    // Each test gets its own folder and an in-memory key store set as the process default, so
    // token sealing needs no system keyring. The Agent is built with an empty shell handle, the
    // channel's sending end and the manual clock. The receiver is kept so tests can read what the
    // Agent sent, and VANTO_AI_LOG is cleared so diagnostics start quiet.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fresh_dir(info->name());
        keys_ = std::make_shared<os::MemoryKeyStore>();
        os::set_default_key_store(keys_);
        auto [tx, rx] = make_channel<AgentMessage>();
        rx_ = std::move(rx);
        agent_ = std::make_unique<Agent>(shell::AppHandle(), std::move(tx), nullptr, dir_, AgentInner{}, clock_);
        unsetenv("VANTO_AI_LOG");
    }
    // Removes the default key store so it does not outlive the fixture, and clears the variable a
    // test may have set.
    void TearDown() override {
        os::set_default_key_store(nullptr);
        unsetenv("VANTO_AI_LOG");
    }

    fs::path dir_;
    std::shared_ptr<os::MemoryKeyStore> keys_;
    // Time moves only when a test sets or advances it, which makes the busy and sync-window checks
    // exact.
    runtime::ManualClock clock_;
    Receiver<AgentMessage> rx_;
    std::unique_ptr<Agent> agent_;
};

// Any unreadable part makes the whole file fall back to defaults (Auto, no folders), never to a
// partial result. Causes include a mode spelled with a capital, text that is not UTF-8, and an
// empty file.
TEST_F(AgentTest, SettingsFileFallsBackToDefaults) {
    struct {
        const char* what;
        const char* text;  // nullptr: no file
        Mode mode;
        std::size_t folders;
    } cases[] = {
        {"missing", nullptr, Mode::Auto, 0},
        {"mode only", R"({"default_mode": "manual"})", Mode::Manual, 0},
        {"good", R"({"default_mode": "chat", "folders": {"3": "/p"}})", Mode::Chat, 1},
        {"bad mode drops good folders", R"({"default_mode": "Manual", "folders": {"3": "/p"}})", Mode::Auto, 0},
        {"not UTF-8", "{\"folders\": {\"3\": \"/\xfe\"}}", Mode::Auto, 0},
        {"empty", "", Mode::Auto, 0},
    };
    for (const auto& c : cases) {
        // Removed first so the "missing" case, and every later case, sees only its own text.
        fs::remove(dir_ / "settings.json");
        if (c.text) write_file(dir_ / "settings.json", c.text);
        const Settings s = read_settings_file(dir_);
        EXPECT_EQ(s.default_mode, c.mode) << c.what;
        EXPECT_EQ(s.folders.size(), c.folders) << c.what;
    }
}

// Mode and folders come from the settings and the token from the argument; per-vanto modes and the
// sync window start empty.
TEST_F(AgentTest, StartStateFromSettings) {
    write_file(dir_ / "settings.json", R"({"default_mode": "chat", "folders": {"9": "/nine"}})");
    const AgentInner in = make_agent_inner(read_settings_file(dir_), std::string("tok"));
    EXPECT_EQ(in.default_mode, Mode::Chat);
    EXPECT_EQ(in.folders.at(9), fs::path("/nine"));
    EXPECT_EQ(in.token, "tok");
    EXPECT_TRUE(in.modes.empty());
    EXPECT_FALSE(in.sync_until);
}

// Folder keys are written as strings in string order ("-3" before "17"), with two-space
// indentation and no trailing newline. Per-vanto modes stay in memory only.
TEST_F(AgentTest, SaveSettingsWritesThePrettyForm) {
    agent_->with_inner([](AgentInner& in) {
        in.default_mode = Mode::Manual;
        in.folders[17] = "/w/seventeen";
        in.folders[-3] = "/w/minus three";
        in.modes[17] = Mode::Chat;  // never saved
    });
    save_settings(*agent_);
    EXPECT_EQ(read_file(dir_ / "settings.json"),
              "{\n  \"default_mode\": \"manual\",\n  \"folders\": {\n    \"-3\": \"/w/minus three\",\n"
              "    \"17\": \"/w/seventeen\"\n  }\n}");
    const Settings back = read_settings_file(dir_);
    EXPECT_EQ(back.default_mode, Mode::Manual);
    EXPECT_EQ(back.folders.size(), 2u);
}

// A folder at the settings path makes the save fail for any user. The failure is one stderr line
// with a fixed prefix, and the in-memory folders survive so a later save can still write them.
TEST_F(AgentTest, FailedSavePrintsTheLineAndKeepsMemory) {
    fs::create_directory(dir_ / "settings.json");  // unwritable for every user, root included
    agent_->with_inner([](AgentInner& in) { in.folders[4] = "/x"; });
    ::testing::internal::CaptureStderr();
    save_settings(*agent_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[vanto-ai] settings couldn't be saved: ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(find_project_folder(*agent_, 4), fs::path("/x"));

    fs::remove(dir_ / "settings.json");  // the next save writes the kept values
    save_settings(*agent_);
    EXPECT_EQ(read_settings_file(dir_).folders.at(4), "/x");

    if (geteuid() != 0) {  // a read-only file stops only ordinary users
        ::chmod((dir_ / "settings.json").c_str(), 0444);
        ::testing::internal::CaptureStderr();
        save_settings(*agent_);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("settings couldn't be saved"), std::string::npos);
    }
}

// The new text is written apart and replaces the old file only once complete. The 400-character
// folder pushes the text past the 200-byte limit, yet the old text stays intact and no temporary
// file remains.
TEST_F(AgentTest, FailedSaveMidWriteLeavesTheOldFileWhole) {
    const std::string old_text = "{\n  \"default_mode\": \"chat\",\n  \"folders\": {}\n}";
    write_file(dir_ / "settings.json", old_text);
    ::chmod((dir_ / "settings.json").c_str(), 0640);
    agent_->with_inner([](AgentInner& in) { in.folders[1] = "/" + std::string(400, 'p'); });
    std::string err;
    {
        FileSizeLimit limit(200);  // the new text is longer: its write fails part-way
        ::testing::internal::CaptureStderr();
        save_settings(*agent_);
        err = ::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(err.rfind("[vanto-ai] settings couldn't be saved: ", 0), 0u) << err;
    EXPECT_EQ(read_file(dir_ / "settings.json"), old_text);
    EXPECT_EQ(file_names(dir_), std::vector<std::string>{"settings.json"}) << "no temporary file left";
    EXPECT_TRUE(find_project_folder(*agent_, 1).has_value()) << "memory keeps the new value";

    // With the limit lifted the same save succeeds. The old 0640 file ends up 0600: the owner's
    // bits are kept and the group's read bit is dropped.
    save_settings(*agent_);
    EXPECT_EQ(read_settings_file(dir_).folders.at(1), "/" + std::string(400, 'p'));
    EXPECT_EQ(file_names(dir_), std::vector<std::string>{"settings.json"});
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "settings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the replaced file keeps its permissions, but only the owner's";
}

// The save writes the link's target, not the link: the path is still a symlink afterwards, and the
// file under "real" holds the new mode.
TEST_F(AgentTest, SaveSettingsWritesThroughALink) {
    fs::create_directory(dir_ / "real");
    write_file(dir_ / "real" / "settings.json", "{}");
    fs::create_symlink(dir_ / "real" / "settings.json", dir_ / "settings.json");
    agent_->with_inner([](AgentInner& in) { in.default_mode = Mode::Manual; });
    save_settings(*agent_);
    EXPECT_TRUE(fs::is_symlink(dir_ / "settings.json"));
    EXPECT_EQ(read_settings_file(dir_ / "real").default_mode, Mode::Manual);
}

// What stands in a stored file's place is read only when it is a regular
// file: a FIFO (no writer ever comes) must not hold up start-up or the token
// read, and the token is never read through a link. Each read runs under a
// watchdog that, on a hang, opens the FIFO's other end so the test ends.
TEST_F(AgentTest, StoredFilesAreReadOnlyWhenTheyAreRegularFiles) {
    // Both the settings and the token are given this JSON text in the cases that read a regular
    // file.
    const std::string manual = R"({"default_mode": "manual"})";
    write_file(dir_ / "elsewhere", manual);
    ::mkfifo((dir_ / "fifo").c_str(), 0600);
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> put;  // makes the file at the path
        Mode settings_mode;
        std::optional<std::string> token;
    };
    // Each case puts the same kind of entry at both stored paths. Only a regular file is read,
    // plus a link to one for the settings; every other entry reads as defaults or as no token.
    const Case cases[] = {
        {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, Mode::Auto, std::nullopt},
        {"a link to a FIFO", [&](const fs::path& p) { fs::create_symlink(dir_ / "fifo", p); }, Mode::Auto,
         std::nullopt},
        {"a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, Mode::Auto, std::nullopt},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, Mode::Auto, std::nullopt},
        // The settings may be kept elsewhere through a link; the token never is.
        {"a link to a file", [&](const fs::path& p) { fs::create_symlink(dir_ / "elsewhere", p); }, Mode::Manual,
         std::nullopt},
        {"a file", [&](const fs::path& p) { write_file(p, manual); }, Mode::Manual, manual},
    };
    // A non-blocking open for writing lets a reader stuck opening the FIFO proceed and see end of
    // file. When no reader waits, the open fails and nothing happens.
    auto unblock = [](const fs::path& fifo) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    };
    for (const auto& c : cases) {
        for (const char* name : {"settings.json", "device-token"}) {
            // remove_all also clears the folder left by an earlier case.
            fs::remove_all(dir_ / name);
            c.put(dir_ / name);
        }
        // The read runs on its own thread, so a hang becomes a reported failure after five seconds
        // instead of a stuck test. Both the entry and the shared FIFO are unblocked because a link
        // may lead to either.
        auto settings = std::async(std::launch::async, [&] { return read_settings_file(dir_); });
        if (settings.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << c.what << ": the settings read waits";
            unblock(dir_ / "settings.json");
            unblock(dir_ / "fifo");
        }
        EXPECT_EQ(settings.get().default_mode, c.settings_mode) << c.what;
        auto token = std::async(std::launch::async, [&] { return read_device_token(dir_); });
        if (token.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << c.what << ": the token read waits";
            unblock(dir_ / "device-token");
            unblock(dir_ / "fifo");
        }
        // Only the regular-file case yields a token: the JSON text itself, read as plain bytes.
        EXPECT_EQ(token.get(), c.token) << c.what;
    }
}

// A sparse file of `bytes` bytes (all zero), made without writing them.
void make_sparse(const fs::path& p, off_t bytes) {
    // ftruncate extends the empty file without writing data, so a 1 GiB file takes no disk space
    // and no time to make.
    fs::remove(p);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, bytes), 0);
    ::close(fd);
}

// ru_maxrss is in KiB on Linux and only grows, so the difference across the reads bounds what they
// allocated.
long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Each stored file is read within a bound no real one comes near (16 MiB for
// the settings, 64 KiB for the token); a larger one counts as unreadable, and
// nothing is allocated for more than the bound. Read whole, a 1 GiB file of
// zeros took 1 GiB of memory and a second at start-up, and became a token of
// a billion NULs.
TEST_F(AgentTest, StoredFilesBeyondTheirBoundAreNotRead) {
    // 16 << 20 is 16,777,216 bytes and 64 << 10 is 65,536 bytes.
    constexpr std::size_t kSettingsMax = std::size_t{16} << 20, kTokenMax = std::size_t{64} << 10;
    const std::string manual = R"({"default_mode": "manual"})";
    // Pads with trailing spaces up to `size`, which must not be less than the text's length. White
    // space after the JSON or around the token is ignored, so only the size decides the outcome.
    auto padded = [](const std::string& text, std::size_t size) { return text + std::string(size - text.size(), ' '); };
    struct Case {
        const char* what;
        std::size_t size;
        Mode mode;
    };
    const Case settings_cases[] = {
        {"well within the bound", std::size_t{1} << 20, Mode::Manual},
        {"one byte over", kSettingsMax + 1, Mode::Auto},
    };
    for (const auto& c : settings_cases) {
        write_file(dir_ / "settings.json", padded(manual, c.size));
        EXPECT_EQ(read_settings_file(dir_).default_mode, c.mode) << c.what;
    }
    const struct {
        const char* what;
        std::size_t size;
        std::optional<std::string> token;
    } token_cases[] = {
        {"at the bound", kTokenMax, "tok-1"},
        {"one byte over", kTokenMax + 1, std::nullopt},
    };
    for (const auto& c : token_cases) {
        write_file(dir_ / "device-token", padded("tok-1", c.size));
        EXPECT_EQ(read_device_token(dir_), c.token) << c.what;
    }

    // The bound itself, on a small scale: a file of exactly the bound is read.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096}}) {
        write_file(dir_ / "bounded", std::string(size, 'x'));
        // With a 4096-byte bound, sizes 0, 1, 4095 and 4096 come back whole; 4097 gives no value.
        EXPECT_EQ(os::read_stored_file(dir_ / "bounded", os::Links::Refuse, 4096), std::string(size, 'x')) << size;
    }
    write_file(dir_ / "bounded", std::string(4097, 'x'));
    EXPECT_EQ(os::read_stored_file(dir_ / "bounded", os::Links::Refuse, 4096), std::nullopt) << "one byte over";

    constexpr off_t kGiB = off_t{1} << 30;
    // Both files report 1 GiB while occupying no disk, so the readers must reject them by size
    // before reading.
    make_sparse(dir_ / "settings.json", kGiB);
    make_sparse(dir_ / "device-token", kGiB);
    const long before = peak_rss_kib();
    EXPECT_EQ(read_settings_file(dir_).default_mode, Mode::Auto);
    EXPECT_EQ(read_device_token(dir_), std::nullopt);
    const long after = peak_rss_kib();
    std::printf("[measure] 1 GiB settings.json and device-token read: peak resident %ld -> %ld MiB\n", before >> 10,
                after >> 10);
    // 64L << 10 KiB allows 64 MiB of growth; reading either file whole would add about 1024 MiB.
    EXPECT_LT(after - before, 64L << 10) << "the 1 GiB files must not be read into memory";
}

// The stored files are the person's alone: written owner-only, and narrowed
// to owner-only when found wider.
TEST_F(AgentTest, StoredFilesAreOwnerOnly) {
    // Includes the setuid, setgid and sticky bits; a failed stat gives 07777, which matches no
    // expected mode.
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
    };
    // Under umask 022 a plain create would give 0644, so 0600 shows the mode is set explicitly.
    // The umask is restored straight after.
    const mode_t umask_before = ::umask(022);
    save_settings(*agent_);
    ::umask(umask_before);
    EXPECT_EQ(mode_of(dir_ / "settings.json"), 0600u) << "a new settings file";
    ::chmod((dir_ / "settings.json").c_str(), 0664);
    save_settings(*agent_);
    EXPECT_EQ(mode_of(dir_ / "settings.json"), 0600u) << "a replaced one";
    // Both files are widened to 0666 and then only read; the reads themselves must narrow them.
    for (const char* name : {"settings.json", "device-token"}) {
        write_file(dir_ / name, "{}");
        ::chmod((dir_ / name).c_str(), 0666);
    }
    (void)read_settings_file(dir_);
    (void)read_device_token(dir_);
    EXPECT_EQ(mode_of(dir_ / "settings.json"), 0600u) << "found wider";
    EXPECT_EQ(mode_of(dir_ / "device-token"), 0600u) << "found wider";
}

// A vanto stays busy for less than 90 s after its last activity: 89.9 s counts, exactly 90 s does
// not. Being stopped overrides activity, while a stored approval for that vanto or its running
// step makes it busy.
TEST_F(AgentTest, BusyRule) {
    const auto t0 = clock_.now();
    agent_->with_inner([&](AgentInner& in) { in.activity[1] = t0; });
    struct {
        runtime::Duration after;
        bool busy;
    } cases[] = {{0s, true}, {89s, true}, {89900ms, true}, {90s, false}, {600s, false}};
    for (const auto& c : cases) {
        clock_.set(t0 + c.after);
        EXPECT_EQ(is_busy(*agent_, 1), c.busy) << std::chrono::duration_cast<std::chrono::milliseconds>(c.after).count();
    }
    clock_.set(t0 + 10s);
    EXPECT_FALSE(is_busy(*agent_, 2)) << "no activity";

    agent_->with_inner([](AgentInner& in) { in.stopped.insert(1); });
    EXPECT_FALSE(is_busy(*agent_, 1)) << "stopped, whatever its activity";

    ApprovalRequest r;
    r.id = "a";
    r.vanto = 1;
    agent_->approvals.store_request(r);
    EXPECT_TRUE(is_busy(*agent_, 1)) << "an approval waits for it";
    EXPECT_FALSE(is_busy(*agent_, 2));
    agent_->approvals.clear_request();
    EXPECT_FALSE(is_busy(*agent_, 1));

    {
        // running is written under running_lock; a new RunningStep starts with its stop flag
        // clear, as the last check shows.
        std::lock_guard<std::mutex> guard(agent_->running_lock);
        agent_->running = RunningStep{1};
    }
    EXPECT_TRUE(is_busy(*agent_, 1)) << "its step runs";
    EXPECT_FALSE(agent_->running->stop->load());
}

// With nothing set, the status serialises in a fixed key order with defaults. resolve_mode prefers
// the vanto's own mode, then the default mode. With no vanto the default applies and busy is
// false.
TEST_F(AgentTest, ModesAndStatus) {
    auto s = report_status(*agent_, std::nullopt);
    EXPECT_EQ(serialize_agent_status(s), R"({"mode":"auto","default_mode":"auto","linked":false,"platform":"linux","busy":false})");

    agent_->with_inner([&](AgentInner& in) {
        in.modes[7] = Mode::Chat;
        in.default_mode = Mode::Manual;
        in.token = "t";
        in.activity[7] = clock_.now();
    });
    EXPECT_EQ(resolve_mode(*agent_, 7), Mode::Chat);
    EXPECT_EQ(resolve_mode(*agent_, 8), Mode::Manual);
    EXPECT_EQ(resolve_mode(*agent_, std::nullopt), Mode::Manual);
    s = report_status(*agent_, 7);
    EXPECT_EQ(s.mode, "chat");
    EXPECT_EQ(s.default_mode, "manual");
    EXPECT_TRUE(s.linked);
    EXPECT_TRUE(s.busy);
    s = report_status(*agent_, std::nullopt);
    EXPECT_EQ(s.mode, "manual");
    EXPECT_FALSE(s.busy) << "no vanto: not busy";
}

// Each extension sets sync_until to now plus 1200 s, so after 5 s a second call moves it by 5 s
// rather than adding another 1200. Only one SyncRequest may wait at a time, and channel messages
// arrive in send order.
TEST_F(AgentTest, SyncWindowAndSyncRequests) {
    extend_sync_window(*agent_);
    const auto first = clock_.now() + 1200s;
    EXPECT_EQ(agent_->with_inner([](AgentInner& in) { return in.sync_until; }), first);
    clock_.advance(5s);
    extend_sync_window(*agent_);
    EXPECT_EQ(agent_->with_inner([](AgentInner& in) { return in.sync_until; }), first + 5s);

    EXPECT_TRUE(send_sync_request(*agent_));
    EXPECT_FALSE(send_sync_request(*agent_)) << "one waits already";
    EXPECT_TRUE(agent_->worker.send(std::string("call-1")));
    auto m = rx_.try_recv();
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(std::holds_alternative<SyncRequest>(*m));
    EXPECT_EQ(std::get<std::string>(*rx_.try_recv()), "call-1");
    EXPECT_EQ(rx_.try_recv(), std::nullopt);
}

// log_diagnostic writes only while VANTO_AI_LOG is set, even to an empty value, and log_always
// ignores it. Both add the "[vanto-ai] " prefix and a newline.
TEST_F(AgentTest, DiagnosticsFollowVantoAiLog) {
    ::testing::internal::CaptureStderr();
    log_diagnostic("quiet");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    setenv("VANTO_AI_LOG", "", 1);
    ::testing::internal::CaptureStderr();
    log_diagnostic("step x: run_command {}");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[vanto-ai] step x: run_command {}\n");

    unsetenv("VANTO_AI_LOG");
    ::testing::internal::CaptureStderr();
    log_always("always");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[vanto-ai] always\n");
}

// Every line is one line: control characters, C1 controls, the Unicode line
// separators and bytes that are not UTF-8 are written as escapes.
TEST_F(AgentTest, DiagnosticLinesEscapeControlCharacters) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"id\n[vanto-ai] forged", "id\\n[vanto-ai] forged"},
        {"a\rb\tc", "a\\rb\\tc"},
        {std::string("nul\0x", 5) + "\x1b[2J\x7f", "nul\\x00x\\x1B[2J\\x7F"},
        {"next\xC2\x85line\xE2\x80\xA8sep", "next\\u0085line\\u2028sep"},
        {"bad \xFF\xC3 end", "bad \\xFF\\xC3 end"},
        {"caf\xC3\xA9 C:\\Users \xE2\x80\x9Cq\xE2\x80\x9D", "caf\xC3\xA9 C:\\Users \xE2\x80\x9Cq\xE2\x80\x9D"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        log_always(c.text);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[vanto-ai] " + c.written + "\n") << c.written;
    }
}

// The saved token is sealed: the file starts with kProtectedMagic and never holds the token's
// text. The save narrows the old 0644 file to 0600, prints nothing, and reads back the original
// token.
TEST_F(AgentTest, TokenRoundTripIsProtectedAndOwnerOnly) {
    const std::string token = "dtk_4f2a9c-secret-token";
    write_file(dir_ / "device-token", "old");
    ::chmod((dir_ / "device-token").c_str(), 0644);
    ::testing::internal::CaptureStderr();
    save_device_token(dir_, token);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const std::string bytes = read_file(dir_ / "device-token");
    EXPECT_EQ(bytes.find(token), std::string::npos);
    EXPECT_EQ(bytes.rfind(os::kProtectedMagic, 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "device-token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_device_token(dir_), token);
}

// Under a 200-byte limit the sealed 500-character token can't be written. The earlier sealed token
// must still read back, and no temporary file may remain.
TEST_F(AgentTest, FailedTokenWriteKeepsTheSavedToken) {
    save_device_token(dir_, std::string("tok-old"));
    ASSERT_EQ(read_device_token(dir_), "tok-old");
    std::string err;
    {
        FileSizeLimit limit(200);  // the sealed long token doesn't fit: its write fails part-way
        ::testing::internal::CaptureStderr();
        save_device_token(dir_, std::string(500, 't'));
        err = ::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(err.rfind("[vanto-ai] this computer's sign-in couldn't be saved: ", 0), 0u) << err;
    EXPECT_EQ(read_device_token(dir_), "tok-old");
    EXPECT_EQ(file_names(dir_), std::vector<std::string>{"device-token"}) << "no temporary file left";
}

// Unsealed files are still accepted: surrounding ASCII and Unicode white space is trimmed and
// inner spaces are kept. Contents that are all white, empty or not UTF-8 give no token. A file
// with the magic prefix that fails to unseal comes back as its raw text.
TEST_F(AgentTest, PlainTokenFormsStillRead) {
    struct {
        const char* what;
        std::string bytes;
        std::optional<std::string> token;
    } cases[] = {
        {"spaces and a line break", "   tok-1\r\n", "tok-1"},
        {"unicode spaces", "\xE3\x80\x80\xC2\xA0tok-2\xE2\x80\xA8", "tok-2"},
        {"inner space kept", " a b ", "a b"},
        {"only white space", " \n\t \n", std::nullopt},
        {"empty", "", std::nullopt},
        {"not UTF-8", "tok\xff", std::nullopt},
        {"magic prefix but damaged", std::string(os::kProtectedMagic) + std::string(60, 'x'),
         std::string(os::kProtectedMagic) + std::string(60, 'x')},
    };
    for (const auto& c : cases) {
        write_file(dir_ / "device-token", c.bytes);
        EXPECT_EQ(read_device_token(dir_), c.token) << c.what;
    }
    fs::remove(dir_ / "device-token");
    EXPECT_EQ(read_device_token(dir_), std::nullopt) << "missing";
}

TEST_F(AgentTest, TokenWithoutItsKeyReadsAsPlainBytes) {
    save_device_token(dir_, std::string("tok"));
    keys_->forget_key();
    // The sealed bytes are not UTF-8 text (in practice), so no token results.
    const auto got = read_device_token(dir_);
    EXPECT_NE(got, std::optional<std::string>("tok"));
}

// With the key store unreachable nothing is written, not even unsealed. The error line names the
// missing Secret Service, and the in-memory token is unaffected.
TEST_F(AgentTest, NoKeyStoreMeansNothingWrittenInTheClear) {
    keys_->set_reachable(false);
    agent_->with_inner([](AgentInner& in) { in.token = "tok"; });
    ::testing::internal::CaptureStderr();
    save_device_token(dir_, std::string("tok"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[vanto-ai] this computer's sign-in couldn't be saved: the Secret Service isn't available", 0),
              0u)
        << err;
    EXPECT_FALSE(fs::exists(dir_ / "device-token"));
    EXPECT_EQ(agent_->with_inner([](AgentInner& in) { return in.token; }), "tok") << "memory keeps it";
}

// forget_device_token deletes the file and clears both the in-memory token and the hello cache; a
// second call with no file prints nothing. Saving no token over a non-empty folder, which can't be
// removed, does report a failure.
TEST_F(AgentTest, ForgetDeletesTheFileQuietly) {
    save_device_token(dir_, std::string("tok"));
    agent_->with_inner([&](AgentInner& in) {
        in.token = "tok";
        in.hello_cache = HelloCache{clock_.now(), 1, 2, true};
    });
    ::testing::internal::CaptureStderr();
    forget_device_token(*agent_);
    forget_device_token(*agent_);  // no file any more: still nothing printed
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(dir_ / "device-token"));
    agent_->with_inner([](AgentInner& in) {
        EXPECT_FALSE(in.token);
        EXPECT_FALSE(in.hello_cache);
    });

    fs::create_directory(dir_ / "device-token");
    write_file(dir_ / "device-token" / "x", "x");  // a non-empty folder can't be removed as a file
    ::testing::internal::CaptureStderr();
    save_device_token(dir_, std::nullopt);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("this computer's sign-in couldn't be saved: "),
              std::string::npos);
}

// A reader thread polls status and the busy rule while the main thread changes activity, the sync
// window, approvals and the running step. Under a thread sanitizer this exposes any unlocked
// shared access; nothing is asserted beyond finishing.
TEST_F(AgentTest, ConcurrentUseKeepsTheLockDiscipline) {
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            (void)report_status(*agent_, 1);
            (void)is_busy(*agent_, 1);
        }
    });
    for (int i = 0; i < 200; ++i) {
        agent_->with_inner([&](AgentInner& in) { in.activity[1] = clock_.now(); });
        extend_sync_window(*agent_);
        stop_pending_approval(agent_->approvals, 1);
        std::lock_guard<std::mutex> guard(agent_->running_lock);
        // Alternates between a running step and none, each write under running_lock.
        agent_->running = (i % 2) ? std::optional<RunningStep>(RunningStep{1}) : std::nullopt;
    }
    done = true;
    reader.join();
}

}  // namespace
}  // namespace vanto_ai::agent
