// Where the page lives: the private scheme, its one origin and the page's
// address on it. Files are served from the origin's "/fs" (see
// bridge_script.hpp).
#pragma once

#include <string_view>

namespace qm::shell {

inline constexpr const char* private_scheme = "quillmere";
inline constexpr const char* private_origin = "quillmere://app";
inline constexpr const char* page_uri = "quillmere://app/index.html";

// True for the page's own address, with or without a fragment.
bool is_page_uri(std::string_view uri);

} // namespace qm::shell
