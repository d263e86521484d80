// Temporary files that belong to one running process: created under a fresh
// name with exclusive creation, and held under an exclusive flock for as long
// as their owner lives. A file whose lock is free has lost its owner (the
// kernel drops the lock when the process ends, however it ends), so a later
// run may remove it; a live run's file is never touched.
#pragma once

#include "common/result.hpp"
#include "imaging/c_handles.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::imaging {

// Six characters of [A-Za-z0-9], fresh for every call.
std::string random_name_part();

// ".{name}.{six characters}.tmp": the hidden name a file is written under
// beside its final name until it is complete. Long names are cut so the
// result stays within the file system's 255-byte limit.
std::string hidden_temp_name(std::string_view final_name);
// Whether `file_name` has the form hidden_temp_name gives.
bool is_hidden_temp_name(std::string_view file_name);

// Takes the exclusive lock that marks `fd`'s file as in use. False when
// another open file holds it.
bool lock_as_owner(int fd);

// Creates `path` exclusively (O_EXCL, read and write, `mode` before the
// umask) and locks it. errno-style failures come back as texts; the number
// is in `error_number` so callers can tell "taken" (EEXIST) from the rest.
// A name that another run's clean-up removed between the creation and the
// lock counts as taken.
Result<UniqueFd> create_owned_file(const std::string& path, unsigned mode, int& error_number);

// What a clean-up may take: a name of ours, and content that is ours (judged
// by the first bytes, up to 16; empty for an empty file).
struct LeftoverRule {
    bool (*name_is_ours)(std::string_view file_name);
    bool (*content_is_ours)(std::string_view first_bytes);
};

// Removes every regular file in `folder` that the rule accepts, that belongs
// to this user and whose lock is free. The lock is taken before the file is
// judged, and the name is checked to still lead to that very file before it
// is removed, so a file that was taken over or replaced meanwhile stays.
// Returns how many were removed; an unreadable folder removes nothing.
std::size_t remove_abandoned_files(const std::string& folder, const LeftoverRule& rule);

// The first bytes of a PNG, a JPEG or a WebP file: what this program writes
// into its output folders. An empty file is not taken for ours there: other
// programs leave empty files under such names too.
bool starts_like_our_image(std::string_view first_bytes);

} // namespace qm::imaging
