// The file-read scope: which files the page may read through readFileBytes.
// Six folder patterns, "$TEMP/**", "$APPDATA/**", "$DOCUMENT/**",
// "$DOWNLOAD/**", "$DESKTOP/**", "$HOME/**", in that order, plus whatever
// the user dropped on the window (a file exactly; a folder with its direct
// entries). The matching rules are those of the patterns: letters compared
// without regard to ASCII case, `*` and `?` never cross a "/", and no
// wildcard matches a component starting with "." below the named folder
// (the folder itself may hold such components).
//
// A path is matched only after "." and ".." and every symbolic link in it
// have been resolved, so "$HOME/../../etc/passwd" or a link in the home
// folder that points at a hidden file or elsewhere cannot slip through; the
// file is then opened through its resolved path without following links, and
// the opened descriptor's real path is checked once more, so a link swapped
// in between cannot either.
//
// Main thread only for the scope itself (drops change it there); the pure
// functions may run anywhere.
#pragma once

#include "common/result.hpp"
#include "platform/glib_handles.hpp"

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

// "path not allowed on the configured scope: {path}", with the path as the
// page gave it.
std::string scope_refusal_message(std::string_view path);

// The path with ".", ".." and symbolic links resolved as far as it exists,
// the rest normalised by its text. Nothing for a relative or empty path, or
// when a folder on the way cannot be examined. Any thread.
std::optional<std::string> resolve_path(const std::string& path);

// The six pattern folders in order: the system's temporary folder, the
// application's data folder (named by `identifier` inside the user's data
// folder), documents, downloads, desktop, home. One that cannot be determined
// on this machine is nothing. Main thread (GLib caches the user folders).
std::vector<std::optional<std::string>> resolve_scope_folders(std::string_view identifier);

struct ScopeEntry {
    enum class Kind : std::uint8_t {
        recursive,      // "{path}/**": everything below, at any depth
        direct_entries, // "{path}/*": the folder's direct entries
        exact,          // "{path}" itself
    };
    Kind kind;
    std::string path; // resolved, absolute, without a trailing "/"
};

// A file opened for reading after the scope allowed it.
struct OpenedFile {
    platform::GObjectRef<GInputStream> stream; // owns the descriptor
    std::uint64_t size = 0;
    std::string resolved_path;
};

class FileScope {
public:
    FileScope() = default;

    // Folders in pattern order; those that are nothing are skipped, the others
    // resolved (a folder that is a link stands for its target).
    static FileScope from_folders(const std::vector<std::optional<std::string>>& folders);
    // The six patterns of the running user and application.
    static FileScope for_application(std::string_view identifier);

    // Pure pattern matching of a resolved absolute path; nothing is looked up
    // on disk. Any thread.
    bool matches(std::string_view resolved_path) const;
    // Resolves `path` and matches it.
    bool allows(const std::string& path) const;

    // A dropped path: a regular file is allowed exactly, anything else (a
    // folder) with its direct entries. Paths that do not exist are ignored.
    // Never removed again.
    void add_dropped(const std::string& path);

    // Resolves, matches and opens `path`. Refusals give
    // scope_refusal_message(path); a path inside the scope that cannot be
    // opened gives the system's "{description} (os error {n})"; anything but
    // a regular file is refused too.
    Result<OpenedFile> open_for_reading(const std::string& path) const;

    const std::vector<ScopeEntry>& entries() const { return m_entries; }

private:
    std::vector<ScopeEntry> m_entries;
};

} // namespace qm::shell
