#include "agent/agent.h"

#include "platform/text/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/os/profile.h"
#include "platform/os/protect.h"

namespace vanto_ai::agent {

namespace {

constexpr const char* kSettingsFile = "settings.json";
constexpr const char* kTokenFile = "device-token";

std::string errno_text(int err) { return std::system_category().message(err); }

// Appends the text with every control character written as an escape (\n,
// \r, \t, \xHH; \u0085 and the like for C1 controls and the Unicode line and
// paragraph separators), and each byte that is not UTF-8 as \xHH: texts from
// the service, such as call ids, must not start a line of their own or steer
// the terminal.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto hex_byte = [&](unsigned char b) {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x80) {
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else {
                hex_byte(c);
            }
            ++i;
        } else {
            std::size_t bad = 0;
            const std::size_t n = text::utf8_sequence(text, i, bad);
            if (n == 0) {
                for (std::size_t k = 0; k < bad; ++k) hex_byte(static_cast<unsigned char>(text[i + k]));
                i += bad;
                continue;
            }
            std::size_t length = 0;
            const char32_t cp = text::decode_at(text, i, length);
            if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
                out += "\\u";
                for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
            } else {
                out.append(text.substr(i, n));
            }
            i += n;
        }
    }
}

// One write per line, so lines of different threads never interleave.
void write_line(std::string_view text) {
    std::string line = "[vanto-ai] ";
    append_escaped(line, text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Reads a whole file; none when it can't be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// Writes all of data to fd; the system's text on failure.
Status<> write_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return ok_status();
}

// How replace_file treats the file it replaces.
enum class Replace {
    // settings.json: a file the person can't write (read-only) is a failure, a
    // link is followed, and the new file keeps the old one's permissions.
    KeepOld,
    // device-token: always owner-only from creation on; a link is replaced.
    OwnerOnly,
};

// Replaces the file's whole content atomically: the text goes to a new file in
// the same folder, is flushed to disk and then renamed over the old one, so a
// crash or a full disk leaves the old content whole instead of a cut file.
// The system's text on failure; the old file is then untouched.
Status<> replace_file(const std::filesystem::path& path, std::string_view data, Replace how) {
    std::filesystem::path target = path;
    mode_t mode = how == Replace::OwnerOnly ? 0600 : 0666;  // a new settings file gets the umask
    std::optional<mode_t> keep_mode;
    if (how == Replace::KeepOld) {
        std::error_code ec;
        if (std::filesystem::is_symlink(path, ec)) {
            auto resolved = std::filesystem::canonical(path, ec);
            if (!ec) target = resolved;
        }
        // Writing in place would fail on a file we may not write; so does the replacement.
        const int old_fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // no wait on a pipe
        if (old_fd >= 0) {
            struct stat st {};
            if (::fstat(old_fd, &st) == 0) keep_mode = st.st_mode & 07777;
            ::close(old_fd);
        } else if (errno != ENOENT) {
            return make_error(errno_text(errno));
        }
    }

    static std::atomic<unsigned> counter{0};
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(counter.fetch_add(1)));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return make_error(errno_text(errno));
    }
    if (fd < 0) return make_error(errno_text(EEXIST));

    auto fail = [&](int err) -> Status<> {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return make_error(errno_text(err));
    };
    // The umask may have narrowed the creation mode; the token file must be
    // exactly owner-only, and a replaced settings file keeps its permissions.
    const std::optional<mode_t> final_mode = how == Replace::OwnerOnly ? std::optional<mode_t>(0600) : keep_mode;
    if (final_mode && ::fchmod(fd, *final_mode) != 0) return fail(errno);
    if (auto written = write_all(fd, data); !written) {
        ::close(fd);
        ::unlink(temp.c_str());
        return make_error(written.error());
    }
    if (::fsync(fd) != 0) return fail(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    // Make the rename itself durable; the content is already in place, so a
    // failure here is not reported.
    if (const int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return ok_status();
}

}  // namespace

Agent::Agent(shell::AppHandle app_handle, Sender<AgentMessage> worker_end,
             std::shared_ptr<const Endpoints> endpoints_copy, std::filesystem::path data_folder, AgentInner inner,
             const runtime::Clock& clock)
    : app(app_handle),
      worker(std::move(worker_end)),
      browser(app_handle),
      endpoints(std::move(endpoints_copy)),
      data_dir(std::move(data_folder)),
      inner_(std::move(inner)),
      clock_(clock) {}

void extend_sync_window(Agent& agent) {
    const auto until = agent.clock().now() + kSyncWindow;
    agent.with_inner([&](AgentInner& in) { in.sync_until = until; });
}

bool send_sync_request(Agent& agent) {
    if (agent.sync_pending.exchange(true)) return false;
    (void)agent.worker.send(SyncRequest{});  // a failed send (worker gone) is ignored
    return true;
}

Settings read_settings_file(const std::filesystem::path& data_dir) {
    auto bytes = read_whole_file(data_dir / kSettingsFile);
    if (!bytes) return Settings{};
    auto settings = deserialize_settings(*bytes);  // also refuses text that isn't UTF-8
    return settings.ok() ? std::move(settings.value()) : Settings{};
}

AgentInner make_agent_inner(const Settings& settings, std::optional<std::string> token) {
    AgentInner inner;
    inner.token = std::move(token);
    for (const auto& [id, text] : settings.folders) inner.folders.emplace(id, std::filesystem::path(text));
    inner.default_mode = settings.default_mode;
    return inner;
}

void save_settings(Agent& agent) {
    Settings copy = agent.with_inner([](AgentInner& in) {
        Settings s;
        s.default_mode = in.default_mode;
        for (const auto& [id, path] : in.folders) s.folders.emplace(id, path.string());
        return s;
    });
    const std::string text = serialize_settings(copy);
    auto written = replace_file(agent.data_dir / kSettingsFile, text, Replace::KeepOld);
    if (!written) log_always("settings couldn't be saved: " + written.error());
}

std::optional<std::filesystem::path> find_project_folder(Agent& agent, std::int64_t vanto) {
    return agent.with_inner([&](AgentInner& in) -> std::optional<std::filesystem::path> {
        auto it = in.folders.find(vanto);
        if (it == in.folders.end()) return std::nullopt;
        return it->second;
    });
}

Mode resolve_mode(Agent& agent, std::optional<std::int64_t> vanto) {
    return agent.with_inner([&](AgentInner& in) {
        if (vanto) {
            auto it = in.modes.find(*vanto);
            if (it != in.modes.end()) return it->second;
        }
        return in.default_mode;
    });
}

bool is_busy(Agent& agent, std::int64_t vanto) {
    // Each test takes and releases only its own lock.
    if (auto waiting = read_pending_approval(agent.approvals); waiting && waiting->vanto == vanto) return true;
    {
        std::lock_guard<std::mutex> guard(agent.running_lock);
        if (agent.running && agent.running->vanto == vanto) return true;
    }
    const auto now = agent.clock().now();
    return agent.with_inner([&](AgentInner& in) {
        if (in.stopped.count(vanto)) return false;
        auto it = in.activity.find(vanto);
        if (it == in.activity.end()) return false;
        const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - it->second);
        return whole_seconds < kBusyAfterActivity;
    });
}

AgentStatus report_status(Agent& agent, std::optional<std::int64_t> vanto) {
    const Mode mode = resolve_mode(agent, vanto);
    const bool busy = vanto ? is_busy(agent, *vanto) : false;
    AgentStatus status;
    agent.with_inner([&](AgentInner& in) {
        status.default_mode = std::string(mode_name(in.default_mode));
        status.linked = in.token.has_value();
    });
    status.mode = std::string(mode_name(mode));
    status.platform = std::string(os::kProfile.platform_name);
    status.busy = busy;
    return status;
}

void log_diagnostic(std::string_view text) {
    if (std::getenv("VANTO_AI_LOG") == nullptr) return;
    write_line(text);
}

void log_always(std::string_view text) { write_line(text); }

std::string_view trim_unicode_white_space(std::string_view text) { return text::trim_white_space(text); }

std::optional<std::string> read_device_token(const std::filesystem::path& data_dir) {
    auto bytes = read_whole_file(data_dir / kTokenFile);
    if (!bytes) return std::nullopt;
    auto opened = os::unprotect(*bytes);
    // Anything that doesn't open is read as the plain form.
    std::string text = opened.ok() ? std::move(opened.value()) : std::move(*bytes);
    if (!is_valid_utf8(text)) return std::nullopt;
    const std::string_view token = trim_unicode_white_space(text);
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

void save_device_token(const std::filesystem::path& data_dir, const std::optional<std::string>& token) {
    const auto path = data_dir / kTokenFile;
    if (!token) {
        std::error_code ec;
        std::filesystem::remove(path, ec);  // a missing file is not a failure
        if (ec) log_always("this computer's sign-in couldn't be saved: " + ec.message());
        return;
    }
    auto sealed = os::protect(*token);
    if (!sealed) {
        log_always("this computer's sign-in couldn't be saved: " + sealed.error());
        return;
    }
    auto written = replace_file(path, sealed.value(), Replace::OwnerOnly);
    if (!written) log_always("this computer's sign-in couldn't be saved: " + written.error());
}

void forget_device_token(Agent& agent) {
    agent.with_inner([](AgentInner& in) {
        in.token.reset();
        in.hello_cache.reset();
    });
    save_device_token(agent.data_dir, std::nullopt);
}

}  // namespace vanto_ai::agent
