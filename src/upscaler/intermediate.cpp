// Reserving, holding and removing intermediate files.
#include "upscaler/intermediate.hpp"

#include "common/os_error.hpp"
#include "imaging/file_io.hpp"
#include "imaging/temp_files.hpp"
#include "upscaler/text.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::upscaler {
namespace {

std::uint64_t unix_millis_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before the epoch is clamped to 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Hands out strictly increasing millisecond stamps within the process.
std::uint64_t next_unused_millis() {
    static std::atomic<std::uint64_t> last_used{0};
    const std::uint64_t now = unix_millis_now();
    std::uint64_t previous = last_used.load();
    std::uint64_t chosen = 0;
    do {
        // When the clock has not moved past the last stamp, the next integer is used; two calls
        // within millisecond 1000 get 1000 and 1001. A failed exchange reloads `previous`, so the
        // choice is recomputed.
        chosen = now > previous ? now : previous + 1;
    } while (!last_used.compare_exchange_weak(previous, chosen));
    return chosen;
}

// "qm_upright_XXXXXX.png": the upright copy handed to the neural program
// (neural_input.hpp), held under the same owner lock.
bool is_upright_copy_name(std::string_view name) {
    constexpr std::string_view prefix = "qm_upright_", suffix = ".png";
    // The length is checked first so that the substr calls below stay in range; exactly six
    // letters or digits must sit between the prefix and the suffix.
    if (name.size() != prefix.size() + 6 + suffix.size() ||
        name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix)
        return false;
    for (const char c : name.substr(prefix.size(), 6))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

bool is_intermediate_name(std::string_view name) {
    constexpr std::string_view prefix = "qm_tmp_", suffix = ".png";
    // At least one character must sit between the prefix and ".png", and all of them must be
    // digits, as make_intermediate_path writes them: "qm_tmp_.png" is refused and "qm_tmp_42.png"
    // passes.
    if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix)
        return false;
    for (const char c : name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()))
        if (c < '0' || c > '9')
            return false;
    return true;
}

// An intermediate is reserved empty and written as a PNG; an engine killed
// in between leaves either.
bool is_empty_or_png_start(std::string_view bytes) {
    return bytes.empty() || bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
}

constexpr int max_name_attempts = 1000;

} // namespace

std::string temporary_folder(const platform::AppHandle& app) {
    const auto tmpdir = app.environment_variable("TMPDIR");
    // An unset or empty TMPDIR falls back to "/tmp".
    return tmpdir && !tmpdir->empty() ? *tmpdir : std::string("/tmp");
}

std::string make_intermediate_path(const platform::AppHandle& app) {
    return join_path(temporary_folder(app),
                     "qm_tmp_" + std::to_string(next_unused_millis()) + ".png");
}

Result<Intermediate> Intermediate::reserve(const platform::AppHandle& app) {
    // Only a name collision (EEXIST) is retried, with the next unused stamp; any other error
    // returns at once. After 1000 collisions the EEXIST text is returned.
    for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
        std::string path = make_intermediate_path(app);
        int error_number = 0;
        // 0600: the enlarged picture is the user's, not the machine's.
        auto fd = imaging::create_owned_file(path, 0600, error_number);
        if (fd)
            return Intermediate(std::move(path), std::move(*fd));
        if (error_number != EEXIST)
            return make_error(fd.error());
    }
    return make_error(os_error_text(EEXIST));
}

bool Intermediate::has_content() const {
    struct stat info {};
    // A file that cannot be examined by name counts as having no content.
    return ::stat(m_path.c_str(), &info) == 0 && info.st_size > 0;
}

void Intermediate::hold_current_file() {
    struct stat by_name {
    }, held{};
    // Nothing changes when no file is held, either side cannot be examined, or the name still
    // leads to the held file (same device and inode).
    if (!m_fd || ::stat(m_path.c_str(), &by_name) != 0 || ::fstat(m_fd.get().fd, &held) != 0)
        return;
    if (by_name.st_dev == held.st_dev && by_name.st_ino == held.st_ino)
        return;
    const int raw = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (raw < 0)
        return;
    imaging::UniqueFd fd{imaging::FdDeleter::pointer{raw}};
    // The descriptor is swapped only once the owner lock on the new file is taken; otherwise the
    // old one stays held.
    if (imaging::lock_as_owner(raw))
        m_fd = std::move(fd);
}

void Intermediate::remove() noexcept {
    if (!m_fd)
        return;
    // Removed while still locked: no other run's clean-up can be between
    // the check and the removal of this file.
    struct stat by_name {
    }, held{};
    // The path is unlinked only while it still names the held file; reset afterwards closes the
    // descriptor and releases the lock, whether or not the unlink happened.
    if (::lstat(m_path.c_str(), &by_name) == 0 && ::fstat(m_fd.get().fd, &held) == 0 &&
        by_name.st_dev == held.st_dev && by_name.st_ino == held.st_ino)
        ::unlink(m_path.c_str());
    m_fd.reset();
}

std::size_t remove_abandoned_intermediates(const std::string& folder) {
    // Both the intermediate pattern and the upright-copy pattern are offered as candidates, and
    // the content test accepts only files that are empty or start with the PNG signature.
    return imaging::remove_abandoned_files(folder, {[](std::string_view name) {
                                                        return is_intermediate_name(name) ||
                                                               is_upright_copy_name(name);
                                                    },
                                                    &is_empty_or_png_start});
}

} // namespace qm::upscaler
