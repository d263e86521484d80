// Path and text helpers shared by the command bodies.
#pragma once

#include <string>
#include <string_view>

namespace qm::upscaler {

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD, one per
// maximal invalid subpart (as Unicode recommends).
std::string to_valid_utf8(std::string_view bytes);

// dir + "/" + name, without doubling a slash the folder already ends with.
std::string join_path(std::string_view dir, std::string_view name);

// The last component without its last extension: "my.photo.png" → "my.photo",
// ".hidden" → ".hidden", a path ending in ".." → "".
std::string file_stem(std::string_view path);

} // namespace qm::upscaler
