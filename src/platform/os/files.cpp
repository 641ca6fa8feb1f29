#include "platform/os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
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

// Makes the folder and its missing parents owner-only; folders already there
// are left as they are (they may be shared ones, such as ~/.config).
Status<> make_missing_dirs(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return make_error(errno_text(ENOTDIR));
        return ok_status();
    }
    if (errno != ENOENT) return make_error(errno_text(errno));
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty() && parent != path)
        if (auto made = make_missing_dirs(parent); !made) return made;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return make_error(errno_text(errno));
    return ok_status();
}

// The whole content of the open file, when it is no larger than max_bytes.
// The buffer is made at the size the file has, never larger than the bound;
// a file that grew meanwhile is read again at its new size.
std::optional<std::string> read_within(int fd, std::size_t max_bytes) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes)
            return std::nullopt;
        std::string data(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            if (n == 0) break;  // it shrank: what is there is all of it
            done += static_cast<std::size_t>(n);
        }
        data.resize(done);
        char more = 0;
        ssize_t n = 0;
        do n = ::pread(fd, &more, 1, static_cast<off_t>(done));
        while (n < 0 && errno == EINTR);
        if (n < 0) return std::nullopt;
        if (n == 0) return data;
    }
    return std::nullopt;  // still growing: not a file to trust
}

}  // namespace

std::optional<std::string> read_stored_file(const std::filesystem::path& path, Links links, std::size_t max_bytes) {
    // Looked at before it is opened, so no device is ever opened; the open
    // itself never waits (a FIFO swapped in meanwhile), and what was opened is
    // looked at again.
    struct stat seen {};
    const int looked = links == Links::Follow ? ::stat(path.c_str(), &seen) : ::lstat(path.c_str(), &seen);
    if (looked != 0 || !S_ISREG(seen.st_mode)) return std::nullopt;
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // The stored files are the person's alone; one found wider is narrowed
    // (a failure, on a file that isn't ours, leaves it as it was).
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0600);
    std::optional<std::string> data = read_within(fd, max_bytes);
    ::close(fd);
    return data;
}

Status<> replace_file(const std::filesystem::path& path, std::string_view data, Replace how) {
    std::filesystem::path target = path;
    const mode_t mode = 0600;  // both stored files are the person's alone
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
    // exactly owner-only, and a replaced settings file keeps its permissions
    // as far as they are owner read and write.
    const std::optional<mode_t> final_mode =
        how == Replace::OwnerOnly ? std::optional<mode_t>(0600)
                                  : (keep_mode ? std::optional<mode_t>(*keep_mode & 0600) : std::nullopt);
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

Status<> make_private_dir(const std::filesystem::path& path) {
    if (auto made = make_missing_dirs(path); !made) return made;
    // Opened, so the folder narrowed is the one looked at (a link to a folder
    // is followed: the person may keep the data elsewhere).
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return make_error(errno_text(errno));
    Status<> narrowed = ok_status();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        narrowed = make_error(errno_text(errno));
    } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
        narrowed = make_error(errno_text(errno));
    }
    ::close(fd);
    return narrowed;
}

}  // namespace vanto_ai::os
