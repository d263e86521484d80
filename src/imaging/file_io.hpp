// Whole-file reads and crash-safe writes. Operating-system failures read
// "{message} (os error {errno})". Any thread.
#pragma once

#include "common/os_error.hpp"
#include "common/result.hpp"
#include "imaging/c_handles.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qm::imaging {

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

// Writes a file so that the earlier file at the final path stays intact until
// the new one is complete, and so that an interrupted write leaves no trace.
// Where the file system allows, the data goes into an unnamed file
// (O_TMPFILE) that only gets a name at commit(); elsewhere into the hidden
// ".{name}.{random}.tmp" beside it, locked as ours (see temp_files.hpp) so a
// later run can remove it once this process is gone. No fsync: the promise
// is about failed or abandoned writes and crashes of this process, not power
// loss.
//
// Replacing keeps what the existing file was:
// - a symbolic link stays; the file it leads to is replaced;
// - permission bits, and owner and group where the process may set them,
//   carry over (a new file gets 0666 less the umask);
// - a file with several names (hard links) is updated in place, so every
//   name sees the new content: the new content is first written completely
//   to the temporary file, space for it is reserved, and only then copied
//   over the old content. That copy is the one moment a crash could leave a
//   mixed file; the rename cannot be used, as it would split the names;
// - a file the process may write in a folder where it may not create names
//   is updated in place the same way, the new content held in memory
//   (memfd) until it is complete;
// - a file the process may not write is refused with the system's text, as
//   opening it for writing would be; so is anything that is not a regular
//   file (a folder, a device, a FIFO).
class AtomicFile {
public:
    static Result<AtomicFile> create(const std::string& final_path);
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    ~AtomicFile(); // drops the new content unless committed

    int fd() const { return m_fd; }
    // Whether commit() replaces an existing file (whose mode then carries over).
    bool replaces_existing() const { return m_replaces; }
    Result<void> write_all(std::span<const std::uint8_t> bytes);
    Result<void> commit(); // close (checked), then put in place

private:
    AtomicFile() = default;
    Result<void> commit_by_rename();
    Result<void> commit_in_place();

    int m_fd = -1;           // the new content (read and write)
    int m_existing_fd = -1;  // the file updated in place; -1 unless hard-linked
    std::string m_temp_path; // empty while the new content has no name
    std::string m_target;    // the final path with its symbolic links resolved
    bool m_replaces = false;
    bool m_committed = false;
};

} // namespace qm::imaging
