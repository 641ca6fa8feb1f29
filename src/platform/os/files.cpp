#include "platform/os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace vanto_ai::os {

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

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

}  // namespace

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

}  // namespace vanto_ai::os
