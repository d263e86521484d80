// Owned temporary files: exclusive names, owner locks, and the clean-up of
// files whose owner is gone.
#include "imaging/temp_files.hpp"

#include "imaging/file_io.hpp"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace qm::imaging {
namespace {

// 64 random bits for names; O_EXCL makes the names safe, the randomness only
// makes collisions (and retries) unlikely.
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

bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name `name` in `dir_fd` still leads to the file open as `fd`.
bool name_leads_to(int dir_fd, const char* name, int fd) {
    struct stat by_name {
    }, by_fd{};
    return ::fstatat(dir_fd, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &by_fd) == 0 && same_file(by_name, by_fd);
}

// Up to 16 leading bytes of the file open as `fd`.
std::string first_bytes_of(int fd) {
    char buffer[16];
    ssize_t n = -1;
    do {
        n = ::pread(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

} // namespace

std::string random_name_part() {
    static constexpr char alphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint64_t bits = random_bits();
    std::string part(6, 'x');
    for (char& c : part) {
        c = alphabet[bits % 62];
        bits /= 62;
    }
    return part;
}

std::string hidden_temp_name(std::string_view final_name) {
    // 1 + 200 + 1 + 6 + 4 bytes: within NAME_MAX (255) for any final name.
    const std::string_view stem = final_name.size() > 200 ? final_name.substr(0, 200) : final_name;
    std::string name(1, '.');
    name.append(stem).append(1, '.').append(random_name_part()).append(".tmp");
    return name;
}

bool is_hidden_temp_name(std::string_view name) {
    // "." + at least one byte + "." + 6 name characters + ".tmp"
    if (name.size() < 1 + 1 + 1 + 6 + 4 || name.front() != '.' ||
        name.substr(name.size() - 4) != ".tmp")
        return false;
    const std::string_view random = name.substr(name.size() - 10, 6);
    for (const char c : random)
        if (!is_name_character(c))
            return false;
    return name[name.size() - 11] == '.';
}

bool lock_as_owner(int fd) {
    int done = -1;
    do {
        done = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (done != 0 && errno == EINTR);
    return done == 0;
}

Result<UniqueFd> create_owned_file(const std::string& path, unsigned mode, int& error_number) {
    error_number = 0;
    int raw = -1;
    do {
        raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                     static_cast<mode_t>(mode));
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        error_number = errno;
        return make_error(os_error_text(errno));
    }
    UniqueFd fd{FdDeleter::pointer{raw}};
    // Between the creation and the lock another run's clean-up may have seen
    // the file unlocked and removed it; then the name is no longer ours.
    if (!lock_as_owner(raw) || !name_leads_to(AT_FDCWD, path.c_str(), raw)) {
        error_number = EEXIST;
        return make_error(os_error_text(EEXIST));
    }
    return fd;
}

bool starts_like_our_image(std::string_view bytes) {
    const auto starts_with = [&](std::string_view prefix) {
        return bytes.substr(0, prefix.size()) == prefix;
    };
    return starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)) ||
           starts_with(std::string_view("\xff\xd8\xff", 3)) ||
           (starts_with("RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP");
}

std::size_t remove_abandoned_files(const std::string& folder, const LeftoverRule& rule) {
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.empty() ? "." : folder.c_str()));
    if (!dir)
        return 0;
    const int dir_fd = ::dirfd(dir.get());
    const uid_t me = ::geteuid();
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const char* name = entry->d_name;
        if (!rule.name_is_ours(name))
            continue;
        const int raw =
            ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
        if (raw < 0)
            continue;
        const UniqueFd fd{FdDeleter::pointer{raw}};
        struct stat info {};
        if (::fstat(raw, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != me)
            continue;
        if (!lock_as_owner(raw))
            continue; // its owner is alive
        if (!rule.content_is_ours(info.st_size > 0 ? first_bytes_of(raw) : std::string()))
            continue;
        // Only a lock holder removes, and it checks first that the name still
        // leads to the file it locked: nobody can have swapped it since.
        if (!name_leads_to(dir_fd, name, raw))
            continue;
        if (::unlinkat(dir_fd, name, 0) == 0)
            ++removed;
    }
    return removed;
}

} // namespace qm::imaging
