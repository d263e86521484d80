// Whole-file reads and crash-safe writes. Operating-system failures read
// "{message} (os error {errno})". Any thread.
#pragma once

#include "common/result.hpp"
#include "imaging/c_handles.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qm::imaging {

// "{description} (os error {n})", e.g. "No such file or directory (os error 2)".
// The description is the C library's English text whatever the locale, so the
// messages stay the same under a translated desktop.
std::string os_error_text(int error_number);

// Reads a regular file whole. A directory, a FIFO or a device gives an error
// text; opening never waits for a FIFO's writer.
Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path);

// Writes every byte to `fd`, continuing after short writes and EINTR.
Result<void> write_all_to_fd(int fd, std::span<const std::uint8_t> bytes);

// Sequential reads from the start of a regular file, for callers that need
// only its first bytes (header probes). Same refusals as read_whole_file.
class FileReader {
public:
    static Result<FileReader> open(const std::string& path);

    // Fills `into` as far as the file allows; a count below into.size() means
    // the file has ended.
    Result<std::size_t> read(std::span<std::uint8_t> into);

private:
    explicit FileReader(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;
};

// Writes a file under a temporary name in the destination's folder (created
// with mode 0666 before the umask) and renames it over the final path only on
// commit(): a failed write leaves neither a partial file nor a damaged old one.
// The temporary file is ".{name}.{random}.tmp". No fsync: the promise is about
// failed or abandoned writes and crashes of this process, not power loss.
class AtomicFile {
public:
    static Result<AtomicFile> create(const std::string& final_path);
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    ~AtomicFile(); // removes the temporary file unless committed

    int fd() const { return m_fd; }
    const std::string& temp_path() const { return m_temp_path; }
    Result<void> write_all(std::span<const std::uint8_t> bytes);
    Result<void> commit(); // close (checked), then rename into place

private:
    AtomicFile(int fd, std::string temp_path, std::string final_path);
    int m_fd = -1;
    std::string m_temp_path;
    std::string m_final_path;
    bool m_committed = false;
};

} // namespace qm::imaging
