// Whole-file reads and crash-safe writes. Operating-system failures read
// "{message} (os error {errno})". Any thread.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qm::imaging {

std::string os_error_text(int error_number);

Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path);

// Writes a file under a temporary name in the destination's folder (created
// with mode 0666 before the umask) and renames it over the final path only on
// commit(): a failed write leaves neither a partial file nor a damaged old one.
class AtomicFile {
public:
    static Result<AtomicFile> create(const std::string& final_path);
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    ~AtomicFile(); // removes the temporary file unless committed

    int fd() const { return m_fd; }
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
