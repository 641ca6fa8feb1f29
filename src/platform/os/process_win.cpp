// Starting and ending processes on Windows: CreateProcessW with a raw command
// line, only the child's own standard handles inherited, and a job object per
// command so that everything the command starts can be ended with it.
#include "platform/os/process.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/os/system_text.h"
#include "platform/os/win_text.h"

namespace vanto_ai::os {

namespace {

// How long kill_process_tree waits for taskkill before going on without it:
// the job ends the tree anyway, and a stuck taskkill must not hold the worker.
constexpr std::chrono::seconds kTaskkillWait{30};

HANDLE handle_of(NativeFile file) { return static_cast<HANDLE>(file); }

bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

void close_handle(NativeFile& file) {
    if (usable(handle_of(file))) CloseHandle(handle_of(file));
    file = kNoFile;
}

Err<std::string> last_error() { return make_error(last_error_text()); }

Err<std::string> invalid_parameter() { return make_error(windows_error_text(ERROR_INVALID_PARAMETER)); }

// A bare file name names the program in the system folder; anything else is
// taken as the program's path.
Result<std::wstring> program_path(std::string_view program) {
    auto wide = wide_argument(program);
    if (!wide) return make_error(wide.error());
    if (wide->find_first_of(L"\\/:") != std::wstring::npos) return std::move(*wide);
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return last_error();
    return std::wstring(folder, length) + L"\\" + *wide;
}

// Environment variable names are compared regardless of letter case on
// Windows, and ordered by their upper-case form, whatever the locale.
int compare_names(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE);
}

// The name of "NAME=value". The hidden per-drive entries ("=C:=C:\work") start
// with '=', which belongs to their name.
std::wstring_view variable_name(std::wstring_view entry) {
    const std::size_t eq = entry.find(L'=', 1);
    return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

// The inherited environment without the added names, plus the added
// variables: a block of NUL-ended entries ended by one more NUL. The system
// asks for the entries sorted by name.
Result<std::wstring> environment_block(const std::vector<std::pair<std::string, std::string>>& added) {
    std::vector<std::wstring> entries;
    std::vector<std::wstring> added_entries;
    for (const auto& [name, value] : added) {
        auto wide_name = wide_argument(name);
        auto wide_value = wide_argument(value);
        if (!wide_name || !wide_value || wide_name->empty() || wide_name->find(L'=') != std::wstring::npos) {
            return invalid_parameter();
        }
        // A later one of the same name replaces an earlier one.
        std::erase_if(added_entries, [&](const std::wstring& entry) {
            return compare_names(variable_name(entry), *wide_name) == CSTR_EQUAL;
        });
        added_entries.push_back(*wide_name + L"=" + *wide_value);
    }
    wchar_t* inherited = GetEnvironmentStringsW();
    if (inherited != nullptr) {
        for (const wchar_t* entry = inherited; *entry != L'\0';) {
            std::wstring_view text(entry);
            const std::wstring_view name = variable_name(text);
            const bool replaced = std::any_of(added_entries.begin(), added_entries.end(), [&](const std::wstring& a) {
                return compare_names(name, variable_name(a)) == CSTR_EQUAL;
            });
            if (!replaced) entries.emplace_back(text);
            entry += text.size() + 1;
        }
        FreeEnvironmentStringsW(inherited);
    }
    entries.insert(entries.end(), added_entries.begin(), added_entries.end());
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return compare_names(variable_name(a), variable_name(b)) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block.push_back(L'\0');
    }
    if (block.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// An inheritable duplicate of one of our handles, for the child alone.
Result<UniqueFd> inheritable_copy(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return last_error();
    }
    return UniqueFd(copy);
}

Result<UniqueFd> open_null_device() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    if (!usable(null)) return last_error();
    return UniqueFd(null);
}

// Owns the attribute list that names the handles the child may inherit.
class HandleList {
public:
    ~HandleList() {
        if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
    }
    Status<> set(std::vector<HANDLE> handles) {
        handles_ = std::move(handles);
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_error();
        list_ = list;
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            return last_error();
        }
        return ok_status();
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;  // the list points into this
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

bool UniqueFd::valid() const { return usable(handle_of(fd_)); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(NativeFile fd) {
    if (usable(handle_of(fd_))) CloseHandle(handle_of(fd_));
    fd_ = fd;
}

std::ptrdiff_t read_some(NativeFile fd, char* buffer, std::size_t size) {
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(handle_of(fd), buffer, wanted, &got, nullptr)) {
            // The writing end closed: the end of a pipe's stream.
            return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
        }
        // A zero-length write reads as zero bytes on a pipe; it is not the end.
        if (got == 0 && wanted > 0 && GetFileType(handle_of(fd)) == FILE_TYPE_PIPE) continue;
        return static_cast<std::ptrdiff_t>(got);
    }
}

Result<Pipe> make_pipe() {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return last_error();
    return Pipe{UniqueFd(read_end), UniqueFd(write_end)};
}

ChildProcess::ChildProcess(ProcessId pid, NativeFile process, NativeFile job)
    : pid_(pid), process_(process), job_(job) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      process_(std::exchange(other.process_, kNoFile)),
      job_(std::exchange(other.job_, kNoFile)),
      exit_code_(other.exit_code_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        close_handle(process_);
        close_handle(job_);
        pid_ = other.pid_;
        process_ = std::exchange(other.process_, kNoFile);
        job_ = std::exchange(other.job_, kNoFile);
        exit_code_ = other.exit_code_;
    }
    return *this;
}

// Closing the job handle leaves its processes running: a job without
// kill-on-close lives on until its last process ends.
ChildProcess::~ChildProcess() {
    close_handle(process_);
    close_handle(job_);
}

Result<std::optional<int>> ChildProcess::try_wait() {
    if (exit_code_) return exit_code_;
    const DWORD waited = WaitForSingleObject(handle_of(process_), 0);
    if (waited == WAIT_TIMEOUT) return std::optional<int>{};
    if (waited != WAIT_OBJECT_0) return last_error();
    DWORD code = 0;
    if (!GetExitCodeProcess(handle_of(process_), &code)) return last_error();
    exit_code_ = static_cast<int>(code);  // the 32 bits as a signed number
    return exit_code_;
}

Result<int> ChildProcess::wait() {
    if (exit_code_) return *exit_code_;
    if (WaitForSingleObject(handle_of(process_), INFINITE) != WAIT_OBJECT_0) return last_error();
    auto ended = try_wait();
    if (!ended) return make_error(ended.error());
    return **ended;
}

void ChildProcess::await_end(std::chrono::milliseconds limit) {
    if (exit_code_) return;
    const long long wait = std::clamp<long long>(limit.count(), 0, static_cast<long long>(INFINITE) - 1);
    (void)WaitForSingleObject(handle_of(process_), static_cast<DWORD>(wait));
}

Status<> ChildProcess::kill() {
    if (exit_code_) return ok_status();
    if (usable(handle_of(job_))) (void)TerminateJobObject(handle_of(job_), 1);
    if (!TerminateProcess(handle_of(process_), 1)) {
        const std::string failure = last_error_text();
        // Already ended (by its job, for one) is what was asked for.
        if (WaitForSingleObject(handle_of(process_), 0) == WAIT_OBJECT_0) return ok_status();
        return make_error(failure);
    }
    return ok_status();
}

Result<ChildProcess> spawn_process(const SpawnOptions& options) {
    // Text holding a NUL (or not UTF-8) is refused: the system would read
    // only part of it, and run something other than what was asked for.
    auto application = program_path(options.program);
    if (!application) return make_error(application.error());
    auto command_line = wide_argument(options.command_line);
    if (!command_line) return make_error(command_line.error());
    const std::wstring& folder = options.working_folder.native();
    if (folder.find(L'\0') != std::wstring::npos) return invalid_parameter();
    auto environment = environment_block(options.added_environment);
    if (!environment) return make_error(environment.error());

    auto null = open_null_device();
    if (!null) return make_error(null.error());
    UniqueFd out_copy, err_copy;
    if (options.stdout_fd != kNoFile) {
        auto copy = inheritable_copy(handle_of(options.stdout_fd));
        if (!copy) return make_error(copy.error());
        out_copy = std::move(copy).value();
    }
    if (options.stderr_fd != kNoFile) {
        auto copy = inheritable_copy(handle_of(options.stderr_fd));
        if (!copy) return make_error(copy.error());
        err_copy = std::move(copy).value();
    }
    HANDLE input = handle_of(null->get());
    HANDLE output = out_copy.valid() ? handle_of(out_copy.get()) : input;
    HANDLE errors = err_copy.valid() ? handle_of(err_copy.get()) : input;

    // Only these reach the child, whatever else this process holds inheritable.
    std::vector<HANDLE> inherited{input};
    for (HANDLE handle : {output, errors}) {
        if (std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) inherited.push_back(handle);
    }
    HandleList handle_list;
    if (auto set = handle_list.set(inherited); !set) return make_error(set.error());

    UniqueFd job;
    if (options.new_session) {
        job = UniqueFd(CreateJobObjectW(nullptr, nullptr));
        if (!job.valid()) return last_error();
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = errors;
    startup.lpAttributeList = handle_list.get();

    // Started suspended when it goes into a job, so that it can start nothing
    // outside the job.
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (job.valid()) flags |= CREATE_SUSPENDED;
    std::vector<wchar_t> line(command_line->begin(), command_line->end());
    line.push_back(L'\0');  // CreateProcessW may write into the command line
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(application->c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment->data(),
                        folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &started)) {
        return last_error();
    }
    UniqueFd process(started.hProcess);
    UniqueFd thread(started.hThread);
    if (job.valid()) {
        if (!AssignProcessToJobObject(handle_of(job.get()), started.hProcess) ||
            ResumeThread(started.hThread) == static_cast<DWORD>(-1)) {
            const std::string failure = last_error_text();
            TerminateProcess(started.hProcess, 1);
            WaitForSingleObject(started.hProcess, INFINITE);
            return make_error(failure);
        }
    }
    return ChildProcess(started.dwProcessId, process.release(), job.release());
}

void kill_process_tree(ProcessId pid) {
    if (pid == 0) return;
    SpawnOptions options;
    options.program = "taskkill.exe";
    options.command_line = "taskkill /PID " + std::to_string(pid) + " /T /F";
    options.new_session = false;
    auto started = spawn_process(options);
    if (!started) return;
    const auto deadline = std::chrono::steady_clock::now() + kTaskkillWait;
    for (;;) {
        auto ended = started->try_wait();
        if (!ended || ended.value()) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)started->kill();
            (void)started->wait();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace vanto_ai::os
