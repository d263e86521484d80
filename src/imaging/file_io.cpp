// Whole-file reads and writes through a temporary name. Every open is
// non-blocking at first so that a FIFO named as input cannot stall a worker,
// and only regular files are read.
#include "imaging/file_io.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <stdexcept>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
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

// 64 random bits for temporary names; O_EXCL makes them safe, the randomness
// only makes collisions (and retries) unlikely.
std::uint64_t random_bits() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value))
        return value;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    static std::atomic<std::uint64_t> counter{0};
    value = static_cast<std::uint64_t>(now.tv_nsec) ^
            (static_cast<std::uint64_t>(now.tv_sec) << 32) ^
            (static_cast<std::uint64_t>(::getpid()) << 16) ^ (++counter * 0x9e3779b97f4a7c15ull);
    // splitmix64 finaliser
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ull;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebull;
    return value ^ (value >> 31);
}

std::string random_suffix() {
    static constexpr char alphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint64_t bits = random_bits();
    std::string suffix(6, 'x');
    for (char& c : suffix) {
        c = alphabet[bits % 62];
        bits /= 62;
    }
    return suffix;
}

} // namespace

std::string os_error_text(int error_number) {
    // strerrordesc_np ignores LC_MESSAGES, unlike strerror: GTK sets the locale
    // from the environment and the texts must not change with it.
    const char* description = ::strerrordesc_np(error_number);
    std::string text = description != nullptr ? std::string(description)
                                              : "Unknown error " + std::to_string(error_number);
    return text + " (os error " + std::to_string(error_number) + ")";
}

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

AtomicFile::AtomicFile(int fd, std::string temp_path, std::string final_path)
    : m_fd(fd), m_temp_path(std::move(temp_path)), m_final_path(std::move(final_path)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : m_fd(other.m_fd), m_temp_path(std::move(other.m_temp_path)),
      m_final_path(std::move(other.m_final_path)), m_committed(other.m_committed) {
    other.m_fd = -1;
    other.m_committed = true; // the moved-from object owns nothing to remove
}

AtomicFile::~AtomicFile() {
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_committed && !m_temp_path.empty())
        ::unlink(m_temp_path.c_str());
}

Result<AtomicFile> AtomicFile::create(const std::string& final_path) {
    const auto slash = final_path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : final_path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? final_path : final_path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return make_error("Not a file name: " + final_path);

    // Keep the temporary name within NAME_MAX (255) even for long final names.
    const std::string stem = name.size() > 200 ? name.substr(0, 200) : name;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = folder + "." + stem + "." + random_suffix() + ".tmp";
        int fd = -1;
        do {
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0)
            return AtomicFile(fd, std::move(temp), final_path);
        if (errno != EEXIST)
            return make_error(os_error_text(errno));
    }
    return make_error(os_error_text(EEXIST));
}

Result<void> AtomicFile::write_all(std::span<const std::uint8_t> bytes) {
    if (m_fd < 0)
        return make_error(os_error_text(EBADF));
    return write_all_to_fd(m_fd, bytes);
}

Result<void> AtomicFile::commit() {
    if (m_fd < 0 || m_committed)
        return make_error(os_error_text(EBADF));
    const int fd = m_fd;
    m_fd = -1;
    // close() reports deferred write errors (NFS, quotas); EINTR still closes
    // the descriptor on Linux, so it is not retried.
    if (::close(fd) != 0 && errno != EINTR)
        return make_error(os_error_text(errno));
    if (::rename(m_temp_path.c_str(), m_final_path.c_str()) != 0)
        return make_error(os_error_text(errno));
    m_committed = true;
    return {};
}

} // namespace qm::imaging
