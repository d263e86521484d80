// The assets compiled into the program at build time (see
// cmake/embed_page.cmake): the page frontend/index.html with its inline
// script's hash, and the 32 × 32 window icon icons/32x32.png as RGBA bytes.
#pragma once

#include "shell/content_policy.hpp"

#include <cstdint>
#include <span>

namespace qm::app {

// The page under the key "/index.html".
shell::EmbeddedPage embedded_page();
// 4096 bytes: 32 × 32 pixels of 8-bit RGBA, row by row.
std::span<const std::uint8_t, 4096> window_icon_rgba();

} // namespace qm::app
