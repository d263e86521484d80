// Whole-file reads and writes through a temporary name. Every open is
// non-blocking at first so that a FIFO named as input cannot stall a worker,
// and only regular files are read.
#include "imaging/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::imaging {

namespace {

struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};

// Opens `path` for reading without waiting (O_NONBLOCK keeps a FIFO from
// blocking the open), refuses anything but a regular file, then makes reads
// blocking again.
Result<OpenedFile> open_regular_file(const std::string& path) {
    int raw = -1;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0)
        return make_error(os_error_text(errno));
    UniqueFd fd{FdDeleter::pointer{raw}};

    struct stat info {};
    if (::fstat(raw, &info) != 0)
        return make_error(os_error_text(errno));
    if (S_ISDIR(info.st_mode))
        return make_error(os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode))
        return make_error("Not a regular file: " + path);

    const int flags = ::fcntl(raw, F_GETFL);
    if (flags < 0 || ::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return make_error(os_error_text(errno));
    return OpenedFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

Result<std::size_t> read_fully(int fd, std::span<std::uint8_t> into) {
    std::size_t done = 0;
    while (done < into.size()) {
        const ssize_t n = ::read(fd, into.data() + done, into.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return make_error(os_error_text(errno));
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

} // namespace

Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path) {
    auto opened = open_regular_file(path);
    if (!opened)
        return make_error(opened.error());
    const int fd = opened->fd.get().fd;

    std::vector<std::uint8_t> bytes;
    try {
        if (opened->size > std::numeric_limits<std::size_t>::max() / 2)
            return make_error("File too large: " + path);
        // One byte more than the size, so that a file at its stated size ends
        // with a single short read; files that report no size (/proc) grow.
        std::size_t capacity = static_cast<std::size_t>(opened->size) + 1;
        if (capacity < 4096)
            capacity = 4096;
        bytes.resize(capacity);
        std::size_t used = 0;
        for (;;) {
            if (used == bytes.size())
                bytes.resize(bytes.size() * 2);
            auto got = read_fully(fd, std::span(bytes).subspan(used));
            if (!got)
                return make_error(got.error());
            used += *got;
            if (used < bytes.size())
                break; // the read stopped short: end of file
        }
        bytes.resize(used);
        bytes.shrink_to_fit();
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory reading " + path);
    } catch (const std::length_error&) {
        return make_error("File too large: " + path);
    }
    return bytes;
}

Result<void> write_all_to_fd(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return make_error(os_error_text(errno));
        }
        if (n == 0)
            return make_error(os_error_text(EIO));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<FileReader> FileReader::open(const std::string& path) {
    auto opened = open_regular_file(path);
    if (!opened)
        return make_error(opened.error());
    return FileReader(std::move(opened->fd));
}

Result<std::size_t> FileReader::read(std::span<std::uint8_t> into) {
    return read_fully(m_fd.get().fd, into);
}

} // namespace qm::imaging
