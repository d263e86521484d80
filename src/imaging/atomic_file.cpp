// AtomicFile: the new content is written aside and put in place only when
// complete, keeping what the replaced file was (see file_io.hpp).
#include "imaging/file_io.hpp"
#include "imaging/temp_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qm::imaging {
namespace {

constexpr int max_link_hops = 40; // as the kernel's own limit (ELOOP)

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path a write through `path` reaches: symbolic links followed, also a
// dangling one (the write then creates the file it names).
Result<std::string> resolve_links(std::string path) {
    for (int hop = 0; hop < max_link_hops; ++hop) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return path;
        std::vector<char> target(
            static_cast<std::size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) + 1);
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0)
            return make_error(os_error_text(errno));
        if (static_cast<std::size_t>(n) >= target.size())
            return make_error(os_error_text(ENAMETOOLONG));
        const std::string to(target.data(), static_cast<std::size_t>(n));
        path = !to.empty() && to.front() == '/' ? to : folder_of(path) + to;
    }
    return make_error(os_error_text(ELOOP));
}

// The existing file at `path` opened for writing without changing it: the
// same permission check as the truncating open, with the same error. No
// file there gives an empty handle.
Result<UniqueFd> open_existing_for_writing(const std::string& path, const std::string& shown,
                                           struct stat& info) {
    int raw = -1;
    do {
        raw = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        if (errno == ENOENT)
            return UniqueFd{};
        return make_error(os_error_text(errno));
    }
    UniqueFd fd{FdDeleter::pointer{raw}};
    if (::fstat(raw, &info) != 0)
        return make_error(os_error_text(errno));
    if (!S_ISREG(info.st_mode))
        return make_error("Not a regular file: " + shown);
    return fd;
}

bool proc_fd_links_work() {
    return ::access("/proc/self/fd", X_OK) == 0;
}

// An unnamed file in `folder`, or an empty handle where the file system (or
// a missing /proc, needed to name it later) does not offer one.
Result<UniqueFd> open_unnamed(const std::string& folder) {
    if (!proc_fd_links_work())
        return UniqueFd{};
    int raw = -1;
    do {
        raw = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    } while (raw < 0 && errno == EINTR);
    if (raw >= 0) {
        UniqueFd fd{FdDeleter::pointer{raw}};
        lock_as_owner(raw); // an unnamed file is ours alone; the lock covers its named moment
        return fd;
    }
    // Not offered here (older kernels report EISDIR, file systems EOPNOTSUPP).
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
        return UniqueFd{};
    return make_error(os_error_text(errno));
}

Result<std::pair<UniqueFd, std::string>> create_hidden(const std::string& folder,
                                                       const std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = folder + hidden_temp_name(name);
        int error_number = 0;
        auto fd = create_owned_file(temp, 0666, error_number);
        if (fd)
            return std::make_pair(std::move(*fd), std::move(temp));
        if (error_number != EEXIST)
            return make_error(fd.error());
    }
    return make_error(os_error_text(EEXIST));
}

// Owner and group first (changing them may clear set-id bits), then the
// mode. Owner and group are best effort: an ordinary user may only give a
// file to one of their own groups.
Result<void> carry_over_attributes(int fd, const struct stat& old) {
    struct stat mine {};
    if (::fstat(fd, &mine) == 0 && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid)) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 && mine.st_gid != old.st_gid)
            (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0)
        return make_error(os_error_text(errno));
    return {};
}

Result<void> copy_over(int from, int to, off_t size) {
    std::vector<char> buffer(1u << 20);
    off_t at = 0;
    while (at < size) {
        const ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return make_error(os_error_text(errno));
        if (n == 0)
            return make_error(os_error_text(EIO));
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w =
                ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(n - done), at + done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return make_error(os_error_text(errno));
            done += w;
        }
        at += n;
    }
    return {};
}

// close() reports deferred write errors (NFS, quotas); EINTR still closes
// the descriptor on Linux, so it is not retried.
Result<void> checked_close(int fd) {
    if (::close(fd) != 0 && errno != EINTR)
        return make_error(os_error_text(errno));
    return {};
}

} // namespace

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : m_fd(other.m_fd), m_existing_fd(other.m_existing_fd),
      m_temp_path(std::move(other.m_temp_path)), m_target(std::move(other.m_target)),
      m_replaces(other.m_replaces), m_committed(other.m_committed) {
    other.m_fd = -1;
    other.m_existing_fd = -1;
    other.m_temp_path.clear();
    other.m_committed = true; // the moved-from object owns nothing to remove
}

AtomicFile::~AtomicFile() {
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_existing_fd >= 0)
        ::close(m_existing_fd);
    if (!m_committed && !m_temp_path.empty())
        ::unlink(m_temp_path.c_str());
}

Result<AtomicFile> AtomicFile::create(const std::string& final_path) {
    if (final_path.find('\0') != std::string::npos)
        return make_error("Path contains a NUL character: " +
                          final_path.substr(0, final_path.find('\0')));
    const std::string requested_name = name_of(final_path);
    if (requested_name.empty() || requested_name == "." || requested_name == "..")
        return make_error("Not a file name: " + final_path);

    auto target = resolve_links(final_path);
    if (!target)
        return make_error(target.error());

    AtomicFile file;
    file.m_target = std::move(*target);
    struct stat old {};
    auto existing = open_existing_for_writing(file.m_target, final_path, old);
    if (!existing)
        return make_error(existing.error());
    file.m_replaces = static_cast<bool>(*existing);

    const std::string folder = folder_of(file.m_target);
    // A file the user may write in a folder they may not: no new name can
    // be made beside it, but the truncating open would succeed. The new
    // content then waits in memory and goes into the file in place.
    const auto write_in_place_from_memory = [&]() -> Result<AtomicFile> {
        const int raw = ::memfd_create("quillmere-new-content", MFD_CLOEXEC);
        if (raw < 0)
            return make_error(os_error_text(errno));
        file.m_fd = raw;
        file.m_existing_fd = existing->release().fd;
        return std::move(file);
    };
    const auto folder_refused = [&](const std::string& error) {
        return file.m_replaces && (error == os_error_text(EACCES) || error == os_error_text(EPERM));
    };

    auto unnamed = open_unnamed(folder);
    if (!unnamed) {
        if (folder_refused(unnamed.error()))
            return write_in_place_from_memory();
        return make_error(unnamed.error());
    }
    if (*unnamed) {
        file.m_fd = unnamed->release().fd;
    } else {
        auto hidden = create_hidden(folder, name_of(file.m_target));
        if (!hidden) {
            if (folder_refused(hidden.error()))
                return write_in_place_from_memory();
            return make_error(hidden.error());
        }
        file.m_fd = hidden->first.release().fd;
        file.m_temp_path = std::move(hidden->second);
    }

    if (file.m_replaces) {
        if (old.st_nlink > 1) {
            file.m_existing_fd = existing->release().fd;
        } else if (auto carried = carry_over_attributes(file.m_fd, old); !carried) {
            return make_error(carried.error());
        }
    }
    return file;
}

Result<void> AtomicFile::write_all(std::span<const std::uint8_t> bytes) {
    if (m_fd < 0)
        return make_error(os_error_text(EBADF));
    return write_all_to_fd(m_fd, bytes);
}

Result<void> AtomicFile::commit() {
    if (m_fd < 0 || m_committed)
        return make_error(os_error_text(EBADF));
    return m_existing_fd >= 0 ? commit_in_place() : commit_by_rename();
}

Result<void> AtomicFile::commit_by_rename() {
    // A second descriptor keeps the owner lock while the first one is closed
    // for its deferred errors.
    const int kept_raw = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    if (kept_raw < 0)
        return make_error(os_error_text(errno));
    const UniqueFd kept{FdDeleter::pointer{kept_raw}};
    const int fd = m_fd;
    m_fd = -1;
    if (auto closed = checked_close(fd); !closed)
        return closed;

    if (m_temp_path.empty()) {
        // The unnamed file gets its hidden name only now, for the rename.
        const std::string proc_link = "/proc/self/fd/" + std::to_string(kept_raw);
        const std::string folder = folder_of(m_target);
        for (int attempt = 0; m_temp_path.empty(); ++attempt) {
            std::string temp = folder + hidden_temp_name(name_of(m_target));
            if (::linkat(AT_FDCWD, proc_link.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) ==
                0)
                m_temp_path = std::move(temp);
            else if (errno != EEXIST || attempt == 100)
                return make_error(os_error_text(errno));
        }
    }
    if (::rename(m_temp_path.c_str(), m_target.c_str()) != 0)
        return make_error(os_error_text(errno));
    m_committed = true;
    return {};
}

Result<void> AtomicFile::commit_in_place() {
    struct stat info {};
    if (::fstat(m_fd, &info) != 0)
        return make_error(os_error_text(errno));
    // Room for the whole new content first: a full disk must stop the update
    // before the old content is touched. File systems without reservations
    // (EOPNOTSUPP) go on.
    if (info.st_size > 0 && ::fallocate(m_existing_fd, FALLOC_FL_KEEP_SIZE, 0, info.st_size) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        return make_error(os_error_text(errno));
    if (auto copied = copy_over(m_fd, m_existing_fd, info.st_size); !copied)
        return copied;
    if (::ftruncate(m_existing_fd, info.st_size) != 0)
        return make_error(os_error_text(errno));
    const int existing = m_existing_fd;
    m_existing_fd = -1;
    if (auto closed = checked_close(existing); !closed)
        return closed;
    ::close(m_fd);
    m_fd = -1;
    if (!m_temp_path.empty())
        ::unlink(m_temp_path.c_str());
    m_temp_path.clear();
    m_committed = true;
    return {};
}

} // namespace qm::imaging
