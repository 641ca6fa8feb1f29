/*
 * Lets the Windows tests run this same executable as a child process: started with `--helper MODE
 * ...`, run_helper sends it to one small mode that sleeps, relays input, floods output or reports
 * its own process state as raw bytes on standard output. The test side builds those command lines
 * with helper_command and then watches the children by process id. A sleeping helper writes its id
 * to a pid file, which wait_for_file polls and read_pid reads. wait_until_gone and end_process
 * then check on the process or stop it. TempFolder gives each test a uniquely named folder under
 * the temporary path, and its destructor deletes that folder.
 */
#include "win_test.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/os/paths.h"
#include "platform/os/win_text.h"

namespace vanto_ai::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Writes straight to the standard output handle, skipping C++ stream buffering and any text-mode
// newline translation, so the parent reads exactly these bytes.
void write_out(std::string_view bytes) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

int helper_sleep(const char* pid_file) {
    // The temporary stream is flushed and closed at the end of this statement, so the id is fully
    // on disk before the sleep starts.
    std::ofstream(pid_file) << GetCurrentProcessId();
    // Sixty seconds outlasts any test, so the process stays alive until a test ends it or its wait
    // runs out.
    Sleep(60'000);
    return 0;
}

int helper_orphan(const char* pid_file) {
    std::wstring line = L"\"" + os::to_wide(self_path()).value() + L"\" --helper sleep " +
                        os::to_wide(pid_file).value();
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    // Passing TRUE lets the child inherit the standard handles set in startup; only the handles
    // are closed afterwards, so the child keeps running after this process returns 0.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &started)) {
        return 1;
    }
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return 0;
}

int helper_cat() {
    char buffer[4096];
    DWORD got = 0;
    // A failed read or a zero-byte read, such as the end of a closed pipe, ends the copy.
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        write_out(std::string_view(buffer, got));
    }
    return 0;
}

int helper_flood(const char* count_text) {
    // A count that cannot be parsed gives 0, so nothing is written; 100000 goes out as one
    // 65536-byte chunk and then 34464 bytes.
    std::size_t left = std::strtoull(count_text, nullptr, 10);
    const std::string chunk(65'536, 'x');
    while (left > 0) {
        const std::size_t count = left < chunk.size() ? left : chunk.size();
        write_out(std::string_view(chunk.data(), count));
        left -= count;
    }
    return 0;
}

int helper_cwd() {
    // Called with no buffer, GetCurrentDirectoryW returns the size needed including the NUL; the
    // second call returns the length without it.
    std::vector<wchar_t> buffer(GetCurrentDirectoryW(0, nullptr) + 1);
    DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    write_out(os::from_wide(std::wstring_view(buffer.data(), length)).value_or("?"));
    return 0;
}

// Signals the event with that handle value, if this process holds it.
int helper_set_event(const char* value) {
    // The text is parsed as hex, so "1a4" gives handle value 0x1a4.
    auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(value, nullptr, 16)));
    SetEvent(handle);
    return 0;
}

// Prints the command line exactly as this process was given it.
int helper_command_line() {
    write_out(os::from_wide(GetCommandLineW()).value_or("?"));
    return 0;
}

// Prints its environment block, one entry a line.
int helper_environment() {
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return 1;
    // The block is a run of NUL-terminated entries ended by an empty one, so stepping past each
    // entry's NUL stops at the double NUL.
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        write_out(os::from_wide(entry).value_or("?") + "\n");
    }
    FreeEnvironmentStringsW(block);
    return 0;
}

}  // namespace

TempFolder::TempFolder(std::string_view tag) {
    // Shared by every instance so that two folders made in one process get different names; the
    // process id keeps separate processes apart.
    static std::atomic<unsigned> counter{0};
    wchar_t base[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, base);
    fs::path root(std::wstring(base, length));
    for (;;) {
        std::string name = std::string(tag) + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(counter.fetch_add(1));
        fs::path candidate = root / os::path_from_utf8(name);
        std::error_code ec;
        // create_directory returns false with no error when the name is already taken, so the loop
        // tries the next number; a real error leaves path_ empty, and the destructor then removes
        // nothing.
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
        if (ec) return;
    }
}

TempFolder::~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string TempFolder::text() const { return os::path_to_utf8(path_); }

bool running_as_planted_program() {
    const std::filesystem::path self = os::path_from_utf8(self_path());
    const std::wstring name = self.filename().native();
    // The comparison ignores case, as Windows file names do.
    return _wcsicmp(name.c_str(), L"cmd.exe") == 0 || _wcsicmp(name.c_str(), L"taskkill.exe") == 0;
}

std::string self_path() {
    std::vector<wchar_t> buffer(32768);
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    return os::from_wide(std::wstring_view(buffer.data(), length)).value_or("");
}

std::string helper_command(std::string_view arguments) {
    return "\"" + self_path() + "\" --helper " + std::string(arguments);
}

int run_helper(int argc, char** argv) {
    // argv starts at the mode word, after the --helper flag; an unknown mode or a wrong argument
    // count exits with 2.
    std::string_view mode = argc > 0 ? argv[0] : "";
    if (mode == "sleep" && argc == 2) return helper_sleep(argv[1]);
    if (mode == "orphan" && argc == 2) return helper_orphan(argv[1]);
    if (mode == "cat") return helper_cat();
    if (mode == "cwd") return helper_cwd();
    if (mode == "flood" && argc == 2) return helper_flood(argv[1]);
    if (mode == "set-event" && argc == 2) return helper_set_event(argv[1]);
    if (mode == "command-line") return helper_command_line();
    if (mode == "environment") return helper_environment();
    return 2;
}

os::ProcessId read_pid(const fs::path& file) {
    std::ifstream in(file);
    // A missing or unreadable file leaves this at 0.
    os::ProcessId pid = 0;
    in >> pid;
    return pid;
}

bool wait_for_file(const fs::path& file, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        // Waiting for a non-zero size skips a pid file that has been created but not yet written.
        if (fs::exists(file, ec) && fs::file_size(file, ec) > 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool wait_until_gone(os::ProcessId pid, std::chrono::milliseconds limit) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    // A process that cannot be opened counts as gone, which covers ids that have already exited.
    if (process == nullptr) return true;
    const bool gone = WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    CloseHandle(process);
    return gone;
}

void end_process(os::ProcessId pid) {
    if (pid == 0) return;
    // After terminating, the code waits up to 10 seconds so the caller goes on only once the
    // process has exited; an id that cannot be opened is left alone.
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 10'000);
        CloseHandle(process);
    }
}

void write_file(const fs::path& file, std::string_view bytes) {
    // Binary mode writes the bytes without newline translation, and opening the file drops any
    // earlier content.
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vanto_ai::testing
