// Path and text helpers shared by the command bodies.
#pragma once

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace qm::upscaler {

// dir + "/" + name, without doubling a slash the folder already ends with.
std::string join_path(std::string_view dir, std::string_view name);

// The last component without its last extension: "my.photo.png" → "my.photo",
// ".hidden" → ".hidden", a path ending in ".." → "".
std::string file_stem(std::string_view path);

// `text` with every control character (U+0000 to U+001F, U+007F to U+009F)
// written as "\n", "\t", "\r" or "\u{XX}", so that a file name cannot break
// or forge a line of a line-based report.
std::string escape_control_characters(std::string_view text);

// A path text holding U+0000 names no file: the system would read it only up
// to that character, which is another file. Refused as "Path contains a NUL
// character (U+0000): {path, escaped}".
Result<void> refuse_nul_in_path(std::string_view path);

} // namespace qm::upscaler
