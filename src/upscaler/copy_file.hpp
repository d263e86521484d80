// copy_file: saves a finished result under the name the user chose. A
// destination ending in ".jpg" or ".jpeg" (lower case only) gets the image
// decoded and encoded again as JPEG at quality 95, alpha dropped; any other
// destination gets a byte copy (a new file with the source's permission
// bits).
//
// Both ways write through imaging::AtomicFile: a failure leaves no partial
// destination and keeps any file that was there before, and a replaced file
// keeps what it was (a symbolic link stays a link, hard links stay linked,
// its permission bits stay; a file the user may not write is refused). A
// destination that is the source itself (same file under any spelling, a
// link or a hard link) is left untouched whatever its extension. Paths
// holding U+0000 are refused. Shared by the window's command and the
// headless engine.
#pragma once

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace qm::upscaler {

inline constexpr int save_jpeg_quality = 95;

inline constexpr const char* not_regular_source_message =
    "the source path is neither a regular file nor a symlink to a regular file";

// True when `dst` ends with ".jpg" or ".jpeg", compared byte for byte.
bool is_jpeg_destination(std::string_view dst);

// Errors: "{description} (os error {n})" for the operating system's
// failures, `not_regular_source_message`, the decoder's text on the
// re-encoding path ("The image format could not be determined",
// "Memory limit exceeded", ...), or the encoder's text. Any thread; blocks for
// the whole copy or re-encode.
Result<void> copy_file(const std::string& src, const std::string& dst);

} // namespace qm::upscaler
